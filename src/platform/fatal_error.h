#ifndef MUXBRIDGE_PLATFORM_FATAL_ERROR_H_
#define MUXBRIDGE_PLATFORM_FATAL_ERROR_H_

namespace muxbridge {

// Reports "Fatal error: <strerror(errno)>" on standard error and aborts. Used
// when a thread, mutex or semaphore primitive fails: nothing is safe after that.
[[noreturn]] void FatalError();

// For pthread calls, which return their error instead of setting errno:
// a non-zero `result` becomes errno for the report, then FatalError.
void FatalIfFailed(int result);

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_FATAL_ERROR_H_
