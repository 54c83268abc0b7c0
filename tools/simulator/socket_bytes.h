// Small socket helpers for the simulator's threads: sends that never raise
// SIGPIPE, all of them retrying EINTR. Callable from any thread
// on a descriptor the caller owns.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_SOCKET_BYTES_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_SOCKET_BYTES_H_

#include <sys/types.h>

#include <cstddef>

namespace muxbridge::sim {

// Sends all `size` bytes; false on an error (the peer gone included).
bool SendAllBytes(int fd, const void* data, size_t size);
// Sends what the socket takes now, without waiting: the count sent (fewer
// than `size`, down to 0, when its buffer is full), or -1 on an error.
ssize_t SendWithoutWaiting(int fd, const void* data, size_t size);
// Waits up to `milliseconds` for `fd` to take more; false when it did not.
bool WaitUntilWritable(int fd, int milliseconds);
// One recv: > 0 bytes, 0 at end of stream, -1 on an error.
ssize_t ReceiveSome(int fd, void* buffer, size_t size);
// Exactly `size` bytes; false at end of stream or on an error.
bool ReceiveExact(int fd, void* buffer, size_t size);

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_SOCKET_BYTES_H_
