#include "platform/event_loop.h"

#include <algorithm>
#include <cerrno>

#include "platform/platform_hooks.h"

namespace muxbridge {
namespace {

// Events taken from epoll per wait; more wait for the next round.
constexpr int kEventsPerWait = 256;

}  // namespace

EventLoop::EventLoop() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  if (!epoll_.valid()) {
    error_ = Error::FromErrno("epoll_create1");
    return;
  }
  if (!wake_.valid()) {
    error_ = Error(EMFILE, "eventfd");
    return;
  }
  // The wake-up has id 0, which no watch gets.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.fd(), &event) != 0) {
    error_ = Error::FromErrno("epoll_ctl");
  }
}

EventLoop::Id EventLoop::Watch(int fd, uint32_t events, WatchCallback callback) {
  const Id id = nextId_++;
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  // Added even without events, so a descriptor epoll refuses is refused
  // here; taken out again at once when it asks for none.
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  if (events == 0) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  watches_.emplace(id, WatchRecord{fd, std::move(callback), events != 0});
  return id;
}

bool EventLoop::Change(Id watch, uint32_t events) {
  const auto found = watches_.find(watch);
  if (found == watches_.end()) return false;
  WatchRecord& record = found->second;
  if (events == 0) {
    if (record.inEpoll && epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, record.fd, nullptr) != 0) {
      return false;
    }
    record.inEpoll = false;
    return true;
  }
  epoll_event event{};
  event.events = events;
  event.data.u64 = watch;
  if (epoll_ctl(epoll_.get(), record.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, record.fd, &event) !=
      0) {
    return false;
  }
  record.inEpoll = true;
  return true;
}

void EventLoop::Unwatch(Id watch) {
  const auto found = watches_.find(watch);
  if (found == watches_.end()) return;
  if (found->second.inEpoll) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second.fd, nullptr);
  watches_.erase(found);
}

EventLoop::Id EventLoop::At(Clock::time_point when, Task callback) {
  const Id id = nextId_++;
  timers_.emplace(std::make_pair(when, id), std::move(callback));
  timerDue_.emplace(id, when);
  return id;
}

void EventLoop::Cancel(Id timer) {
  const auto found = timerDue_.find(timer);
  if (found == timerDue_.end()) return;
  timers_.erase(std::make_pair(found->second, timer));
  timerDue_.erase(found);
}

void EventLoop::Post(Task task) {
  bool first = false;
  {
    MutexLock hold(postLock_);
    first = posted_.empty();
    posted_.push_back(std::move(task));
  }
  // One signal per batch: the loop takes the whole queue when it wakes.
  if (first) wake_.Signal();
}

void EventLoop::Quit() {
  {
    MutexLock hold(postLock_);
    quit_ = true;
  }
  wake_.Signal();
}

int EventLoop::Timeout() const {
  if (timers_.empty()) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first.first - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

void EventLoop::RunDueTimers() {
  const Clock::time_point now = Clock::now();
  // A timer set by a callback for now runs in the next round, after the
  // events that came meanwhile.
  std::vector<Id> due;
  for (const auto& [key, task] : timers_) {
    if (key.first > now) break;
    due.push_back(key.second);
  }
  for (const Id id : due) {
    const auto found = timerDue_.find(id);
    if (found == timerDue_.end()) continue;  // cancelled by an earlier one
    const auto entry = timers_.find(std::make_pair(found->second, id));
    Task task = std::move(entry->second);
    timers_.erase(entry);
    timerDue_.erase(found);
    task();
  }
}

bool EventLoop::RunPosted() {
  std::vector<Task> tasks;
  {
    MutexLock hold(postLock_);
    if (quit_) return false;
    tasks.swap(posted_);
  }
  for (Task& task : tasks) task();
  return true;
}

void EventLoop::Run() {
  if (error_) return;
  epoll_event events[kEventsPerWait];
  for (;;) {
    int count = 0;
    {
      WaitScope waiting(WaitKind::Socket);
      count = epoll_wait(epoll_.get(), events, kEventsPerWait, Timeout());
    }
    if (count < 0 && errno != EINTR) {
      error_ = Error::FromErrno("epoll_wait");
      return;
    }
    bool woken = false;
    for (int i = 0; i < count; ++i) {
      const Id id = events[i].data.u64;
      if (id == 0) {
        wake_.Clear();
        woken = true;
        continue;
      }
      // Looked up afresh: an earlier callback of this round may have
      // removed it.
      const auto found = watches_.find(id);
      if (found == watches_.end()) continue;
      // A copy: the callback may remove its own watch.
      const WatchCallback callback = found->second.callback;
      callback(events[i].events);
    }
    RunDueTimers();
    if (woken && !RunPosted()) return;
  }
}

}  // namespace muxbridge
