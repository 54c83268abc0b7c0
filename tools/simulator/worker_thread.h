// A joinable thread of the simulator running a function, with a stack of
// its own explicit size, so a host or test that shrinks the process's
// default thread stack cannot shrink the simulator's threads. (The size
// differs from the library's kThreadStackSize, which lets a test that fails
// the library's thread starts tell the two apart.)
// Owned by the thread that starts it, which joins it before destroying it;
// not movable.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_WORKER_THREAD_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_WORKER_THREAD_H_

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

namespace muxbridge::sim {

inline constexpr size_t kWorkerStackSize = 8 * 1024 * 1024;

class WorkerThread {
 public:
  WorkerThread() = default;
  // The thread must have been joined (or never started).
  ~WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs `body` on a new thread that names itself `name` (at most 15
  // bytes are kept); false (nothing started) when the system cannot create
  // one. Not while a started thread is not joined yet.
  bool Start(std::function<void()> body, const std::string& name);
  // Waits for the thread (returns at once when none was started); the
  // object can then be started again.
  void Join();

 private:
  static void* Run(void* self);

  std::function<void()> body_;
  std::string name_;
  pthread_t handle_{};
  bool started_ = false;
};

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_WORKER_THREAD_H_
