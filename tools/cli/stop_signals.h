// The signals that end a command: SIGINT, SIGTERM and SIGHUP. The
// constructor blocks them in the calling thread, so it must run before any
// other thread starts (threads inherit the mask and so never take them), and
// starts the thread that takes them ("Stop Signals"). The first one sets
// stop(), which the command's waits watch, so the command shuts down in
// order; a second one, or two that come together, end the process at once
// by that signal's default action. Owned by main; stop() may be watched
// from any thread while the object lives.
#ifndef MUXBRIDGE_TOOLS_CLI_STOP_SIGNALS_H_
#define MUXBRIDGE_TOOLS_CLI_STOP_SIGNALS_H_

#include <signal.h>

#include "platform/named_thread.h"
#include "platform/stop_flag.h"
#include "platform/unique_fd.h"
#include "platform/wake_event.h"

namespace muxbridge::cli {

class StopSignals {
 public:
  // `hangUpStops` false: SIGHUP is blocked but left to the command (serve
  // reads its settings again on it).
  explicit StopSignals(bool hangUpStops = true);
  // Ends and joins the thread; the signals stay blocked.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // False when the signals cannot be taken (no descriptor or thread to
  // spare): a command would not end on them.
  bool ok() const { return thread_.started(); }
  const StopFlag& stop() const { return stop_; }

 private:
  static void* ThreadMain(void* self);
  void Run();

  sigset_t signals_;
  UniqueFd signalFd_;
  WakeEvent ended_;
  StopFlag stop_;
  NamedThread thread_;
};

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_STOP_SIGNALS_H_
