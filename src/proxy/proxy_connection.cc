#include "proxy/proxy_connection.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/log.h"
#include "platform/socket.h"
#include "usbmux/usbmuxd_client.h"

namespace muxbridge {
namespace {

using Clock = std::chrono::steady_clock;

// How long a direction may go on handing over what a peer that went away
// (or ended its side) sent before; how long a client that awaits the
// answer after ending its side may wait for it; how long the client socket
// may linger to hand over its last bytes. All only matter for a peer that
// stops reading.
constexpr auto kFinishTime = std::chrono::milliseconds(1000);
constexpr auto kAnswerTime = std::chrono::milliseconds(10000);
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr auto kLingerRound = std::chrono::milliseconds(5);

// "127.0.0.1:54321", "[::1]:54321"; "" when unknown.
std::string PeerText(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  std::string text;
  uint16_t port = 0;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    text = host;
    port = ntohs(v4.sin_port);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    text.append("[").append(host).append("]");
    port = ntohs(v6.sin6_port);
  }
  return text.append(":").append(std::to_string(port));
}

}  // namespace

ProxyConnection::ProxyConnection(const Setting& setting, UniqueFd client, uint32_t tag)
    : setting_(setting), tag_(tag), accepted_(Clock::now()), client_(std::move(client)) {
  report_.localPort = setting.localPort;
  if (setting_.options.onConnectionEnded) report_.client = PeerText(client_.get());
}

ProxyConnection::~ProxyConnection() {
  Stop();
  Join();
}

bool ProxyConnection::Start() {
  const std::string name =
      "Usbmuxd Proxy Forward " + IntToString(setting_.localPort) + " To Device";
  if (toDeviceThread_.Start(&ProxyConnection::ToDeviceThread, this, name) == 0) return true;
  Fail("Couldn't start forwarding thread");
  Finish();
  return false;
}

void ProxyConnection::Stop() {
  stop_.Set();
  toDevice_.FinishAs(Finish::Stop);
  toClient_.FinishAs(Finish::Stop);
}

void ProxyConnection::Join() { toDeviceThread_.Join(); }

void* ProxyConnection::ToDeviceThread(void* connection) {
  static_cast<ProxyConnection*>(connection)->Serve();
  return nullptr;
}

void* ProxyConnection::ToClientThread(void* connection) {
  auto* self = static_cast<ProxyConnection*>(connection);
  self->toClient_.Run(self->daemon_.get(), self->client_.get());
  self->DirectionEnded(self->toClient_, self->toDevice_);
  return nullptr;
}

void ProxyConnection::Serve() {
  std::string reason;
  if (!Prepare(reason) || !StartForwarding(reason)) {
    Fail(reason);
    Finish();
    return;
  }
  toDevice_.Run(client_.get(), daemon_.get());
  DirectionEnded(toDevice_, toClient_);
  toClientThread_.Join();
  report_.connected = true;
  report_.bytesToDevice = toDevice_.bytesMoved();
  report_.bytesToClient = toClient_.bytesMoved();
  // The tunnel has ended: the daemon connection carries nothing more, and
  // the slot is free before the client socket lingers, which must not hold
  // up the next client.
  daemon_.reset();
  FreeSlot();
  Linger();
  Finish();
}

bool ProxyConnection::Prepare(std::string& reason) {
  // Before the daemon opens a tunnel that would then be dropped.
  if (!SocketSetNonBlocking(client_.get())) {
    reason = "Failed to make socket non-blocking";
    return false;
  }
  TunnelRequest request;
  request.daemon = setting_.options.daemon;
  request.selector = setting_.selector;
  request.selection = setting_.options.selection;
  request.productIds = setting_.options.productIds;
  request.askWhenUnlisted = setting_.options.askWhenUnlisted;
  request.answerTime = setting_.options.answerTime;
  request.devicePort = setting_.devicePort;
  request.tag = tag_;
  Tunnel tunnel;
  Error error;
  const bool opened = OpenTunnel(setting_.devices, request, stop_, tunnel, error);
  report_.serial = tunnel.serial;
  report_.deviceId = tunnel.deviceId;
  if (!opened) {
    reason = error.what();
    return false;
  }
  daemon_ = std::move(tunnel.socket);
  return true;
}

bool ProxyConnection::StartForwarding(std::string& reason) {
  LogLine(kProxyLogPrefix, "Connected to device\n");
  const std::string name =
      "Usbmuxd Proxy Forward " + IntToString(setting_.localPort) + " To Client";
  if (toClientThread_.Start(&ProxyConnection::ToClientThread, this, name,
                            kForwardingThreadStackSize) == 0) {
    return true;
  }
  reason = "Couldn't start forwarding thread";
  return false;
}

// The first direction to end tells the other how to finish. What is left
// then is a hand-over of what has already come (bounded), which must not
// hold up the next client: the slot is freed at once, unless the client
// still awaits its answer.
void ProxyConnection::DirectionEnded(Forwarder& ended, Forwarder& other) {
  if (directionsEnded_.fetch_add(1) != 0) return;
  const auto now = Clock::now();
  bool served = true;
  switch (ended.end()) {
    case ForwardEnd::SourceEnded:
      if (&ended == &toClient_) {
        other.FinishAs(Finish::Stop);  // the device ended: so does the connection
      } else if (setting_.options.clientEnd == ClientEnd::AwaitsAnswer &&
                 (toDevice_.bytesMoved() == 0 || toDevice_.lastMove() > toClient_.lastMove())) {
        // The device has not answered the client's last bytes yet, or the
        // client sent none (it only reads, as a download does). A client
        // that had its answer before it ended is done: a tunnel kept for
        // it would only hold threads and descriptors.
        other.FinishAs(Finish::Deliver, now + kAnswerTime);
        served = false;
      } else {
        // The client ended its side: it still gets what the device had
        // already sent, but nothing more is waited for.
        other.FinishAs(Finish::Drain, now + kFinishTime);
      }
      break;
    case ForwardEnd::DestinationFailed:
      // The other direction reads from the peer that went away: what it
      // sent before it went is still queued.
      other.FinishAs(Finish::Deliver, now + kFinishTime);
      break;
    case ForwardEnd::Running:
    case ForwardEnd::Stopped:
      other.FinishAs(Finish::Stop);
      break;
  }
  if (served) FreeSlot();
}

void ProxyConnection::FreeSlot() {
  if (holdsSlot_.exchange(false)) setting_.changed.Signal();
}

// Closing a TCP socket that still has unread input sends a reset, which
// throws away whatever of our output the client has not acknowledged yet.
// So the client is told the end with a FIN, and its input is read and
// dropped until it has acknowledged everything, closes, a stop is requested
// or the linger time runs out.
void ProxyConnection::Linger() {
  const int fd = client_.get();
  // The to-client direction may have shut the writing side down already,
  // when the device ended its stream.
  if (stop_.IsSet() || (shutdown(fd, SHUT_WR) != 0 && errno != ENOTCONN)) return;
  const auto deadline = Clock::now() + kLingerTime;
  char scratch[4096];
  for (;;) {
    int unacknowledged = 0;
    if (ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) return;
    if (stop_.IsSet() || Clock::now() >= deadline) return;
    // Acknowledgements are no event poll reports: look again each round.
    const auto round = std::min(deadline, Clock::now() + kLingerRound);
    const PollResult result =
        PollUntil(fd, SocketDirection::Readable, stop_.wakeFd(), round, WaitKind::Linger);
    if (result == PollResult::Failed) return;
    if (result != PollResult::Ready) continue;
    const ssize_t count = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (count == 0) return;
    if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
  }
}

void ProxyConnection::Fail(const std::string& reason) {
  LogLine(kProxyLogPrefix, "Failed to connect to device: %s\n", reason.c_str());
  report_.failure = reason;
}

void ProxyConnection::Finish() {
  daemon_.reset();
  client_.reset();
  report_.duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - accepted_);
  if (setting_.options.onConnectionEnded) setting_.options.onConnectionEnded(report_);
  holdsSlot_.store(false);
  finished_.store(true);
  setting_.changed.Signal();
}

}  // namespace muxbridge
