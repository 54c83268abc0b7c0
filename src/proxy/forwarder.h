#ifndef MUXBRIDGE_PROXY_FORWARDER_H_
#define MUXBRIDGE_PROXY_FORWARDER_H_

#include <atomic>
#include <cstdint>

#include "platform/semaphore.h"
#include "platform/stop_flag.h"

namespace muxbridge {

// Bytes per receive of a copying direction (its buffer, allocated when the
// direction starts copying), and per move of a splicing one.
inline constexpr int32_t kForwardBufferSize = 131072;

// Why a forwarding direction ended.
enum class ForwardEnd {
  Running,            // not ended yet
  SourceEnded,        // end of stream or a receive error on `fromSocket`
  DestinationFailed,  // a send to `toSocket` failed: that peer is gone
  Stopped,            // `stopRequested` was seen
};

// How a direction moves its bytes.
enum class ForwardMethod {
  Copy,    // receive into a buffer, send from it
  Splice,  // move them through a pipe inside the kernel once a bulk
           // transfer shows (a few bytes at a time are copied); copies where
           // the system refuses that for these sockets
};

// What a direction does when its source ends its stream.
enum class SourceEnd {
  Report,    // only ends the direction; its owner ends the connection
  PassOn,    // also shuts `toSocket` down for writing at once, so that peer
             // sees the end without waiting for the connection's teardown
};

// One direction of a proxied connection: moves bytes from `fromSocket` to
// `toSocket` on a thread running ProxyForwardThread. Both descriptors are
// borrowed and non-blocking: the forwarding thread never closes them, and
// shuts `toSocket` down only as `sourceEnd` says. The record is owned by a
// ForwardPair (forward_pair.h) and outlives its thread.
struct Forwarder {
  Forwarder(int from, int to, Semaphore& wakeupSemaphore, const StopFlag& stop,
            ForwardMethod forwardMethod, SourceEnd onSourceEnd)
      : fromSocket(from),
        toSocket(to),
        wakeup(wakeupSemaphore),
        stopRequested(stop),
        method(forwardMethod),
        sourceEnd(onSourceEnd) {}
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  const int fromSocket;
  const int toSocket;
  // Posted exactly once, when the direction ends.
  Semaphore& wakeup;
  // Set (once, never reset) by the owning instance thread to end both
  // directions; it ends every wait at once.
  const StopFlag& stopRequested;
  const ForwardMethod method;
  const SourceEnd sourceEnd;
  // Written by the forwarding thread just before it posts `wakeup`.
  std::atomic<ForwardEnd> end{ForwardEnd::Running};
};

// Thread body; `userData` is the Forwarder. Returns null, which nobody reads.
void* ProxyForwardThread(void* userData);

}  // namespace muxbridge

#endif  // MUXBRIDGE_PROXY_FORWARDER_H_
