#ifndef MUXBRIDGE_PLATFORM_EVENT_LOOP_H_
#define MUXBRIDGE_PLATFORM_EVENT_LOOP_H_

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "platform/unique_fd.h"
#include "platform/wake_event.h"

namespace muxbridge {

// A small epoll loop: watches on descriptors, one-shot timers, and work
// posted from other threads. One thread runs it (Run); every other call
// except Post and Quit is made on that thread (or before Run starts). It
// sleeps in epoll_wait without a time-out while no timer is set, so an idle
// loop costs no wake-ups. The loop borrows the descriptors it watches: the
// caller removes a watch before closing its descriptor. A callback may add
// and remove any watch or timer, its own included; one removed while
// events for it are pending is not called again.
class EventLoop {
 public:
  using Id = uint64_t;
  // epoll's event bits: EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP, EPOLLRDHUP.
  using WatchCallback = std::function<void(uint32_t events)>;
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  EventLoop();
  ~EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Why the loop cannot run (no descriptor for epoll or its wake-up); no
  // error when it can.
  const Error& error() const { return error_; }

  // Watches `fd` for `events` (level-triggered); 0 with errno set when
  // epoll refuses it.
  Id Watch(int fd, uint32_t events, WatchCallback callback);
  // Changes the events of a watch; false when epoll refuses. A watch on no
  // events is taken out of epoll until it asks for some again: epoll
  // reports a hang-up or error whatever the mask, which would call it
  // round after round.
  bool Change(Id watch, uint32_t events);
  // Stops a watch; unknown ids are ignored.
  void Unwatch(Id watch);

  // Calls `callback` once at `when`, unless cancelled before.
  Id At(Clock::time_point when, Task callback);
  Id After(std::chrono::milliseconds delay, Task callback) {
    return At(Clock::now() + delay, std::move(callback));
  }
  void Cancel(Id timer);

  // From any thread: runs `task` on the loop thread, in the order posted.
  // Tasks posted after Run has returned are never run.
  void Post(Task task) EXCLUDES(postLock_);
  // From any thread: makes Run return once the callback under way ends.
  void Quit() EXCLUDES(postLock_);

  // Dispatches until Quit; returns at once when error() is set.
  void Run() EXCLUDES(postLock_);

  // Watches and timers held: for tests of what a user leaves behind.
  size_t watchCount() const { return watches_.size(); }
  size_t timerCount() const { return timers_.size(); }

 private:
  struct WatchRecord {
    int fd;
    WatchCallback callback;
    bool inEpoll;
  };

  // The epoll_wait time-out for the earliest timer: -1 without one.
  int Timeout() const;
  void RunDueTimers();
  // Runs what was posted; false once Quit was asked.
  bool RunPosted() EXCLUDES(postLock_);

  Error error_;
  UniqueFd epoll_;
  WakeEvent wake_;
  Id nextId_ = 1;
  std::unordered_map<Id, WatchRecord> watches_;
  // Timers by due time; the id orders those due together.
  std::map<std::pair<Clock::time_point, Id>, Task> timers_;
  std::unordered_map<Id, Clock::time_point> timerDue_;
  Mutex postLock_;
  std::vector<Task> posted_ GUARDED_BY(postLock_);
  bool quit_ GUARDED_BY(postLock_) = false;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_EVENT_LOOP_H_
