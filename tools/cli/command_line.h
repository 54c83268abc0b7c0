// The muxbridge command line: what the user asked for, parsed from argv
// without any side effect, and the help texts. A usage error comes back as
// one line of text that names the bad argument; the caller prints it. Pure
// functions; callable from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_COMMAND_LINE_H_
#define MUXBRIDGE_TOOLS_CLI_COMMAND_LINE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "muxbridge/usbmuxd.h"

namespace muxbridge::cli {

inline constexpr char kAnyDevice[] = MUXBRIDGE_ANY_DEVICE;
inline constexpr int kDefaultWaitMilliseconds = 1000;
inline constexpr int kMaxWaitMilliseconds = 600000;

enum class Command { None, Devices, Watch, Forward };

struct PortPair {
  uint16_t localPort = 0;
  uint16_t devicePort = 0;
};

struct Options {
  Command command = Command::None;
  bool help = false;     // show the help of `command` (of the program for None)
  bool version = false;
  bool verbose = false;  // the library's log goes to standard error
  bool json = false;
  std::string libraryPath;  // empty: search for the library
  std::string device = kAnyDevice;
  std::vector<PortPair> pairs;
  int waitMilliseconds = kDefaultWaitMilliseconds;
};

struct ParsedCommandLine {
  Options options;
  std::string error;  // empty when the command line is usable
};

// Parses the arguments after the program name. Options that apply to every
// command may stand anywhere; a command's own options follow the command.
// "--name=value" and "--name value" are the same.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// The --help text of the program (Command::None) or of one command.
std::string HelpText(Command command);

// "muxbridge 0.1.0".
std::string VersionText();

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_COMMAND_LINE_H_
