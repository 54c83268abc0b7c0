// What watch and forward say about the daemon on standard error, one line
// each: that it cannot be reached at the start, that it went away, and that
// it is back. A daemon that keeps going away is not told of each time: once
// it has been told to go (and come back), it goes and comes again unsaid
// for about ten seconds, and then a line tells how often. Owned by the
// command, which declares it before the parts whose listener calls it (so
// it outlives them); callable from any thread. Its thread ("Daemon
// Messages") waits for that time to pass only while something is held
// back, and sleeps otherwise.
#ifndef MUXBRIDGE_TOOLS_CLI_DAEMON_MESSAGES_H_
#define MUXBRIDGE_TOOLS_CLI_DAEMON_MESSAGES_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "cli/daemon_query.h"
#include "platform/cond_var.h"
#include "platform/mutex.h"
#include "platform/named_thread.h"
#include "platform/stop_flag.h"
#include "platform/thread_annotations.h"
#include "usbmux/usbmuxd_address.h"

namespace muxbridge::cli {

class DaemonMessages {
 public:
  // The least time between two lines about the daemon going and coming.
  static constexpr std::chrono::seconds kQuietTime{10};

  explicit DaemonMessages(const UsbmuxdAddress& address);
  // Ends the thread; what is held back then is not told.
  ~DaemonMessages();
  DaemonMessages(const DaemonMessages&) = delete;
  DaemonMessages& operator=(const DaemonMessages&) = delete;

  // The daemon cannot be reached at the start: "usbmuxd cannot be reached
  // yet: REASON; " + `going`.
  void Missing(const std::string& reason, const std::string& going) EXCLUDES(lock_);
  // For ListenerOptions::onDaemon: a line when a connection after a missing
  // daemon is made, and when one ends.
  std::function<void(bool connected, const std::string& reason)> Callback() {
    return [this](bool connected, const std::string& reason) { Changed(connected, reason); };
  }

 private:
  using Clock = std::chrono::steady_clock;

  static void* ThreadMain(void* self);
  void Run() EXCLUDES(lock_);
  void Changed(bool connected, const std::string& reason) EXCLUDES(lock_);
  // Writes `line` now; `away` says the daemon is told to be away.
  void Tell(const std::string& line, bool away) REQUIRES(lock_);
  // The line for what was held back.
  std::string Summary() REQUIRES(lock_);

  const std::string address_;
  Mutex lock_;
  CondVar changed_{lock_};
  // Told to be missing or gone, and not back since.
  bool away_ GUARDED_BY(lock_) = false;
  // A summary told the daemon away: its return waits for the next one.
  bool summarized_ GUARDED_BY(lock_) = false;
  // When the last loss, or what was held back, was told: the next is held
  // back until kQuietTime has passed.
  std::optional<Clock::time_point> lastLoss_ GUARDED_BY(lock_);
  // Held back since then: how often it went and came back, why it went
  // last, and whether it is connected now.
  int losses_ GUARDED_BY(lock_) = 0;
  int returns_ GUARDED_BY(lock_) = 0;
  std::string lastReason_ GUARDED_BY(lock_);
  bool connected_ GUARDED_BY(lock_) = false;
  bool ending_ GUARDED_BY(lock_) = false;
  NamedThread thread_;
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
