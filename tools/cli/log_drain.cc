#include "cli/log_drain.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace muxbridge::cli {
namespace {

// A line longer than this is handed on in pieces.
constexpr size_t kLongestLine = 4096;

}  // namespace

bool LogDrain::Open(std::string& error) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe for the library's log: ") + std::strerror(errno);
    return false;
  }
  readEnd_.reset(ends[0]);
  const bool pointed = dup2(ends[1], STDOUT_FILENO) >= 0;
  if (!pointed) error = std::string("cannot redirect the library's log: ") + std::strerror(errno);
  close(ends[1]);
  return pointed;
}

bool LogDrain::Start() {
  return thread_.Start(&LogDrain::ThreadMain, this, "Log Drain", kForwardingThreadStackSize) == 0;
}

void LogDrain::Finish() {
  if (!readEnd_.valid()) return;
  // What the library's stdio still holds goes into the pipe first; then
  // the pipe's last write end is closed, which ends the drain.
  std::fflush(stdout);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  } else {
    close(STDOUT_FILENO);
  }
  thread_.Join();
  readEnd_.reset();
}

void* LogDrain::ThreadMain(void* self) {
  static_cast<LogDrain*>(self)->Run();
  return nullptr;
}

void LogDrain::Run() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(readEnd_.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    pending.append(buffer, static_cast<size_t>(count));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      handler_(pending.substr(start, end - start));
    }
    pending.erase(0, start);
    if (pending.size() > kLongestLine) {
      handler_(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) handler_(pending);
}

}  // namespace muxbridge::cli
