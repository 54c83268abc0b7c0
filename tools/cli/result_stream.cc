#include "cli/result_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace muxbridge::cli {

ResultStream::~ResultStream() {
  if (fd_ >= 0) close(fd_);
}

bool ResultStream::Open(bool verbose, std::string& error) {
  std::fflush(stdout);
  fd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd_ < 0) {
    error = std::string("standard output is not open: ") + std::strerror(errno);
    return false;
  }
  int log = verbose ? STDERR_FILENO : open("/dev/null", O_WRONLY | O_CLOEXEC);
  bool ok = log >= 0 && dup2(log, STDOUT_FILENO) >= 0;
  if (!ok) error = std::string("cannot redirect the library's log: ") + std::strerror(errno);
  if (!verbose && log >= 0) close(log);
  return ok;
}

bool ResultStream::WriteLine(const std::string& text) {
  std::string line = text + "\n";
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = write(fd_, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace muxbridge::cli
