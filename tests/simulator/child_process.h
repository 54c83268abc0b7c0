#ifndef MUXBRIDGE_TESTS_SIMULATOR_CHILD_PROCESS_H_
#define MUXBRIDGE_TESTS_SIMULATOR_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace muxbridge::testing {

// A program run as a child of the test, in the test's namespaces, with pipes
// on its standard input, output and error. It dies with the test process and
// holds none of the test's other descriptors. Used by one test thread; the
// destructor kills a child still running.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs `argv` (argv[0] looked up in PATH). False when it cannot start.
  bool Start(const std::vector<std::string>& argv);
  bool Write(const std::string& text);
  void CloseInput();
  // The next line of standard output (without its line end); false at end
  // of output or at the deadline.
  bool ReadLine(std::string& line, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Reads lines until one equals `line`; false at end of output or deadline.
  bool WaitForLine(const std::string& line);
  // Everything on standard error until the child closes it.
  std::string ReadErrors();
  // The exit status once the child has exited; -1 at the deadline or when
  // a signal ended it.
  int Wait(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // The child's process id; -1 when none is running.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::string pending_;
};

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTS_SIMULATOR_CHILD_PROCESS_H_
