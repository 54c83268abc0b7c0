#include "platform/unique_fd.h"

#include <unistd.h>

namespace muxbridge {

void UniqueFd::reset(int fd) {
  // Not retried on EINTR: Linux has released the descriptor either way, and
  // a retry could close one that another thread has just been given.
  if (fd_ >= 0 && fd_ != fd) close(fd_);
  fd_ = fd < 0 ? -1 : fd;
}

}  // namespace muxbridge
