#include "proxy/forward_pair.h"

#include <sys/socket.h>

#include <string>

#include "platform/log.h"

namespace muxbridge {

ForwardPair::ForwardPair(int clientSocket, int usbmuxdSocket, Semaphore& wakeup,
                         uint16_t localPort)
    : localPort_(localPort),
      toDevice_(clientSocket, usbmuxdSocket, wakeup, stop_, ForwardMethod::Splice,
                SourceEnd::Report),
      toClient_(usbmuxdSocket, clientSocket, wakeup, stop_, ForwardMethod::Copy,
                SourceEnd::PassOn) {}

ForwardPair::~ForwardPair() {
  Stop();
  Join();
}

bool ForwardPair::Start() {
  const std::string prefix = "Usbmuxd Proxy Forward " + IntToString(localPort_);
  if (toDeviceThread_.Start(&ProxyForwardThread, &toDevice_, prefix + " To Device") != 0) {
    return false;
  }
  if (toClientThread_.Start(&ProxyForwardThread, &toClient_, prefix + " To Client") != 0) {
    Stop();
    Join();
    toDevice_.wakeup.Wait();  // the post of the direction that ran
    return false;
  }
  return true;
}

int ForwardPair::LetOtherDirectionFinish(Semaphore& wakeup, const StopFlag& stop,
                                         uint32_t milliseconds) {
  Forwarder* other = nullptr;
  if (toDevice_.end.load() == ForwardEnd::DestinationFailed) other = &toClient_;
  if (toClient_.end.load() == ForwardEnd::DestinationFailed) other = &toDevice_;
  if (other == nullptr || stop.IsSet()) return 0;
  // The other direction's source is closed, so it ends by itself as soon as
  // its destination has taken the rest; only a destination that stops
  // reading keeps it, hence the bound. Its end, or a stop, posts `wakeup`.
  return wakeup.TimedWait(milliseconds) ? 1 : 0;
}

void ForwardPair::Stop() {
  stop_.Set();
  shutdown(toClient_.fromSocket, SHUT_RDWR);
}

void ForwardPair::Join() {
  toDeviceThread_.Join();
  toClientThread_.Join();
}

}  // namespace muxbridge
