#ifndef MUXBRIDGE_TESTING_CHILD_PROCESS_H_
#define MUXBRIDGE_TESTING_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace muxbridge::testing {

// How a child's standard streams and rights are set up.
struct ChildOptions {
  // Standard input from a pipe (Write, CloseInput); otherwise /dev/null.
  bool pipeInput = true;
  // Standard output and error appended to this file (for long runs whose
  // output nobody reads); otherwise each through a pipe.
  std::string outputFile;
  // Runs as the namespace's root without any capability, so that file
  // modes bind it.
  bool withoutCapabilities = false;

  // No standard input (/dev/null), output through pipes.
  static ChildOptions WithoutInput() {
    ChildOptions options;
    options.pipeInput = false;
    return options;
  }
};

// A program run as a child of the test or benchmark, in its namespaces (so
// it sees the same private /run and loopback), holding none of the parent's
// other descriptors; it dies with the parent. Owned and used by one thread;
// the destructor kills a child still running.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs `argv` (argv[0] looked up in PATH). False when it cannot start.
  bool Start(const std::vector<std::string>& argv, const ChildOptions& options = {});
  // The child's process id; -1 when none runs.
  pid_t pid() const { return pid_; }

  bool Write(const std::string& text);
  void CloseInput() { input_.reset(); }

  // Everything the child wrote so far (what has arrived is read first).
  const std::string& Output();
  const std::string& Errors();
  // The next line of output not taken yet, without its line end; false at
  // the end of output or the deadline.
  bool ReadLine(std::string& line, std::chrono::milliseconds deadline = kDeadline);
  // Takes lines until one equals `line`; false at the end or the deadline.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds deadline = kDeadline);
  // Output holds at least `count` lines; false at the deadline.
  bool WaitForOutputLines(size_t count, std::chrono::milliseconds deadline = kDeadline);
  // Standard error holds `text`; false at the deadline.
  bool WaitForErrors(const std::string& text, std::chrono::milliseconds deadline = kDeadline);
  // Standard error until the child closes it (or the deadline).
  const std::string& ReadErrors(std::chrono::milliseconds deadline = kDeadline);

  void Signal(int signal);
  // Waits for the exit and collects the rest of the output: the exit
  // status, 128 + the signal's number for a child a signal ended, -1 at the
  // deadline.
  int Wait(std::chrono::milliseconds deadline = kDeadline);
  // SIGTERM, then SIGKILL when it has not ended after `grace`; the status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  static constexpr std::chrono::milliseconds kDeadline{10000};

 private:
  // Reads what the pipes hold now.
  void Drain();

  pid_t pid_ = -1;
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd errors_;
  std::string outputText_;
  std::string errorText_;
  size_t taken_ = 0;  // of outputText_, by ReadLine
};

// Runs `argv` to its end, with no standard input: its exit status (as Wait
// gives it) and output.
struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const ChildOptions& options = ChildOptions::WithoutInput());

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTING_CHILD_PROCESS_H_
