#include "proxy/thread_faults.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "platform/named_thread.h"

namespace muxbridge::testing {
namespace {

std::atomic<int> toSkip{0};
std::atomic<int> toFail{0};

// True when this creation is to fail; counts it off the armed ones.
bool TakeFault() {
  for (int skip = toSkip.load(); skip > 0;) {
    if (toSkip.compare_exchange_weak(skip, skip - 1)) return false;
  }
  for (int fail = toFail.load(); fail > 0;) {
    if (toFail.compare_exchange_weak(fail, fail - 1)) return true;
  }
  return false;
}

}  // namespace

void ArmThreadFault(int skip, int count) {
  toFail.store(0);
  toSkip.store(skip);
  toFail.store(count);
}

int PendingThreadFaults() { return toFail.load(); }

}  // namespace muxbridge::testing

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static Create realCreate = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  // Only the library's threads (started with its stack size) fail; the
  // simulator's have a stack size of their own.
  size_t stackSize = 0;
  if (attributes != nullptr && pthread_attr_getstacksize(attributes, &stackSize) == 0 &&
      stackSize == muxbridge::kThreadStackSize && muxbridge::testing::TakeFault()) {
    return EAGAIN;
  }
  return realCreate(thread, attributes, start, argument);
}
