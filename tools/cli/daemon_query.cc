#include "cli/daemon_query.h"

#include <poll.h>

#include <atomic>
#include <cerrno>

#include "cli/diagnosis.h"
#include "platform/named_thread.h"
#include "platform/wake_event.h"
#include "usbmux/usbmuxd_client.h"

namespace muxbridge::cli {
namespace {

// A stop flag that is set once `outer` is set or `timeout` has passed. Its
// thread ("Answer Deadline") lives as long as the object.
class BoundedStop {
 public:
  BoundedStop(const StopFlag& outer, std::chrono::milliseconds timeout)
      : outer_(outer), timeout_(timeout) {
    // Without the thread the exchange is bounded by `outer` alone.
    thread_.Start(&BoundedStop::ThreadMain, this, "Answer Deadline", kForwardingThreadStackSize);
  }
  ~BoundedStop() {
    done_.Signal();
    thread_.Join();
  }
  BoundedStop(const BoundedStop&) = delete;
  BoundedStop& operator=(const BoundedStop&) = delete;

  const StopFlag& flag() const { return flag_; }
  bool timedOut() const { return timedOut_.load(); }

 private:
  static void* ThreadMain(void* self) {
    static_cast<BoundedStop*>(self)->Run();
    return nullptr;
  }

  void Run() {
    pollfd entries[2] = {{outer_.wakeFd(), POLLIN, 0}, {done_.fd(), POLLIN, 0}};
    int ready;
    while ((ready = poll(entries, 2, static_cast<int>(timeout_.count()))) < 0 && errno == EINTR) {
    }
    if (entries[1].revents != 0) return;
    timedOut_.store(ready == 0);
    flag_.Set();
  }

  const StopFlag& outer_;
  const std::chrono::milliseconds timeout_;
  StopFlag flag_;
  WakeEvent done_;
  std::atomic<bool> timedOut_{false};
  NamedThread thread_;
};

std::string Seconds(std::chrono::milliseconds time) {
  return std::to_string(time.count() / 1000) + " s";
}

}  // namespace

DeviceList AskForDevices(const UsbmuxdAddress& address, const StopFlag& stop) {
  BoundedStop bound(stop, kAnswerTime);
  // The program lists a device reached only over the network too.
  DeviceListing listing = ListDevices(address, bound.flag(), ProductIdRule::OptionalForNetwork);
  DeviceList list;
  list.ok = !listing.error && !bound.flag().IsSet();
  if (list.ok) {
    list.table = std::move(listing.devices);
  } else if (!listing.reached) {
    // A connect that the bound ended says what held it (a full queue),
    // unless it only waited.
    DaemonProblem problem;
    if (bound.timedOut() && listing.error.code() == ETIMEDOUT) {
      problem.reason = "no connection to " + address.ToText() + " within " + Seconds(kAnswerTime);
    } else if (!stop.IsSet()) {
      problem = ProblemOf(listing.error, address);
    }
    if (!problem.reason.empty()) list.reason = "cannot reach usbmuxd: " + problem.reason;
    list.unreachable = problem;
  } else if (bound.timedOut()) {
    list.reason =
        "usbmuxd at " + address.ToText() + " did not answer within " + Seconds(kAnswerTime);
  } else if (!stop.IsSet()) {
    list.reason =
        "no device list from usbmuxd at " + address.ToText() + ": " + listing.error.what();
  }
  return list;
}

}  // namespace muxbridge::cli
