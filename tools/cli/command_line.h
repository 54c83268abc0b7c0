// The muxbridge command line: what the user asked for, parsed from argv. A
// usage error comes back as one line of text that names the bad argument;
// the caller prints it. The only look outside is the resolver's, for a name
// given to --source. Callable from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_COMMAND_LINE_H_
#define MUXBRIDGE_TOOLS_CLI_COMMAND_LINE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/share/share_options.h"
#include "muxbridge/usbmuxd.h"
#include "proxy/proxy_options.h"
#include "usbmux/device_entry.h"
#include "usbmux/usbmuxd_address.h"

namespace muxbridge::cli {

inline constexpr char kAnyDevice[] = MUXBRIDGE_ANY_DEVICE;
inline constexpr int kMaxWaitMilliseconds = 600000;
// The variable that names the daemon's address when --socket does not.
inline constexpr char kDaemonAddressVariable[] = "USBMUXD_SOCKET_ADDRESS";

enum class Command { None, Devices, Watch, Forward, Share, Serve, Ctl };

struct PortPair {
  uint16_t localPort = 0;
  uint16_t devicePort = 0;
};

struct Options {
  Command command = Command::None;
  bool help = false;  // show the help of `command` (of the program for None)
  bool version = false;
  bool verbose = false;  // the library's log and a line per connection on standard error
  bool json = false;
  bool list = false;     // devices: the UDIDs alone
  bool details = false;  // devices: each device's name, type, version, class
  // --socket, parsed; nothing when it was not given.
  std::optional<UsbmuxdAddress> daemon;
  std::string device = kAnyDevice;
  ConnectionType prefer = ConnectionType::Usb;
  bool onlyPreferred = false;  // -n, -l: that connection or none
  // --source addresses, numeric, each once; empty: both loopbacks.
  std::vector<ListenAddress> sources;
  std::vector<PortPair> pairs;
  int waitMilliseconds = 0;
  ShareOptions share;
  // serve, ctl: their own arguments, which they parse.
  std::vector<std::string> commandArguments;
};

struct ParsedCommandLine {
  Options options;
  std::string error;  // empty when the command line is usable
};

// Parses the arguments after the program name. Options that apply to every
// command may stand anywhere; a command's own options follow the command.
// "--name=value" and "--name value" are the same, and so are "-s VALUE"
// and "-sVALUE". Forward's pairs are LOCAL:DEVICE..., or LOCAL DEVICE
// [UDID] as older forwarders take them.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// The daemon's address: --socket when given, else `variable` (the value of
// kDaemonAddressVariable, null or empty when unset), else the default path.
// Nothing, with a usage error naming the value in `error`, when the
// variable's value is unusable.
std::optional<UsbmuxdAddress> ChooseDaemonAddress(const Options& options, const char* variable,
                                                  std::string& error);

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_COMMAND_LINE_H_
