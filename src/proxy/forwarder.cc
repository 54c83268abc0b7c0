#include "proxy/forwarder.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "platform/log.h"
#include "platform/scheduling.h"
#include "usbmux/socket_io.h"

namespace muxbridge {
namespace {

ForwardEnd CopyUntilEnd(Forwarder& forwarder, char* buffer) {
  std::string error;  // gathered by the socket calls, never logged
  while (!forwarder.stopRequested.load()) {
    if (!WaitForSocket(forwarder.fromSocket, SocketDirection::Readable,
                       forwarder.stopRequested, error)) {
      break;
    }
    ssize_t count = recv(forwarder.fromSocket, buffer, kForwardBufferSize, 0);
    if (count > 0) {
      if (!SendAll(forwarder.toSocket, buffer, static_cast<int32_t>(count),
                   forwarder.stopRequested, error)) {
        if (forwarder.stopRequested.load()) break;
        return ForwardEnd::kDestinationFailed;
      }
      continue;
    }
    if (count == 0) return ForwardEnd::kSourceEnded;
    // A readiness report need not mean a receive succeeds at once: wait again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return ForwardEnd::kSourceEnded;
  }
  if (forwarder.stopRequested.load()) return ForwardEnd::kStopped;
  return ForwardEnd::kSourceEnded;  // the wait itself failed
}

}  // namespace

void* ProxyForwardThread(void* userData) {
  auto* forwarder = static_cast<Forwarder*>(userData);
  auto buffer = std::make_unique_for_overwrite<char[]>(kForwardBufferSize);
  forwarder->end.store(CopyUntilEnd(*forwarder, buffer.get()));
  forwarder->wakeup.Post();
  return nullptr;
}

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
  if (toDevice_.end.load() == ForwardEnd::kDestinationFailed) other = &toClient_;
  if (toClient_.end.load() == ForwardEnd::kDestinationFailed) other = &toDevice_;
  if (other == nullptr) return;
  // The other direction's source is closed, so it ends by itself as soon as
  // its destination has taken the rest; only a destination that stops
  // reading keeps it, hence the bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (other->end.load() == ForwardEnd::kRunning && !stop.load() &&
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
