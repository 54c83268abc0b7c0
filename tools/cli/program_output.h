// Where the program's output goes. Results go to standard output and
// nothing else does; messages, and with --verbose the library's log lines,
// go to standard error. Each stream is written by a thread of its own
// through an OutputQueue, so that no forwarding or signal path ever waits
// on a stream whose reader stalls. The library writes its log to standard
// output: Open keeps a private copy of standard output for the results and
// points descriptor 1 at /dev/null, or with --verbose at a LogDrain. No
// line reaches a stream before PrintableText (backslashes kept) made it fit
// for a terminal.
//
// Owned by main: Open before anything else opens a descriptor, Start once
// the stop signals are taken and before any other thread starts, Close
// after the command's parts have stopped. Results are written from the main
// thread; WriteMessage may be called from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_PROGRAM_OUTPUT_H_
#define MUXBRIDGE_TOOLS_CLI_PROGRAM_OUTPUT_H_

#include <optional>
#include <string>

#include "cli/log_drain.h"
#include "cli/output_queue.h"
#include "platform/stop_flag.h"
#include "platform/unique_fd.h"

namespace muxbridge::cli {

class ProgramOutput {
 public:
  ProgramOutput() = default;
  ~ProgramOutput();
  ProgramOutput(const ProgramOutput&) = delete;
  ProgramOutput& operator=(const ProgramOutput&) = delete;

  // Arranges the descriptors. Descriptors 0 to 2 that are closed are opened
  // on /dev/null first, so that no descriptor the program opens later takes
  // their place; a closed standard output leaves no results stream (every
  // WriteResult fails). False with `error` set when they cannot be arranged.
  bool Open(bool verbose, std::string& error);
  // Starts the writers (and the drain); `stop`, the first stop signal, ends
  // every wait for a stream and must outlive the object. False with `error`
  // set when a thread cannot start.
  bool Start(const StopFlag& stop, std::string& error);

  // Queues a result line, waiting for room while standard output is held
  // up; false when it cannot be written (no stream, the reader went away,
  // or the stop came first).
  bool WriteResult(const std::string& line);
  // Queues a result line without ever waiting: while standard output is
  // held up it is dropped and counted.
  void OfferResult(const std::string& line);
  // Waits until the results queued are written, however long a stalled
  // reader takes, until the stop; false when they cannot be.
  bool FlushResults();
  // Queues a line for standard error without ever waiting.
  void OfferMessage(const std::string& line);

  // The results descriptor, -1 when standard output was closed: a poll on it
  // reports an error or hang-up once a pipe's reader has gone.
  int resultsFd() const { return resultsFd_.get(); }

  // Ends the started output once the command's parts have stopped: writes what is
  // queued, then ends the threads, and returns `status`. When a stream
  // stays stalled (a second after the command ended, 50 ms after a stop),
  // its writer cannot be joined: the process ends with `status` at once.
  int Close(int status);

 private:
  UniqueFd resultsFd_;
  std::optional<OutputQueue> results_;
  std::optional<OutputQueue> messages_;
  std::optional<LogDrain> drain_;
  const StopFlag* stop_ = nullptr;
};

// Writes "muxbridge: " + `text` as a line to standard error: through the
// started ProgramOutput, else at once.
void WriteMessage(const std::string& text);

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_PROGRAM_OUTPUT_H_
