// What watch and forward say about the daemon on standard error, one line
// each: that it cannot be reached at the start, that it went away, and that
// it is back. Owned by the command, which declares it before the parts whose
// listener calls it (so it outlives them); callable from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_DAEMON_MESSAGES_H_
#define MUXBRIDGE_TOOLS_CLI_DAEMON_MESSAGES_H_

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "cli/daemon_query.h"
#include "platform/stop_flag.h"
#include "usbmux/usbmuxd_address.h"

namespace muxbridge::cli {

class DaemonMessages {
 public:
  explicit DaemonMessages(const UsbmuxdAddress& address) : address_(address.ToText()) {}
  DaemonMessages(const DaemonMessages&) = delete;
  DaemonMessages& operator=(const DaemonMessages&) = delete;

  // The daemon cannot be reached at the start: "usbmuxd cannot be reached
  // yet: REASON; " + `going`.
  void Missing(const std::string& reason, const std::string& going);
  // For ListenerOptions::onDaemon: a line when a connection after a missing
  // daemon is made, and when one ends.
  std::function<void(bool connected, const std::string& reason)> Callback() {
    return [this](bool connected, const std::string& reason) { Changed(connected, reason); };
  }

 private:
  void Changed(bool connected, const std::string& reason);

  const std::string address_;
  // Said to be missing or gone, and not back since.
  std::atomic<bool> missing_{false};
};

// Asks the daemon at `address` for its list at the start of a command that
// goes on while it is away. A daemon out of reach is told through
// `messages`, ending with `going`, and any other failure as it is. Nothing
// when the command must end instead: waiting cannot mend what keeps the
// daemon away, or `stop` was set.
std::optional<DeviceList> LookAtDaemon(const UsbmuxdAddress& address, const StopFlag& stop,
                                       DaemonMessages& messages, const std::string& going);

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_DAEMON_MESSAGES_H_
