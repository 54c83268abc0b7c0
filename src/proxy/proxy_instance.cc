#include "proxy/proxy_instance.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "platform/log.h"
#include "platform/scheduling.h"
#include "platform/socket.h"
#include "platform/socket_io.h"
#include "proxy/forward_pair.h"
#include "usbmux/usbmux_protocol.h"

namespace muxbridge {
namespace {

// How long the surviving direction may go on delivering what a vanished
// peer sent, and how long a client socket may linger to hand over its last
// bytes; both only matter for a client that stops reading.
constexpr uint32_t kFinishMilliseconds = 1000;
constexpr int kLingerMilliseconds = 1000;
constexpr int kLingerRoundMilliseconds = 5;

// Send buffer of a proxied connection's daemon socket. The default one holds
// the client's bytes back on a fast link (a quarter to a third less upload
// measured here); a larger one only queues more behind a slow device. The
// system caps it at twice net.core.wmem_max (about 416 KiB on a stock
// kernel, where the gain is smaller).
constexpr int kDaemonSendBuffer = 1024 * 1024;

// Chooses the device, opens a daemon connection and has it "Connect"ed to
// the device port. False with `reason` set (empty when a stop ended it).
bool PrepareConnection(ProxyInstance& proxy, uint32_t tag, std::string& reason) {
  std::optional<int32_t> deviceId = proxy.devices.LookUpDeviceId(proxy.deviceSelector);
  if (!deviceId) {
    reason = "Couldn't find device id";
    return false;
  }
  proxy.deviceId = *deviceId;
  proxy.usbmuxdSocket = ConnectToUsbmuxd(proxy.stopRequested);
  if (!proxy.usbmuxdSocket.valid()) {
    // A stop that ended the wait for a hung daemon is no failure to report.
    if (!proxy.stopRequested.IsSet()) reason = "Couldn't connect to usbmuxd";
    return false;
  }
  if (!SocketSetNonBlocking(proxy.clientSocket.get()) ||
      !SocketSetNonBlocking(proxy.usbmuxdSocket.get())) {
    reason = "Failed to make socket non-blocking";
    return false;
  }
  // Best effort: a failure only costs speed.
  SocketSetSendBufferSize(proxy.usbmuxdSocket.get(), kDaemonSendBuffer);
  if (!SendRequest(proxy.usbmuxdSocket.get(), MakeConnectRequest(proxy.deviceId, proxy.devicePort),
                   tag, proxy.stopRequested, reason)) {
    return false;
  }
  return ReadResult(proxy.usbmuxdSocket.get(), tag, proxy.stopRequested, reason);
}

// Runs the two forwarding threads until the connection ends or a stop is
// requested. Leaves `wakeup` at the count it had before: each forwarding
// thread posts once, and so does a stop request. False, with `reason` set,
// when the threads cannot be started (the system is out of threads or
// memory): that connection fails after all, the proxy goes on.
bool ForwardConnection(ProxyInstance& proxy, std::string& reason) {
  LogLine(kProxyLogPrefix, "Connected to device\n");
  ForwardPair pair(proxy.clientSocket.get(), proxy.usbmuxdSocket.get(), proxy.wakeup,
                   proxy.localPort);
  if (!pair.Start()) {
    reason = "Couldn't start forwarding thread";
    return false;
  }
  proxy.wakeup.Wait();
  int posts = 1;
  posts += pair.LetOtherDirectionFinish(proxy.wakeup, proxy.stopRequested, kFinishMilliseconds);
  pair.Stop();
  pair.Join();
  // Each direction posted once by now; a stop request posts once more (after
  // setting its flag, so the flag tells whether that post is to come).
  const int expected = proxy.stopRequested.IsSet() ? 3 : 2;
  for (; posts < expected; ++posts) proxy.wakeup.Wait();
  return true;
}

// Closing a TCP socket that still has unread input sends a reset, which
// throws away whatever of our output the client has not acknowledged yet.
// So the client is told the end with a FIN, and its input is read and
// dropped until it has acknowledged everything, closes, a stop is requested
// or the linger time runs out.
void LingerAndCloseClient(UniqueFd& client, const StopFlag& stop) {
  if (!client.valid()) return;
  const int fd = client.get();
  // The to-client direction may have shut the writing side down already,
  // when the device ended its stream.
  if (!stop.IsSet() && (shutdown(fd, SHUT_WR) == 0 || errno == ENOTCONN)) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMilliseconds);
    char scratch[4096];
    for (;;) {
      int unacknowledged = 0;
      if (ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || stop.IsSet()) break;
      pollfd entry{fd, POLLIN, 0};
      int ready = poll(&entry, 1, std::min<int>(static_cast<int>(left.count()),
                                                kLingerRoundMilliseconds));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      ssize_t count = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (count == 0) break;
      if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    }
  }
  client.reset();
}

// A failed accept leaves the listening socket readable when the failure is
// lasting (out of descriptors, say): pause one wait round instead of spinning.
void PauseAfterAcceptFailure(int acceptErrno) {
  if (acceptErrno == EAGAIN || acceptErrno == EWOULDBLOCK || acceptErrno == ECONNABORTED) return;
  SleepMilliseconds(kSocketWaitRoundMilliseconds);
}

}  // namespace

void* ProxyInstanceThread(void* userData) {
  ProxyInstance& proxy = *static_cast<ProxyInstance*>(userData);
  uint32_t connectionCounter = 1;
  while (!proxy.stopRequested.IsSet()) {
    bool forwarded = false;
    std::string waitError;  // dropped: a failed wait just ends the pass
    if (WaitForSocket(proxy.listenSocket.get(), SocketDirection::Readable, proxy.stopRequested,
                      waitError)) {
      proxy.clientSocket = SocketAccept(proxy.listenSocket.get());
      if (!proxy.clientSocket.valid()) {
        PauseAfterAcceptFailure(errno);
      } else {
        std::string reason;
        forwarded = PrepareConnection(proxy, connectionCounter, reason) &&
                    ForwardConnection(proxy, reason);
        if (!forwarded) {
          LogLine(kProxyLogPrefix, "Failed to connect to device: %s\n", reason.c_str());
        }
      }
    }
    if (forwarded) {
      LingerAndCloseClient(proxy.clientSocket, proxy.stopRequested);
    } else {
      proxy.clientSocket.reset();
    }
    proxy.usbmuxdSocket.reset();
    ++connectionCounter;
  }
  proxy.listenSocket.reset();
  return nullptr;
}

}  // namespace muxbridge
