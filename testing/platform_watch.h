#ifndef MUXBRIDGE_TESTING_PLATFORM_WATCH_H_
#define MUXBRIDGE_TESTING_PLATFORM_WATCH_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform_hooks.h"

namespace muxbridge::testing {

// The test's view of the library's threads, through the platform hooks: it
// learns when a thread begins and ends a blocking wait, so that a test can
// wait on that condition instead of sampling what the scheduler shows, and
// it fails the start of named threads on request. One per process (Get()),
// installed on first use and never removed, since a library thread may be
// inside a hook at any time. Thread-safe.
class PlatformWatch {
 public:
  static PlatformWatch& Get();

  // The thread started under `name` (a NamedThread's whole name), or a
  // thread by its id for any other thread, is blocked in a wait of `kind`;
  // false at the deadline. A thread counts from just before its wait
  // begins: a stop that arrives now is still seen by that wait.
  bool WaitUntilWaiting(const std::string& name, WaitKind kind,
                        std::chrono::milliseconds deadline = std::chrono::seconds(10));
  bool WaitUntilThreadWaits(pid_t tid, WaitKind kind,
                            std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Whether the thread started under `name` is in a wait of `kind` now.
  bool IsWaiting(const std::string& name, WaitKind kind) {
    return WaitUntilWaiting(name, kind, std::chrono::milliseconds(0));
  }
  // How many waits thread `tid` has begun so far.
  int WaitsBegun(pid_t tid);
  // Every running thread whose name begins with `prefix` (a NamedThread's)
  // is in a wait of `kind`, and at least one is; false at the deadline.
  bool WaitUntilAllWait(const std::string& prefix, WaitKind kind,
                        std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // Thread `tid` blocks when its current wait ends, or its next one
  // begins, until Release: a thread that is slow to see a stop, say. With
  // `kind`, only when it begins a wait of that kind. It keeps whatever locks
  // it holds meanwhile.
  void Hold(pid_t tid, std::optional<WaitKind> kind = std::nullopt);
  // The thread of Hold is blocked in it now; false at the deadline.
  bool WaitUntilHeld(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  void Release();
  // The ids of the running threads started under `name`.
  std::vector<pid_t> ThreadIds(const std::string& name);
  // The ids of the running threads whose name begins with `prefix`.
  std::vector<pid_t> ThreadIdsByPrefix(const std::string& prefix);

  // Of the next starts of threads whose name begins with `prefix`, lets
  // `skip` pass, then fails `count` with EAGAIN, as a system out of threads
  // or address space does.
  void FailThreadStarts(const std::string& prefix, int count, int skip = 0);
  // Armed failures not delivered yet.
  int PendingThreadFaults();

 private:
  struct ThreadState {
    std::string name;
    std::optional<WaitKind> waiting;
    int waitsBegun = 0;
  };

  PlatformWatch();
  static int BeforeThreadStart(void* context, const std::string& name);
  static void ThreadBegins(void* context);
  static void ThreadEnds(void* context);
  static void WaitBegins(void* context, WaitKind kind);
  static void WaitEnds(void* context, WaitKind kind);
  template <typename Condition>
  bool WaitFor(Condition condition, std::chrono::milliseconds deadline);
  // Blocks the calling thread while it is the held one, at a wait of
  // `kind` (none: as its wait ends).
  void BlockWhileHeld(std::unique_lock<std::mutex>& lock, std::optional<WaitKind> kind);

  PlatformHooks hooks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Running NamedThreads, and other threads once seen in a wait, by id.
  std::map<pid_t, ThreadState> threads_;
  pid_t held_ = 0;
  std::optional<WaitKind> heldAt_;  // the kind of wait it is held at; any
  bool holding_ = false;            // the held thread is blocked in a hook
  std::string faultPrefix_;
  int faultsToSkip_ = 0;
  int faultsToDeliver_ = 0;
};

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTING_PLATFORM_WATCH_H_
