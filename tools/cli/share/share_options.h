// The options of `muxbridge share` as the command line gives them, checked
// one by one as they come and as a whole at the end. Plain values and pure
// functions; callable from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_SHARE_SHARE_OPTIONS_H_
#define MUXBRIDGE_TOOLS_CLI_SHARE_SHARE_OPTIONS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/share/client_networks.h"
#include "usbmux/usbmuxd_address.h"

namespace muxbridge::cli {

struct ShareOptions {
  std::vector<std::string> serials;  // -u, each once
  bool all = false;                  // --all
  std::vector<UsbmuxdAddress> listen;
  ClientNetworks networks;  // --allow
  bool allowPairRecords = false;
  mode_t socketMode = 0660;
};

// Takes the value of the share option `name` (its long name: "--listen",
// "--allow", "--socket-mode", "--udid"); false with `error` saying why.
bool TakeShareValue(ShareOptions& options, const std::string& name, const std::string& value,
                    std::string& error);

// False with `error` saying what is missing or does not go together:
// devices to share, somewhere to listen, --allow for a TCP address that
// is not a loopback one, and a `daemon` (--socket, when given) that is not
// one of the share's own addresses.
bool CheckShareOptions(const ShareOptions& options, const std::optional<UsbmuxdAddress>& daemon,
                       std::string& error);

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_SHARE_SHARE_OPTIONS_H_
