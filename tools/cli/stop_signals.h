// The signals that end a command (SIGINT, SIGTERM, SIGHUP), taken
// synchronously. The constructor blocks them in the calling thread, so it
// must run before the library starts any thread (threads inherit the mask
// and so never take them). Owned by main; used from the main thread only.
#ifndef MUXBRIDGE_TOOLS_CLI_STOP_SIGNALS_H_
#define MUXBRIDGE_TOOLS_CLI_STOP_SIGNALS_H_

#include <signal.h>

#include <chrono>

namespace muxbridge::cli {

class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits up to `timeout` for a stop signal; true when one arrived.
  bool Wait(std::chrono::milliseconds timeout);
  // Waits for a stop signal for as long as it takes.
  void Wait();

 private:
  sigset_t signals_;
};

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_STOP_SIGNALS_H_
