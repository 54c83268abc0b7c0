#ifndef MUXBRIDGE_PROXY_FORWARD_PAIR_H_
#define MUXBRIDGE_PROXY_FORWARD_PAIR_H_

#include <atomic>
#include <cstdint>

#include "platform/named_thread.h"
#include "platform/semaphore.h"
#include "proxy/forwarder.h"

namespace muxbridge {

// The two directions of one proxied connection, each on its own thread:
// client to daemon socket ("To Device") and daemon socket to client ("To
// Client"). Made, used and destroyed by one proxy instance thread, which
// keeps both sockets open for the pair's whole lifetime. Not thread-safe.
class ForwardPair {
 public:
  ForwardPair(int clientSocket, int usbmuxdSocket, Semaphore& wakeup, uint16_t localPort);
  // Stops and joins both threads if the owner has not done so.
  ~ForwardPair();
  ForwardPair(const ForwardPair&) = delete;
  ForwardPair& operator=(const ForwardPair&) = delete;

  // Starts the to-device thread, then the to-client thread.
  void Start();

  // Called after the first direction has ended. When that direction ended
  // because its destination went away, the other direction reads from that
  // same peer, and the bytes the peer sent before it went are still queued:
  // the other direction is given until it ends by itself, `stop` is set or
  // `milliseconds` pass to deliver them. Returns at once otherwise.
  void LetOtherDirectionFinish(const std::atomic<bool>& stop, uint32_t milliseconds);

  // Asks both directions to end and shuts the daemon socket down, which
  // wakes a direction waiting on it at once; one waiting on the client socket
  // notices within one socket wait round.
  void Stop();

  // Joins the to-device thread, then the to-client thread.
  void Join();

 private:
  const uint16_t localPort_;
  Forwarder toDevice_;
  Forwarder toClient_;
  NamedThread toDeviceThread_;
  NamedThread toClientThread_;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PROXY_FORWARD_PAIR_H_
