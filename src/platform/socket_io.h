#ifndef MUXBRIDGE_PLATFORM_SOCKET_IO_H_
#define MUXBRIDGE_PLATFORM_SOCKET_IO_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform_hooks.h"
#include "platform/socket.h"
#include "platform/stop_flag.h"

namespace muxbridge {

// Blocking socket loops under a stop flag, shared by the daemon connections
// and the forwarders. Each runs on the calling thread on a caller-owned
// descriptor (of any number). `stop` may be set by another thread at any
// time: the call then returns false at once (within one round of
// kSocketWaitRoundMilliseconds when the flag has no descriptor) leaving
// `error` untouched. On failure it returns false with `error` overwritten.
// EINTR is never a failure. A wait sleeps in poll until something happens:
// an idle socket costs no wake-ups.

enum class SocketDirection { Readable = 0, Writable = 1 };

enum class WaitResult { Ready, Stopped, TimedOut, Failed };

// What one poll of a socket and a wake-up descriptor gave.
enum class PollResult { Ready, Woken, TimedOut, Failed };

// A deadline that never comes: a wait without limit.
inline constexpr std::chrono::steady_clock::time_point kNoDeadline =
    std::chrono::steady_clock::time_point::max();

// The error of a wait that reached its deadline.
inline constexpr char kTimedOutText[] = "Timed out";

// The one wait in poll that every wait of the library is made of: until
// `fd` (-1: none) is ready in `direction` (an error or hang-up condition
// counts as ready), `wakeFd` turns readable, or `deadline` passes. Without
// a wake-up descriptor (-1) it returns TimedOut after one round of
// kSocketWaitRoundMilliseconds at most, so that its caller looks at its
// flag again. An interrupted poll waits again; Failed leaves errno set.
// The platform hooks see it as a wait of `kind`.
PollResult PollUntil(int fd, SocketDirection direction, int wakeFd,
                     std::chrono::steady_clock::time_point deadline,
                     WaitKind kind = WaitKind::Socket);

// Sleeps until `stop` is set (true) or `deadline` passes (false).
bool WaitForStop(const StopFlag& stop, std::chrono::steady_clock::time_point deadline);

// Waits until `fd` is ready in `direction`, `stop` is set, or
// `timeoutMilliseconds` pass (-1: no limit). An error or hang-up condition
// counts as ready (the next send or receive reports it). Failed sets `error`.
WaitResult WaitForSocketWithin(int fd, SocketDirection direction, const StopFlag& stop,
                               int timeoutMilliseconds, std::string& error);

// Waits until `fd` is ready (true), `stop` is set, or `deadline` passes
// (false with kTimedOutText).
bool WaitForSocket(int fd, SocketDirection direction, const StopFlag& stop, std::string& error,
                   std::chrono::steady_clock::time_point deadline = kNoDeadline);

// Sends all `length` bytes (nothing for length <= 0) by `deadline`. Never
// raises SIGPIPE.
bool SendAll(int fd, const void* data, int32_t length, const StopFlag& stop, std::string& error,
             std::chrono::steady_clock::time_point deadline = kNoDeadline);

// Receives exactly `length` bytes (nothing for length <= 0) by `deadline`.
bool ReceiveAll(int fd, void* buffer, int32_t length, const StopFlag& stop, std::string& error,
                std::chrono::steady_clock::time_point deadline = kNoDeadline);

// Sends at once what the socket takes of `size` bytes, never waiting: the
// count sent (fewer than `size`, down to 0, when its buffer is full), or -1
// on an error (errno says which). Never raises SIGPIPE.
ssize_t SendWithoutWaiting(int fd, const void* data, size_t size);

// One receive of up to `size` bytes once `fd` is readable: the count (> 0),
// 0 at end of stream, or -1 when `stop` was set (`error` untouched) or on an
// error (`error` set).
ssize_t ReceiveSome(int fd, void* buffer, size_t size, const StopFlag& stop, std::string& error);

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_SOCKET_IO_H_
