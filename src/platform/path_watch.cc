/*
 * Watches one folder with inotify so that a caller can sleep until the file named by the path's
 * last component may have appeared, instead of polling for it. The constructor splits the path at
 * its last slash, opens a non-blocking descriptor and adds a watch on the folder; any failure
 * leaves fd_ empty, which Wait then reports as Failed. Wait polls that descriptor together with
 * the stop flag's wake descriptor and hands each readable round to ReadEvents, which reads the
 * queue dry and folds all its events into one outcome. Drain uses the same read only to throw away
 * what has queued.
 */
#include "platform/path_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/socket_io.h"

namespace muxbridge {

PathWatch::PathWatch(const std::string& path) {
  if (path.empty()) return;
  const size_t slash = path.rfind('/');
  // Example: "/run/app.sock" gives folder "/run/" and name "app.sock"; "app.sock" gives folder "."
  // and the same name; "/app.sock" gives folder "/".
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_.valid()) return;
  // The folder's own path may be a link (/var/run to /run): followed.
  constexpr uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
  // On failure the descriptor is closed, so valid() turns false and Wait returns Failed.
  if (inotify_add_watch(fd_.get(), folder.c_str(), kEvents) < 0) fd_.reset();
}

PathWatch::Outcome PathWatch::ReadEvents() {
  alignas(inotify_event) char buffer[4096];
  Outcome outcome = Outcome::TimedOut;
  for (;;) {
    const ssize_t length = read(fd_.get(), buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    // EAGAIN on the non-blocking descriptor (an empty queue), or any other error, ends the read
    // with the outcome gathered so far.
    if (length <= 0) return outcome;
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      constexpr uint32_t kWatchGone = IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF;
      // An event that ends the watch wins over a Changed already seen earlier in this read.
      if ((event->mask & kWatchGone) != 0) {
        fd_.reset();  // the folder is gone: nothing more will come
        return Outcome::Failed;
      }
      // A watch that overflowed may have lost the one that mattered.
      if ((event->mask & IN_Q_OVERFLOW) != 0 ||
          (event->len > 0 && std::strcmp(event->name, name_.c_str()) == 0)) {
        // The remaining records in the buffer are still walked, so one call empties the queue.
        outcome = Outcome::Changed;
      }
      // Records vary in length, a header plus len bytes of padded name: a 16-byte header with len
      // 16 advances 32 bytes.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void PathWatch::Drain() {
  if (fd_.valid()) ReadEvents();
}

PathWatch::Outcome PathWatch::Wait(const StopFlag& stop,
                                   std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (stop.IsSet()) return Outcome::Stopped;
    if (!fd_.valid()) return Outcome::Failed;
    const PollResult result =
        PollUntil(fd_.get(), SocketDirection::Readable, stop.wakeFd(), deadline);
    // Checked again after the poll, so a stop set during it reads as Stopped even when an event
    // also arrived.
    if (stop.IsSet()) return Outcome::Stopped;
    if (result == PollResult::Failed) return Outcome::Failed;
    if (result == PollResult::Ready) {
      const Outcome outcome = ReadEvents();
      // TimedOut here means only other names in the folder changed, so the loop waits again.
      if (outcome != Outcome::TimedOut) return outcome;
    }
    if (deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline) {
      return Outcome::TimedOut;
    }
  }
}

}  // namespace muxbridge
