/*
 * Relays one accepted client socket to a device tunnel on the event loop, copying bytes through a
 * buffer shared with other connections. Start wires up_ (client to device) and down_ (device to
 * client) and watches both sockets. OnClient and OnDevice flush a pending leftover before reading
 * more, and UpdateInterest then sets each watch from the state. When the device side ends, Finish
 * drops the device and enters Lingering: the client's pending bytes are sent, its write side is
 * shut and its input drained until it closes or the timer fires. End closes everything and reports
 * through the ended callback.
 */
#include "relay/relay_connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "platform/socket_io.h"

namespace muxbridge {
namespace {

using std::chrono::milliseconds;

// Wait for the device after the client ends its side while its last bytes are unanswered; when it
// fires in Piping, the timer calls Finish.
constexpr milliseconds kAnswerTime{10000};
// Started by Finish; when it fires outside Piping, the connection ends even if the client never
// closed.
constexpr milliseconds kLingerTime{1000};
// Receives per readiness event: enough for a burst, few enough that one
// busy connection does not hold up the others.
constexpr int kReadsPerEvent = 4;
// EPOLLRDHUP wakes the watch on a peer's half-close, so the next recv returns 0 and marks the
// direction ended.
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;

}  // namespace

RelayConnection::RelayConnection(EventLoop& loop, char* buffer, size_t bufferSize, uint64_t id,
                                 UniqueFd client, uint16_t localPort, ForwardStats& stats,
                                 Ended ended)
    : loop_(loop),
      buffer_(buffer),
      bufferSize_(bufferSize),
      id_(id),
      client_(std::move(client)),
      localPort_(localPort),
      stats_(stats),
      ended_(std::move(ended)),
      started_(std::chrono::steady_clock::now()) {
  // Counted from construction, before Start; Close takes it back exactly once because it returns
  // early when already Closed.
  ++stats_.clientsNow;
}

RelayConnection::~RelayConnection() { Close(); }

void RelayConnection::Start(UniqueFd device, std::string serial) {
  device_ = std::move(device);
  serial_ = std::move(serial);
  phase_ = Phase::Piping;
  ++stats_.connections;
  up_.from = down_.to = client_.get();
  up_.to = down_.from = device_.get();
  // Watches start with no events; UpdateInterest sets them only after both exist and both
  // directions are wired.
  clientWatch_ = loop_.Watch(client_.get(), 0, [this](uint32_t events) { OnClient(events); });
  deviceWatch_ = loop_.Watch(device_.get(), 0, [this](uint32_t events) { OnDevice(events); });
  // A zero id means a watch could not be made, so the connection ends rather than run with one
  // socket unwatched.
  if (clientWatch_ == 0 || deviceWatch_ == 0) {
    End();
    return;
  }
  UpdateInterest();
}

void RelayConnection::Close() {
  // Both the destructor and End reach here, and clientsNow must drop only once.
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  loop_.Unwatch(clientWatch_);
  loop_.Unwatch(deviceWatch_);
  loop_.Cancel(timer_);
  client_.reset();
  device_.reset();
  // Leftovers go with the connection.
  std::string().swap(up_.leftover);
  std::string().swap(down_.leftover);
  --stats_.clientsNow;
}

void RelayConnection::End() {
  // Keeps the ended callback to a single call.
  if (phase_ == Phase::Closed) return;
  Close();
  RelayConnectionReport report;
  report.localPort = localPort_;
  report.serial = serial_;
  report.bytesToDevice = up_.bytes;
  report.bytesToClient = down_.bytes;
  report.duration =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started_);
  ended_(id_, report);
}

void RelayConnection::OnClient(uint32_t events) {
  if (events & EPOLLERR) {
    End();  // reset: nothing more goes either way
    return;
  }
  // Only down_ is live here: EPOLLOUT lets pending device bytes reach the client, and any other
  // event is client input or a close.
  if (phase_ == Phase::Lingering) {
    if (events & (EPOLLOUT)) {
      if (!Flush(down_)) return;
      if (down_.leftover.empty()) Linger();
      return;
    }
    Discard();
    return;
  }
  // Leftovers go first; false means End already ran and the connection is closed.
  if ((events & EPOLLOUT) && !Flush(down_)) return;
  // A direction with a leftover is not read, since the shared buffer cannot be refilled until the
  // leftover is gone.
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && !up_.ended &&
      up_.leftover.empty() && !Pump(up_, true)) {
    return;
  }
  UpdateInterest();
}

void RelayConnection::OnDevice(uint32_t events) {
  if (events & EPOLLERR) {
    End();
    return;
  }
  if ((events & EPOLLOUT) && !Flush(up_)) return;
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && !down_.ended &&
      down_.leftover.empty() && !Pump(down_, false)) {
    return;
  }
  // DirectionEnded may have moved the phase on through Finish or End.
  if (phase_ != Phase::Closed) UpdateInterest();
}

bool RelayConnection::Pump(Direction& direction, bool toDevice) {
  // Reads per event are capped so one busy socket does not hold up other connections on the loop.
  for (int round = 0; round < kReadsPerEvent; ++round) {
    const ssize_t received = recv(direction.from, buffer_, bufferSize_, MSG_DONTWAIT);
    if (received < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      End();  // reset by the peer, say
      return false;
    }
    if (received == 0) {
      direction.ended = true;
      DirectionEnded(toDevice);
      // False only when DirectionEnded closed the connection; after Finish the phase is Lingering
      // and this returns true.
      return phase_ != Phase::Closed;
    }
    const ssize_t sent = SendWithoutWaiting(direction.to, buffer_, static_cast<size_t>(received));
    if (sent < 0) {
      End();  // the receiver is gone
      return false;
    }
    direction.bytes += static_cast<uint64_t>(received);
    (toDevice ? stats_.bytesToDevice : stats_.bytesToClient) += static_cast<uint64_t>(received);
    // Bytes from the client mark its request as unanswered and bytes from the device clear that;
    // DirectionEnded reads it when the client half-closes.
    awaitingAnswer_ = toDevice;
    // The unsent tail is copied out of the shared buffer before another connection reuses it: 4096
    // received with 1000 sent leaves a 3096-byte leftover.
    if (sent < received) {
      direction.leftover.assign(buffer_ + sent, static_cast<size_t>(received - sent));
      direction.leftoverSent = 0;
      return true;
    }
    // A read shorter than the buffer stops the loop; a full buffer tries another round.
    if (static_cast<size_t>(received) < bufferSize_) return true;
  }
  return true;
}

bool RelayConnection::Flush(Direction& direction) {
  if (direction.leftover.empty()) return true;
  const size_t left = direction.leftover.size() - direction.leftoverSent;
  const ssize_t sent =
      SendWithoutWaiting(direction.to, direction.leftover.data() + direction.leftoverSent, left);
  if (sent < 0) {
    End();
    return false;
  }
  direction.leftoverSent += static_cast<size_t>(sent);
  if (direction.leftoverSent < direction.leftover.size()) return true;
  std::string().swap(direction.leftover);  // its memory too
  direction.leftoverSent = 0;
  // An end seen while bytes were pending had DirectionEnded deferred; it runs now that the
  // leftover is gone.
  if (direction.ended) {
    DirectionEnded(&direction == &up_);
    return phase_ != Phase::Closed;
  }
  return true;
}

void RelayConnection::DirectionEnded(bool toDevice) {
  Direction& direction = toDevice ? up_ : down_;
  if (!direction.leftover.empty()) return;  // once it is gone
  if (!toDevice) {
    Finish();
    return;
  }
  // The client ended its side; the daemon cannot pass a half-close on.
  if (!awaitingAnswer_) {
    Finish();
    return;
  }
  SetTimer(kAnswerTime);
}

void RelayConnection::Finish() {
  // Only from Piping, so a second end or a late timer does not restart the linger.
  if (phase_ != Phase::Piping) return;
  phase_ = Phase::Lingering;
  loop_.Unwatch(deviceWatch_);
  deviceWatch_ = 0;
  device_.reset();
  up_.to = down_.from = -1;
  SetTimer(kLingerTime);
  if (down_.leftover.empty()) {
    Linger();
  } else {
    // Only EPOLLOUT while the leftover drains; OnClient calls Linger once it is empty.
    clientEvents_ = EPOLLOUT;
    loop_.Change(clientWatch_, clientEvents_);
  }
}

void RelayConnection::Linger() {
  // The client sees the end of input while its own bytes can still be read, so its close is
  // observed.
  shutdown(client_.get(), SHUT_WR);
  clientEvents_ = kReadEvents;
  loop_.Change(clientWatch_, clientEvents_);
}

void RelayConnection::Discard() {
  for (;;) {
    const ssize_t received = recv(client_.get(), buffer_, bufferSize_, MSG_DONTWAIT);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (received <= 0) {
      End();
      return;
    }
  }
}

void RelayConnection::UpdateInterest() {
  // In Lingering the client watch is set by Finish and Linger instead.
  if (phase_ != Phase::Piping) return;
  uint32_t client = 0;
  uint32_t device = 0;
  if (!up_.ended && up_.leftover.empty()) client |= kReadEvents;
  if (!down_.leftover.empty()) client |= EPOLLOUT;
  if (!down_.ended && down_.leftover.empty()) device |= kReadEvents;
  if (!up_.leftover.empty()) device |= EPOLLOUT;
  // The stored mask changes only when Change succeeds, so a failed change is tried again on the
  // next call.
  if (client != clientEvents_ && loop_.Change(clientWatch_, client)) clientEvents_ = client;
  if (device != deviceEvents_ && loop_.Change(deviceWatch_, device)) deviceEvents_ = device;
}

void RelayConnection::SetTimer(milliseconds delay) {
  // A new delay replaces any running answer or linger timer.
  loop_.Cancel(timer_);
  timer_ = loop_.After(delay, [this] {
    timer_ = 0;
    if (phase_ == Phase::Piping) {
      Finish();
    } else {
      End();
    }
  });
}

}  // namespace muxbridge
