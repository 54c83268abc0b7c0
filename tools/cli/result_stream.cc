/*
 * Sets up where results, messages and the library's log go. Open first copies standard output to a
 * private descriptor above 2. It then fills any closed standard descriptor with /dev/null and
 * points descriptor 1 at standard error or /dev/null. WriteLine writes only to the kept copy, and
 * WriteMessage goes through stdio's stderr.
 */
#include "cli/result_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace muxbridge::cli {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Opens /dev/null on each of the standard descriptors that is closed: the
// lowest free descriptor is the one being filled, as the lower ones are
// open by then.
bool FillStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (IsOpen(fd)) continue;
    const int opened = open("/dev/null", O_RDWR);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      return false;
    }
  }
  return true;
}

}  // namespace

ResultStream::~ResultStream() {
  if (fd_ >= 0) close(fd_);
}

bool ResultStream::Open(bool verbose, std::string& error) {
  // Flushed before descriptor 1 is copied and redirected, so text already buffered for stdout
  // still reaches the real standard output.
  std::fflush(stdout);
  if (IsOpen(STDOUT_FILENO)) {
    // A minimum of STDERR_FILENO + 1 keeps the copy out of slots 0 to 2, which are filled and
    // redirected next; close-on-exec keeps it from child processes.
    fd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (fd_ < 0) {
      error = std::string("cannot keep standard output: ") + std::strerror(errno);
      return false;
    }
  }
  if (!FillStandardDescriptors()) {
    error = std::string("cannot open /dev/null: ") + std::strerror(errno);
    return false;
  }
  const int log = verbose ? STDERR_FILENO : open("/dev/null", O_WRONLY | O_CLOEXEC);
  const bool ok = log >= 0 && dup2(log, STDOUT_FILENO) >= 0;
  if (!ok) error = std::string("cannot redirect the library's log: ") + std::strerror(errno);
  // Only a freshly opened /dev/null descriptor is closed; with verbose, standard error itself was
  // the source and stays open.
  if (!verbose && log >= 0) close(log);
  return ok;
}

bool ResultStream::WriteLine(const std::string& text) {
  if (fd_ < 0) return false;
  const std::string line = text + "\n";
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = write(fd_, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

void WriteMessage(const std::string& text) {
  std::fprintf(stderr, "muxbridge: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace muxbridge::cli
