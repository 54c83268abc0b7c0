// One "ListDevices" exchange with the daemon on a connection of its own, for
// the commands that need the daemon's exact list at once: answered as soon
// as the daemon answers, bounded by kAnswerTime. Callable from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_DAEMON_QUERY_H_
#define MUXBRIDGE_TOOLS_CLI_DAEMON_QUERY_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/diagnosis.h"
#include "platform/stop_flag.h"
#include "usbmux/device_entry.h"
#include "usbmux/usbmuxd_address.h"

namespace muxbridge::cli {

// The longest a daemon may take to connect and answer.
inline constexpr std::chrono::milliseconds kAnswerTime{5000};

struct DeviceList {
  bool ok = false;
  // The daemon's list, as the device table keeps it: one entry per serial,
  // each with its connections (USB first).
  DeviceTable table;
  // Why there is no list, as one line; empty when `stop` ended the exchange.
  std::string reason;
  // Set when the daemon could not be reached at all (rather than failing to
  // answer): what kept it away.
  std::optional<DaemonProblem> unreachable;
};

// Asks the daemon at `address` for its device list; gives up when `stop` is
// set.
DeviceList AskForDevices(const UsbmuxdAddress& address, const StopFlag& stop);

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_DAEMON_QUERY_H_
