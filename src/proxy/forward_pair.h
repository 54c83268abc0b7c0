#ifndef MUXBRIDGE_PROXY_FORWARD_PAIR_H_
#define MUXBRIDGE_PROXY_FORWARD_PAIR_H_

#include <atomic>
#include <cstdint>

#include "platform/named_thread.h"
#include "platform/semaphore.h"
#include "platform/stop_flag.h"
#include "proxy/forwarder.h"

namespace muxbridge {

// The two directions of one proxied connection, each on its own thread:
// client to daemon socket ("To Device", spliced) and daemon socket to client
// ("To Client", copied: splicing measured slower that way). When the device
// ends its stream, the client is told at once; the rest of the teardown
// follows. Made, used and destroyed by one proxy instance thread, which
// keeps both sockets open for the pair's whole lifetime. Not thread-safe.
class ForwardPair {
 public:
  ForwardPair(int clientSocket, int usbmuxdSocket, Semaphore& wakeup, uint16_t localPort);
  // Stops and joins both threads if the owner has not done so.
  ~ForwardPair();
  ForwardPair(const ForwardPair&) = delete;
  ForwardPair& operator=(const ForwardPair&) = delete;

  // Starts the to-device thread, then the to-client thread. False when
  // either cannot be created: nothing runs then, and `wakeup` is back at
  // the count it had before.
  bool Start();

  // Called after the first direction has ended and its post of `wakeup` was
  // taken. When that direction ended because its destination went away, the
  // other direction reads from that same peer, and the bytes the peer sent
  // before it went are still queued: the other direction is given until it
  // ends by itself, a stop request posts `wakeup` (`stop` is then set) or
  // `milliseconds` pass to deliver them. Returns the number of posts of
  // `wakeup` it took (0 or 1).
  int LetOtherDirectionFinish(Semaphore& wakeup, const StopFlag& stop,
                              uint32_t milliseconds);

  // Asks both directions to end and wakes them at once. The daemon socket is
  // shut down too (it carries nothing more for this connection); the client
  // socket is left alone, it still has to hand over its last bytes.
  void Stop();

  // Joins the to-device thread, then the to-client thread.
  void Join();

 private:
  const uint16_t localPort_;
  // Without a descriptor to spare, the directions notice a stop within one
  // wait round instead of at once.
  StopFlag stop_;
  Forwarder toDevice_;
  Forwarder toClient_;
  NamedThread toDeviceThread_;
  NamedThread toClientThread_;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PROXY_FORWARD_PAIR_H_
