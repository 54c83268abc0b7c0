#include "proxy/forwarder.h"

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/socket_io.h"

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
        return ForwardEnd::DestinationFailed;
      }
      continue;
    }
    if (count == 0) return ForwardEnd::SourceEnded;
    // A readiness report need not mean a receive succeeds at once: wait again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return ForwardEnd::SourceEnded;
  }
  if (forwarder.stopRequested.load()) return ForwardEnd::Stopped;
  return ForwardEnd::SourceEnded;  // the wait itself failed
}

}  // namespace

void* ProxyForwardThread(void* userData) {
  auto* forwarder = static_cast<Forwarder*>(userData);
  auto buffer = std::make_unique_for_overwrite<char[]>(kForwardBufferSize);
  forwarder->end.store(CopyUntilEnd(*forwarder, buffer.get()));
  forwarder->wakeup.Post();
  return nullptr;
}

}  // namespace muxbridge
