#include "platform/path_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/platform_hooks.h"
#include "platform/socket.h"

namespace muxbridge {

PathWatch::PathWatch(const std::string& path) {
  if (path.empty()) return;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_.valid()) return;
  // The folder's own path may be a link (/var/run to /run): followed.
  if (inotify_add_watch(fd_.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
    fd_.reset();
  }
}

bool PathWatch::ReadEvents() {
  alignas(inotify_event) char buffer[4096];
  bool aboutTheFile = false;
  for (;;) {
    const ssize_t length = read(fd_.get(), buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) return aboutTheFile;
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // A watch that overflowed may have lost the one that mattered.
      if ((event->mask & IN_Q_OVERFLOW) != 0 ||
          (event->len > 0 && std::strcmp(event->name, name_.c_str()) == 0)) {
        aboutTheFile = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void PathWatch::Drain() {
  if (fd_.valid()) ReadEvents();
}

PathWatch::Outcome PathWatch::Wait(const StopFlag& stop, int timeoutMilliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  for (;;) {
    if (stop.IsSet()) return Outcome::Stopped;
    int wait = -1;
    if (timeoutMilliseconds >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Outcome::TimedOut;
      wait = static_cast<int>(left.count());
    }
    // A stop flag without a descriptor is looked at in rounds.
    if (stop.wakeFd() < 0 && (wait < 0 || wait > kSocketWaitRoundMilliseconds)) {
      wait = kSocketWaitRoundMilliseconds;
    }
    pollfd entries[2] = {{fd_.get(), POLLIN, 0}, {stop.wakeFd(), POLLIN, 0}};
    int ready = 0;
    {
      WaitScope waiting(WaitKind::Socket);
      ready = poll(entries, 2, wait);
    }
    if (stop.IsSet()) return Outcome::Stopped;
    if (ready < 0 && errno != EINTR) return Outcome::Failed;
    if (ready > 0 && (entries[0].revents & (POLLERR | POLLNVAL)) != 0) return Outcome::Failed;
    if (ready > 0 && entries[0].revents != 0 && ReadEvents()) return Outcome::Changed;
  }
}

}  // namespace muxbridge
