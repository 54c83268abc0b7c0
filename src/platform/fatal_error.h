#ifndef MUXBRIDGE_PLATFORM_FATAL_ERROR_H_
#define MUXBRIDGE_PLATFORM_FATAL_ERROR_H_

namespace muxbridge {

// Reports "Fatal error: <strerror(errno)>" on standard error and aborts. Used
// when a thread, mutex or semaphore primitive fails: nothing is safe after that.
[[noreturn]] void FatalError();

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_FATAL_ERROR_H_
