// The library's log lines, taken off a pipe. The library writes its log to
// standard output with stdio, from any of its threads; descriptor 1 is
// pointed at a pipe that a thread of its own ("Log Drain") empties at once,
// handing each line on, so that a library thread never waits on a stalled
// stream. Owned by ProgramOutput and driven from its owner's thread; the
// handler runs on the drain's thread.
#ifndef MUXBRIDGE_TOOLS_CLI_LOG_DRAIN_H_
#define MUXBRIDGE_TOOLS_CLI_LOG_DRAIN_H_

#include <functional>
#include <string>

#include "platform/named_thread.h"
#include "platform/unique_fd.h"

namespace muxbridge::cli {

class LogDrain {
 public:
  // `handler` gets each line without its line end; it must not wait.
  explicit LogDrain(std::function<void(std::string)> handler) : handler_(std::move(handler)) {}
  // Finish().
  ~LogDrain() { Finish(); }
  LogDrain(const LogDrain&) = delete;
  LogDrain& operator=(const LogDrain&) = delete;

  // Points descriptor 1 at a new pipe. False with `error` set when it
  // cannot.
  bool Open(std::string& error);
  // Starts the thread that empties the pipe; false when it cannot start.
  bool Start();
  // Points descriptor 1 at /dev/null, hands on what is left in the pipe
  // and joins the thread. After the library's threads have ended: a line
  // written later is lost. Idempotent.
  void Finish();

 private:
  static void* ThreadMain(void* self);
  void Run();

  const std::function<void(std::string)> handler_;
  UniqueFd readEnd_;
  NamedThread thread_;
};

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_LOG_DRAIN_H_
