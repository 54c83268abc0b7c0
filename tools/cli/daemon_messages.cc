#include "cli/daemon_messages.h"

#include "cli/program_output.h"
#include "cli/terminal_text.h"

namespace muxbridge::cli {

void DaemonMessages::Missing(const std::string& reason, const std::string& going) {
  missing_.store(true);
  WriteMessage("usbmuxd cannot be reached yet: " + reason + "; " + going);
}

void DaemonMessages::Changed(bool connected, const std::string& reason) {
  if (connected) {
    if (missing_.exchange(false)) WriteMessage("reached usbmuxd at " + address_);
    return;
  }
  missing_.store(true);
  WriteMessage("lost usbmuxd at " + address_ +
               (reason.empty() ? "" : " (" + PrintableText(reason) + ")") +
               "; waiting for it to come back");
}

std::optional<DeviceList> LookAtDaemon(const UsbmuxdAddress& address, const StopFlag& stop,
                                       DaemonMessages& messages, const std::string& going) {
  DeviceList list = AskForDevices(address, stop);
  if (list.ok) return list;
  if (stop.IsSet()) return std::nullopt;
  if (list.unreachable && list.unreachable->lasting) {
    WriteMessage(list.reason);
    return std::nullopt;
  }
  if (list.unreachable) {
    messages.Missing(list.unreachable->reason, going);
  } else {
    WriteMessage(list.reason);
  }
  return list;
}

}  // namespace muxbridge::cli
