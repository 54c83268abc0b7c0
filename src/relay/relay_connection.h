#ifndef MUXBRIDGE_RELAY_RELAY_CONNECTION_H_
#define MUXBRIDGE_RELAY_RELAY_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/event_loop.h"
#include "platform/unique_fd.h"
#include "relay/forward_stats.h"
#include "relay/relay_observer.h"

namespace muxbridge {

// One client of a relay's forward: its socket, then the tunnel the daemon
// joined to the device port, with bytes moved both ways on the loop. Bytes
// go through the loop's shared copy buffer; a direction keeps a leftover
// of its own only while its receiver takes less than was read, and reads
// no more until it is gone. Owned by the relay; used on the loop thread
// only. It closes both sockets itself when the connection ends (the
// `ended` callback is told once, after which the owner destroys it
// outside the call), or when the owner calls Close.
//
// Ends: the device's end reaches the client at once (its write side shut,
// then its last bytes are awaited for up to 1 s). A client that ends its
// side before the device answered its last bytes (or sent none) still gets
// the answer, until the device ends or 10 s pass; one that had its answer
// ends the connection, what the device already sent still delivered. An
// error on either socket ends it at once. A socket whose bytes wait for
// the other side to take them is not watched at all meanwhile: a hang-up
// there is seen once it is read again.
class RelayConnection {
 public:
  using Ended = std::function<void(uint64_t id, const RelayConnectionReport& report)>;

  // `buffer` of `bufferSize` bytes is the loop's, shared by every
  // connection on it.
  RelayConnection(EventLoop& loop, char* buffer, size_t bufferSize, uint64_t id, UniqueFd client,
                  uint16_t localPort, ForwardStats& stats, Ended ended);
  // Close() without telling `ended`.
  ~RelayConnection();
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  // The tunnel is open: starts moving bytes.
  void Start(UniqueFd device, std::string serial);
  // Closes both sockets now, without telling `ended`; idempotent.
  void Close();
  // Closes both sockets now and tells `ended` (a detach, say).
  void Cut() { End(); }

  uint64_t id() const { return id_; }
  uint16_t localPort() const { return localPort_; }
  const std::string& serial() const { return serial_; }
  bool open() const { return phase_ != Phase::Closed; }

 private:
  enum class Phase { Opening, Piping, Lingering, Closed };
  struct Direction {
    int from = -1;
    int to = -1;
    std::string leftover;
    size_t leftoverSent = 0;
    bool ended = false;  // `from` reached its end
    uint64_t bytes = 0;
  };

  void OnClient(uint32_t events);
  void OnDevice(uint32_t events);
  // Moves what `direction` can take now; false when the connection closed.
  bool Pump(Direction& direction, bool toDevice);
  bool Flush(Direction& direction);
  // A direction reached its end and its leftover is gone.
  void DirectionEnded(bool toDevice);
  // No more from the device: what is left for the client goes, then its
  // write side is shut and its last bytes awaited.
  void Finish();
  void Linger();
  void Discard();
  // Sets the events of both watches from the state.
  void UpdateInterest();
  void SetTimer(std::chrono::milliseconds delay);
  // Closes and tells `ended`.
  void End();

  EventLoop& loop_;
  char* const buffer_;
  const size_t bufferSize_;
  const uint64_t id_;
  UniqueFd client_;
  UniqueFd device_;
  const uint16_t localPort_;
  ForwardStats& stats_;
  Ended ended_;
  std::string serial_;
  Phase phase_ = Phase::Opening;
  Direction up_;    // client to device
  Direction down_;  // device to client
  // The client's last bytes have not been answered (or it sent none).
  bool awaitingAnswer_ = true;
  EventLoop::Id clientWatch_ = 0;
  EventLoop::Id deviceWatch_ = 0;
  uint32_t clientEvents_ = 0;
  uint32_t deviceEvents_ = 0;
  EventLoop::Id timer_ = 0;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_RELAY_RELAY_CONNECTION_H_
