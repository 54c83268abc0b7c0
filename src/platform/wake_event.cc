#include "platform/wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace muxbridge {

WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeEvent::Signal() {
  if (!fd_.valid()) return;
  const uint64_t one = 1;
  // Only a counter at its limit refuses (EAGAIN), and it is readable then.
  while (write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WakeEvent::Clear() {
  if (!fd_.valid()) return;
  uint64_t count = 0;
  // Non-blocking: an event that is not signalled gives EAGAIN at once.
  while (read(fd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace muxbridge
