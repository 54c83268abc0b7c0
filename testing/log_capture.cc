#include "testing/log_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "testing/wait.h"

namespace muxbridge::testing {

LogCapture::LogCapture() {
  std::fflush(stdout);
  char path[] = "/tmp/muxbridge-log-XXXXXX";
  captureFd_ = mkostemp(path, O_CLOEXEC);
  if (captureFd_ < 0) std::abort();
  unlink(path);
  // Close-on-exec: children the tests start must not hold the test
  // runner's pipe open.
  savedStdout_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  dup2(captureFd_, STDOUT_FILENO);
}

LogCapture::~LogCapture() {
  std::string text = Text();
  dup2(savedStdout_, STDOUT_FILENO);
  // gtest reports failures on standard output, which went into the capture;
  // show the whole capture so the report and the log are not lost.
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "---- captured standard output ----\n%s---- end ----\n", text.c_str());
  }
  close(savedStdout_);
  close(captureFd_);
}

std::string LogCapture::Text() {
  std::fflush(stdout);
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(captureFd_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

std::vector<std::string> LogCapture::Lines() {
  std::vector<std::string> lines;
  std::string text = Text();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool LogCapture::WaitForLine(const std::string& line, std::chrono::milliseconds deadline) {
  return WaitUntil([&] { return CountLine(line) > 0; }, deadline);
}

int LogCapture::CountLine(const std::string& line) {
  auto lines = Lines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace muxbridge::testing
