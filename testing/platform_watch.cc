/*
 * Puts a test-side observer into the platform hooks on the first Get(). It records each thread's
 * name and current wait kind by thread id, under one mutex, and wakes a single condition variable
 * on changes that the WaitUntil* calls re-check. BeforeThreadStart can fail starts of threads with
 * a given name prefix after letting a set number pass. Hold picks one thread to park inside its
 * next matching hook until Release, and WaitUntilHeld reports once it is parked.
 */
#include "testing/platform_watch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace muxbridge::testing {

PlatformWatch& PlatformWatch::Get() {
  // Never destroyed: library threads may call the hooks while the process
  // exits.
  static PlatformWatch* watch = new PlatformWatch();
  return *watch;
}

PlatformWatch::PlatformWatch() {
  hooks_.context = this;
  hooks_.beforeThreadStart = &PlatformWatch::BeforeThreadStart;
  hooks_.threadBegins = &PlatformWatch::ThreadBegins;
  hooks_.threadEnds = &PlatformWatch::ThreadEnds;
  hooks_.waitBegins = &PlatformWatch::WaitBegins;
  hooks_.waitEnds = &PlatformWatch::WaitEnds;
  // Installed only after the context and every callback are set, so a hook never runs with a
  // partly filled table.
  InstallPlatformHooks(&hooks_);
}

int PlatformWatch::BeforeThreadStart(void* context, const std::string& name) {
  auto* self = static_cast<PlatformWatch*>(context);
  std::lock_guard<std::mutex> lock(self->mutex_);
  // rfind(prefix, 0) != 0 means the name does not begin with the prefix. With prefix "w", skip 1
  // and count 2, the first "w…" start passes, the next two fail and later ones pass.
  if (self->faultsToDeliver_ == 0 || name.rfind(self->faultPrefix_, 0) != 0) return 0;
  if (self->faultsToSkip_ > 0) {
    --self->faultsToSkip_;
    return 0;
  }
  --self->faultsToDeliver_;
  return EAGAIN;
}

void PlatformWatch::ThreadBegins(void* context) {
  auto* self = static_cast<PlatformWatch*>(context);
  std::lock_guard<std::mutex> lock(self->mutex_);
  // A whole new entry, so a reused thread id starts with no wait and a waitsBegun of 0.
  self->threads_[gettid()] = ThreadState{CurrentThreadName(), std::nullopt};
}

void PlatformWatch::ThreadEnds(void* context) {
  auto* self = static_cast<PlatformWatch*>(context);
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->threads_.erase(gettid());
  }
  self->changed_.notify_all();
}

void PlatformWatch::WaitBegins(void* context, WaitKind kind) {
  auto* self = static_cast<PlatformWatch*>(context);
  std::unique_lock<std::mutex> lock(self->mutex_);
  // operator[] adds threads that never went through ThreadBegins, such as the test's own thread.
  ThreadState& state = self->threads_[gettid()];
  state.name = CurrentThreadName();
  state.waiting = kind;
  ++state.waitsBegun;
  // Notified before the thread blocks, so a waiter already sees it as waiting while a stop can
  // still reach that wait.
  self->changed_.notify_all();
  self->BlockWhileHeld(lock, kind);
}

void PlatformWatch::WaitEnds(void* context, WaitKind) {
  auto* self = static_cast<PlatformWatch*>(context);
  std::unique_lock<std::mutex> lock(self->mutex_);
  self->threads_[gettid()].waiting.reset();
  // With no kind this only parks when Hold was given no kind, because a set heldAt_ never equals
  // nullopt.
  self->BlockWhileHeld(lock, std::nullopt);
}

void PlatformWatch::BlockWhileHeld(std::unique_lock<std::mutex>& lock,
                                   std::optional<WaitKind> kind) {
  const pid_t tid = gettid();
  if (held_ != tid) return;
  // An empty heldAt_ parks at any wait begin or end; a set one parks only at a begin of that kind.
  if (heldAt_ && heldAt_ != kind) return;
  holding_ = true;
  changed_.notify_all();
  // The wait gives up mutex_, so other hooks and test calls go on; it returns once Release or a
  // new Hold names another thread.
  changed_.wait(lock, [&] { return held_ != tid; });
  holding_ = false;
}

template <typename Condition>
bool PlatformWatch::WaitFor(Condition condition, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, deadline, condition);
}

bool PlatformWatch::WaitUntilWaiting(const std::string& name, WaitKind kind,
                                     std::chrono::milliseconds deadline) {
  return WaitFor(
      [&] {
        return std::any_of(threads_.begin(), threads_.end(), [&](const auto& entry) {
          return entry.second.name == name && entry.second.waiting == kind;
        });
      },
      deadline);
}

bool PlatformWatch::WaitUntilThreadWaits(pid_t tid, WaitKind kind,
                                         std::chrono::milliseconds deadline) {
  return WaitFor(
      [&] {
        auto it = threads_.find(tid);
        return it != threads_.end() && it->second.waiting == kind;
      },
      deadline);
}

int PlatformWatch::WaitsBegun(pid_t tid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = threads_.find(tid);
  // 0 both for unseen threads and for threads that have ended, since ThreadEnds erases the entry.
  return it == threads_.end() ? 0 : it->second.waitsBegun;
}

bool PlatformWatch::WaitUntilAllWait(const std::string& prefix, WaitKind kind,
                                     std::chrono::milliseconds deadline) {
  return WaitFor(
      [&] {
        bool any = false;
        for (const auto& [tid, state] : threads_) {
          if (state.name.empty() || state.name.rfind(prefix, 0) != 0) continue;
          if (state.waiting != kind) return false;
          any = true;
        }
        // False when no named thread matches, for example after every such thread has ended.
        return any;
      },
      deadline);
}

void PlatformWatch::Hold(pid_t tid, std::optional<WaitKind> kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = tid;
  // Nothing is notified, so a thread already blocked in a hook is not re-checked; Hold takes
  // effect at its next hook call.
  heldAt_ = kind;
}

bool PlatformWatch::WaitUntilHeld(std::chrono::milliseconds deadline) {
  return WaitFor([&] { return holding_; }, deadline);
}

void PlatformWatch::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Thread id 0 matches no thread, so the parked thread's predicate becomes true.
    held_ = 0;
  }
  changed_.notify_all();
}

std::vector<pid_t> PlatformWatch::ThreadIds(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<pid_t> ids;
  for (const auto& [tid, state] : threads_) {
    if (state.name == name) ids.push_back(tid);
  }
  return ids;
}

std::vector<pid_t> PlatformWatch::ThreadIdsByPrefix(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<pid_t> ids;
  for (const auto& [tid, state] : threads_) {
    if (!state.name.empty() && state.name.rfind(prefix, 0) == 0) ids.push_back(tid);
  }
  return ids;
}

void PlatformWatch::FailThreadStarts(const std::string& prefix, int count, int skip) {
  std::lock_guard<std::mutex> lock(mutex_);
  faultPrefix_ = prefix;
  faultsToSkip_ = skip;
  // Replaces any earlier arming instead of adding to it.
  faultsToDeliver_ = count;
}

int PlatformWatch::PendingThreadFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  return faultsToDeliver_;
}

}  // namespace muxbridge::testing
