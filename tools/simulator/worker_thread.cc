/*
 * Start stores the function and name, then creates a pthread whose static entry Run names itself
 * and calls the function; Join waits for it and clears the flag so the object can start again.
 */
#include "simulator/worker_thread.h"

#include <utility>

namespace muxbridge::sim {

bool WorkerThread::Start(std::function<void()> body, const std::string& name) {
  body_ = std::move(body);
  // A 20-byte name keeps its first 15 bytes, which fits the thread-name limit once the terminator
  // is added.
  name_ = name.substr(0, 15);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  // If the stack size is refused, creation is skipped and started_ stays false.
  started_ = pthread_attr_setstacksize(&attributes, kWorkerStackSize) == 0 &&
             pthread_create(&handle_, &attributes, &WorkerThread::Run, this) == 0;
  pthread_attr_destroy(&attributes);
  return started_;
}

void WorkerThread::Join() {
  if (!started_) return;
  pthread_join(handle_, nullptr);
  started_ = false;
}

void* WorkerThread::Run(void* self) {
  auto* thread = static_cast<WorkerThread*>(self);
  pthread_setname_np(pthread_self(), thread->name_.c_str());
  thread->body_();
  return nullptr;
}

}  // namespace muxbridge::sim
