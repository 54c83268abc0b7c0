// Small blocking socket helpers for the simulator's threads: whole sends that
// never raise SIGPIPE, receives that retry EINTR. Callable from any thread
// on a descriptor the caller owns.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_SOCKET_BYTES_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_SOCKET_BYTES_H_

#include <sys/types.h>

#include <cstddef>

namespace muxbridge::sim {

// Sends all `size` bytes; false on an error (the peer gone included).
bool SendAllBytes(int fd, const void* data, size_t size);
// One recv: > 0 bytes, 0 at end of stream, -1 on an error.
ssize_t ReceiveSome(int fd, void* buffer, size_t size);
// Exactly `size` bytes; false at end of stream or on an error.
bool ReceiveExact(int fd, void* buffer, size_t size);

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_SOCKET_BYTES_H_
