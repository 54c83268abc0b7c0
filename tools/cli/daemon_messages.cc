/*
 * Keeps lines about the daemon's reachability at least kQuietTime apart. Changed, reached through
 * Callback from a listener, either tells a loss or a return at once or counts it in losses_ and
 * returns_ and signals changed_. Run, on the thread, sleeps while nothing is held and otherwise
 * waits until kQuietTime after lastLoss_, then writes Summary. Tell writes a line and zeroes both
 * counts, so a count is always what happened since the last line. All state is under lock_; the
 * destructor sets ending_, signals and joins.
 */
#include "cli/daemon_messages.h"

#include "cli/program_output.h"
#include "cli/terminal_text.h"

namespace muxbridge::cli {

DaemonMessages::DaemonMessages(const UsbmuxdAddress& address) : address_(address.ToText()) {
  // Without the thread, what is held back is told with the next change.
  thread_.Start(&DaemonMessages::ThreadMain, this, "Daemon Messages", kForwardingThreadStackSize);
}

DaemonMessages::~DaemonMessages() {
  {
    MutexLock lock(lock_);
    ending_ = true;
  }
  changed_.Signal();
  thread_.Join();
}

void* DaemonMessages::ThreadMain(void* self) {
  static_cast<DaemonMessages*>(self)->Run();
  return nullptr;
}

void DaemonMessages::Run() {
  MutexLock lock(lock_);
  while (!ending_) {
    // Without a told loss there is no point in time to wait from, so only a signal can wake the
    // thread.
    if (losses_ + returns_ == 0 || !lastLoss_) {
      changed_.Wait();
    } else if (!changed_.WaitUntil(*lastLoss_ + kQuietTime) && losses_ + returns_ > 0) {
      const std::string summary = Summary();
      // Restarting lastLoss_ here makes the next summary come kQuietTime after this one, not after
      // the loss.
      lastLoss_ = Clock::now();
      // A summary that left the daemon away makes its later return wait for the next summary
      // rather than be told at once.
      summarized_ = !connected_;
      Tell(summary, !connected_);
    }
  }
}

void DaemonMessages::Missing(const std::string& reason, const std::string& going) {
  MutexLock lock(lock_);
  Tell("usbmuxd cannot be reached yet: " + reason + "; " + going, true);
}

void DaemonMessages::Tell(const std::string& line, bool away) {
  WriteMessage(line);
  away_ = away;
  losses_ = 0;
  returns_ = 0;
}

std::string DaemonMessages::Summary() {
  std::string line = "usbmuxd at " + address_ + " went away " + std::to_string(losses_) +
                     (losses_ == 1 ? " time" : " times");
  if (returns_ > 0) {
    line += " and came back " + std::to_string(returns_) + (returns_ == 1 ? " time" : " times");
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *lastLoss_);
  line += " in the last " + std::to_string(seconds.count()) + " s";
  if (!lastReason_.empty()) line += " (last: " + PrintableText(lastReason_) + ")";
  return line + (connected_ ? "; reached now" : "; waiting for it to come back");
}

void DaemonMessages::Changed(bool connected, const std::string& reason) {
  MutexLock lock(lock_);
  connected_ = connected;
  if (!connected) lastReason_ = reason;
  const bool holding = losses_ + returns_ > 0;
  if (connected && !holding) {
    // The return of a daemon told to be away; the first connection, and
    // one to a daemon never said to be away, are no news.
    if (away_ && summarized_) {
      // Told with the next summary: lines stay ten seconds apart.
      ++returns_;
      changed_.Signal();
    } else if (away_) {
      Tell("reached usbmuxd at " + address_, false);
    }
    return;
  }
  // A loss at 0 s is told at once; a second loss at 3 s falls through to the count below, and the
  // thread summarizes it at 10 s.
  if (!connected && !holding && (!lastLoss_ || Clock::now() - *lastLoss_ >= kQuietTime)) {
    lastLoss_ = Clock::now();
    summarized_ = false;
    Tell("lost usbmuxd at " + address_ +
             (reason.empty() ? "" : " (" + PrintableText(reason) + ")") +
             "; waiting for it to come back",
         true);
    return;
  }
  // Counts what is held back while a summary is pending.
  ++(connected ? returns_ : losses_);
  changed_.Signal();
}

std::optional<DeviceList> LookAtDaemon(const UsbmuxdAddress& address, const StopFlag& stop,
                                       DaemonMessages& messages, const std::string& going) {
  DeviceList list = AskForDevices(address, stop);
  if (list.ok) return list;
  if (stop.IsSet()) return std::nullopt;
  // A lasting problem will not go away by waiting, so it is told and the command ends.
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
