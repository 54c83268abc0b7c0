#include "proxy/forward_pair.h"

#include <sys/socket.h>

#include <chrono>
#include <string>

#include "platform/log.h"
#include "platform/scheduling.h"

namespace muxbridge {

ForwardPair::ForwardPair(int clientSocket, int usbmuxdSocket, Semaphore& wakeup,
                         uint16_t localPort)
    : localPort_(localPort),
      toDevice_(clientSocket, usbmuxdSocket, wakeup),
      toClient_(usbmuxdSocket, clientSocket, wakeup) {}

ForwardPair::~ForwardPair() {
  Stop();
  Join();
}

void ForwardPair::Start() {
  const std::string prefix = "Usbmuxd Proxy Forward " + IntToString(localPort_);
  toDeviceThread_.Start(&ProxyForwardThread, &toDevice_, prefix + " To Device");
  toClientThread_.Start(&ProxyForwardThread, &toClient_, prefix + " To Client");
}

void ForwardPair::LetOtherDirectionFinish(const std::atomic<bool>& stop, uint32_t milliseconds) {
  Forwarder* other = nullptr;
  if (toDevice_.end.load() == ForwardEnd::DestinationFailed) other = &toClient_;
  if (toClient_.end.load() == ForwardEnd::DestinationFailed) other = &toDevice_;
  if (other == nullptr) return;
  // The other direction's source is closed, so it ends by itself as soon as
  // its destination has taken the rest; only a destination that stops
  // reading keeps it, hence the bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (other->end.load() == ForwardEnd::Running && !stop.load() &&
         std::chrono::steady_clock::now() < deadline) {
    SleepMilliseconds(1);
  }
}

void ForwardPair::Stop() {
  toDevice_.stopRequested.store(true);
  toClient_.stopRequested.store(true);
  // The daemon side carries nothing more for this connection: shutting it
  // down wakes a direction waiting on it now instead of after its wait round.
  // The client socket is left alone, it still has to hand over its last bytes.
  shutdown(toClient_.fromSocket, SHUT_RDWR);
}

void ForwardPair::Join() {
  toDeviceThread_.Join();
  toClientThread_.Join();
}

}  // namespace muxbridge
