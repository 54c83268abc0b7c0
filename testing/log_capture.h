#ifndef MUXBRIDGE_TESTING_LOG_CAPTURE_H_
#define MUXBRIDGE_TESTING_LOG_CAPTURE_H_

#include <chrono>
#include <string>
#include <vector>

namespace muxbridge::testing {

// Redirects the process's standard output into a temporary file for its
// lifetime, so tests can read the library's log lines. One at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written to standard output since construction (flushes first).
  std::string Text();
  // Text() split into lines, without their line ends.
  std::vector<std::string> Lines();
  // Waits until some line equals `line` exactly; false at the deadline.
  bool WaitForLine(const std::string& line,
                   std::chrono::milliseconds deadline = std::chrono::milliseconds(10000));
  // Number of lines equal to `line`.
  int CountLine(const std::string& line);

 private:
  int savedStdout_ = -1;
  int captureFd_ = -1;
};

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTING_LOG_CAPTURE_H_
