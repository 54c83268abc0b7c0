#include "cli/daemon_query.h"

#include <cerrno>

#include "cli/diagnosis.h"
#include "usbmux/usbmuxd_client.h"

namespace muxbridge::cli {
namespace {

std::string Seconds(std::chrono::milliseconds time) {
  return std::to_string(time.count() / 1000) + " s";
}

}  // namespace

DeviceList AskForDevices(const UsbmuxdAddress& address, const StopFlag& stop) {
  // The program lists a device reached only over the network too.
  const DeviceListing listing = ListDevices(address, stop, ProductIdRule::OptionalForNetwork,
                                            std::chrono::steady_clock::now() + kAnswerTime);
  DeviceList list;
  list.ok = !listing.error && !stop.IsSet();
  if (list.ok) {
    list.table = listing.devices;
  } else if (!listing.reached) {
    // A connect that was still waiting at the deadline says what held it
    // (a full queue), unless it only waited.
    DaemonProblem problem;
    if (listing.error.code() == ETIMEDOUT) {
      problem.reason = "no connection to " + address.ToText() + " within " + Seconds(kAnswerTime);
    } else if (!stop.IsSet()) {
      problem = ProblemOf(listing.error, address);
    }
    if (!problem.reason.empty()) list.reason = "cannot reach usbmuxd: " + problem.reason;
    list.unreachable = problem;
  } else if (listing.error.what() == kTimedOutText) {
    list.reason =
        "usbmuxd at " + address.ToText() + " did not answer within " + Seconds(kAnswerTime);
  } else if (!stop.IsSet()) {
    list.reason =
        "no device list from usbmuxd at " + address.ToText() + ": " + listing.error.what();
  }
  return list;
}

}  // namespace muxbridge::cli
