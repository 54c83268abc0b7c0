#ifndef MUXBRIDGE_PROXY_FORWARDER_H_
#define MUXBRIDGE_PROXY_FORWARDER_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/socket_io.h"
#include "platform/wake_event.h"

namespace muxbridge {

// Bytes per move of a splicing direction, and per receive once it copies
// a bulk transfer (its buffer is mapped then).
inline constexpr int32_t kForwardBufferSize = 131072;

// Why a forwarding direction ended.
enum class ForwardEnd {
  Running,            // not ended yet
  SourceEnded,        // end of stream or a receive error on the source
  DestinationFailed,  // a send to the destination failed: that peer is gone
  Stopped,            // told to stop, or its time to finish ran out
};

// What a direction does when its source ends its stream.
enum class SourceEnd {
  Report,  // only ends the direction; the connection decides the rest
  PassOn,  // also shuts the destination down for writing at once, so that
           // peer sees the end without waiting for the connection's teardown
};

// How a direction moves a bulk transfer, once one shows.
enum class BulkMove {
  Splice,  // through a pipe inside the kernel, holding no user memory
  Copy,    // through a buffer held only while bytes flow: faster than
           // splicing out of a Unix socket into TCP, measured here
};

// How a running direction goes on once the connection is ending.
enum class Finish {
  Forward,  // as usual, until its own end
  Deliver,  // until its source ends by itself (its peer went away, and what
            // it sent before is still queued) or the deadline
  Drain,    // hands on what has arrived, waiting for nothing more to come,
            // until the deadline
  Stop,     // at once
};

// One direction of a proxied connection: moves bytes from `from` to `to`,
// both non-blocking and borrowed (never closed here; `to` is shut down only
// as `sourceEnd` says). It copies through a small buffer on its stack until
// a receive fills it, then moves the bulk as `bulkMove` says; it copies
// where the system refuses to splice. A copy buffer is given back to the
// system once the source has been quiet for a moment. Every wait blocks
// until its socket or its wake-up descriptor is ready: an idle direction
// costs no wake-ups (one, after its last bytes, to give the buffer back).
//
// Run is the body of the direction's thread. FinishAs may be called from
// any thread at any time, before Run too (a Stop then ends Run at once);
// the count and end() are read after Run returned.
class Forwarder {
 public:
  explicit Forwarder(SourceEnd sourceEnd, BulkMove bulkMove = BulkMove::Splice)
      : sourceEnd_(sourceEnd), bulkMove_(bulkMove) {}
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Moves bytes from `from` to `to` until the direction ends; returns why
  // (also kept in end()).
  ForwardEnd Run(int from, int to);

  // Tells the direction how to finish, by `deadline` for Deliver and
  // Drain. A Stop overrides anything; nothing overrides a Stop.
  void FinishAs(Finish how, std::chrono::steady_clock::time_point deadline = {});

  ForwardEnd end() const { return end_.load(); }
  uint64_t bytesMoved() const { return bytesMoved_.load(); }
  // When the direction last took bytes from its source; the epoch before
  // it has.
  std::chrono::steady_clock::time_point lastMove() const {
    return std::chrono::steady_clock::time_point{
        std::chrono::steady_clock::duration(lastMove_.load())};
  }

 private:
  // What one receive gave.
  struct Received {
    enum class Kind { Bytes, End, WouldBlock, Failed, Refused } kind;
    size_t count = 0;
  };

  static Received ReceivedFrom(ssize_t count, bool splicing);
  template <typename Receive, typename Deliver>
  ForwardEnd MoveUntilEnd(Receive receive, Deliver deliver);
  ForwardEnd CopySmallUntilBulk();
  ForwardEnd SpliceUntilEnd();
  ForwardEnd CopyUntilEnd();
  bool SendAllNow(const char* data, size_t length);
  bool DrainPipe(int pipeReadEnd, size_t length);
  ForwardEnd SourceEnded();
  // Waits until `fd` is ready in `direction`; false once the direction is
  // to end instead (told so, out of time, or a failed wait).
  bool Wait(int fd, SocketDirection direction);
  std::chrono::steady_clock::time_point Deadline() const;
  // Told to stop, or told to finish and past the deadline.
  bool OutOfTime() const;

  int from_ = -1;  // set by Run, on the direction's thread
  int to_ = -1;
  const SourceEnd sourceEnd_;
  const BulkMove bulkMove_;
  // Signalled by FinishAs; cleared by the direction once it has looked.
  WakeEvent wake_;
  std::atomic<Finish> finish_{Finish::Forward};
  std::atomic<std::chrono::steady_clock::rep> deadline_{0};
  std::atomic<ForwardEnd> end_{ForwardEnd::Running};
  std::atomic<uint64_t> bytesMoved_{0};
  std::atomic<std::chrono::steady_clock::rep> lastMove_{0};
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PROXY_FORWARDER_H_
