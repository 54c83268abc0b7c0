#ifndef MUXBRIDGE_PLATFORM_SOCKET_IO_H_
#define MUXBRIDGE_PLATFORM_SOCKET_IO_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/socket.h"

namespace muxbridge {

// Blocking socket loops under a stop flag, shared by the daemon connections
// and the forwarders. Each runs on the calling thread on a caller-owned
// descriptor (of any number). `stop` may be set by another thread at any time:
// the call then returns false within one wait round (kSocketWaitRoundMilliseconds)
// leaving `error` untouched. On failure it returns false with `error`
// overwritten. EINTR is never a failure.

enum class SocketDirection { Readable = 0, Writable = 1 };

// Waits in rounds of kSocketWaitRoundMilliseconds until `fd` is ready in
// `direction`; an error or hang-up condition counts as ready (the next
// send/receive reports it). When `wakeFd` is a descriptor, the wait also
// ends as soon as it turns readable, which the stopping thread makes happen
// after setting `stop`: the stop is then seen at once, not after the round.
bool WaitForSocket(int fd, SocketDirection direction, const std::atomic<bool>& stop,
                   std::string& error, int wakeFd = -1);

// Sends all `length` bytes (nothing for length <= 0). Never raises SIGPIPE.
bool SendAll(int fd, const void* data, int32_t length, const std::atomic<bool>& stop,
             std::string& error);

// Receives exactly `length` bytes (nothing for length <= 0).
bool ReceiveAll(int fd, void* buffer, int32_t length, const std::atomic<bool>& stop,
                std::string& error);

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_SOCKET_IO_H_
