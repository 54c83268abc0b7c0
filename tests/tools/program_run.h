#ifndef MUXBRIDGE_TESTS_TOOLS_PROGRAM_RUN_H_
#define MUXBRIDGE_TESTS_TOOLS_PROGRAM_RUN_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace muxbridge::testing {

// A program run as a child process of the test, with its standard output
// and standard error captured and no standard input. It shares the test's
// private namespaces, so it sees the test's fake daemon. Owned and used by
// one test thread; the destructor kills a child that is still running.
class ProgramRun {
 public:
  // `withoutCapabilities`: the program runs as the namespace's root without
  // any capability, so file modes bind it.
  ProgramRun(const std::string& program, const std::vector<std::string>& arguments,
             bool withoutCapabilities = false);
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // Output so far (reads what has arrived).
  const std::string& Stdout();
  const std::string& Stderr();
  // Waits until standard output holds `count` lines; false at the deadline.
  bool WaitForStdoutLines(size_t count);
  // Waits until standard error holds `text`; false at the deadline.
  bool WaitForStderr(const std::string& text);
  void Signal(int signal);
  // Waits for the exit and collects the rest of the output: the exit status,
  // 128 + signal number for a child ended by a signal, -1 at the deadline.
  int Finish();

 private:
  void Drain();

  pid_t child_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::string stdout_;
  std::string stderr_;
};

// Runs `program` to its end: {exit status, standard output, standard error}.
struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         bool withoutCapabilities = false);

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTS_TOOLS_PROGRAM_RUN_H_
