// A stand-in for the usbmuxd daemon, for tests, benchmarks, demos and any
// client of the daemon on a machine without a device. It serves the daemon's
// protocol on a Unix socket, and on TCP sockets if asked (as a remote host's
// daemon is reached), the way the real daemon answers it (ReplyPolicy),
// sends "Attached" and "Detached" events to listening clients as devices come
// and go, and runs simulated device services behind "Connect". The last
// kDefaultRecordingLimit received packets, finished service connections and
// accept times are recorded.
//
// Thread safety: every method may be called from any thread, except that
// the destructor must not race with other calls. AttachDevice, DetachDevice
// and SendRawToListeners wait for a listening client only while it reads:
// one that leaves an event untaken for kListenerPatienceMilliseconds is
// closed.
//
// Threads: one accept thread while serving, plus one thread per client
// connection (at most kDefaultConnectionLimit of them unless set); Stop()
// joins all of them. The observer runs on them.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_USBMUXD_SIMULATOR_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_USBMUXD_SIMULATOR_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "muxbridge/usbmuxd.h"
#include "platform/change_signal.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "simulator/connection_set.h"
#include "simulator/recording.h"
#include "simulator/reply_policy.h"
#include "simulator/service_runner.h"
#include "simulator/socket_server.h"
#include "usbmux/usbmux_packet.h"

namespace muxbridge::sim {

inline constexpr char kDefaultSocketPath[] = MUXBRIDGE_USBMUXD_SOCKET_PATH;
// Like the real daemon, a request whose `length` exceeds kMaxRequestLength
// (usbmuxd_server_codec.h), or is below the header size, makes the
// simulator close that connection.

// How long a listening client may leave its events untaken (its socket
// full) before it is closed, so that it cannot hold up the others.
inline constexpr int kListenerPatienceMilliseconds = 1000;

// One packet the simulator received from a client, as it arrived.
struct RecordedPacket {
  uint64_t connection = 0;  // 1-based number of the accepted connection
  UsbmuxdPacket header;     // the four header fields, decoded
  Bytes body;               // `length` - 16 bytes, no NUL added
  std::string messageType;  // "MessageType" of a property-list body, "" if none
};

class UsbmuxdSimulator {
 public:
  // `socketPath` empty: no Unix socket (serve TCP only, see StartTcp).
  explicit UsbmuxdSimulator(std::string socketPath = kDefaultSocketPath);
  // Stop().
  ~UsbmuxdSimulator();
  UsbmuxdSimulator(const UsbmuxdSimulator&) = delete;
  UsbmuxdSimulator& operator=(const UsbmuxdSimulator&) = delete;

  // ---- Lifecycle ----

  // Binds the socket path and starts serving. Refuses a path on which
  // something answers already ("a daemon is already serving PATH" in
  // `error`); replaces only a stale socket file. True without doing anything
  // when already serving, or when there is no socket path. Devices, services
  // and pair records survive Stop()/Start(), like devices staying plugged in
  // while a daemon is down.
  bool Start(std::string* error = nullptr);
  // Serves the same protocol on a TCP socket too, at `host` (an IPv4 or
  // IPv6 address text: "127.0.0.1", "::1") and `port` (0: one the system
  // picks, see tcpPort()); connections over TCP behave like Unix ones. May
  // be called more than once, before or after Start(). False with the
  // reason in `error`. Stop() closes it; call again to serve it again.
  bool StartTcp(const std::string& host, uint16_t port, std::string* error = nullptr);
  // The port of the first TCP socket served; 0 when none.
  uint16_t tcpPort() const { return server_.tcpPort(); }
  // "HOST:PORT" ("[HOST]:PORT" for IPv6) of each TCP socket served.
  std::vector<std::string> TcpAddresses() const { return server_.TcpAddresses(); }
  // Closes every listening socket, Unix and TCP (removing the file only if
  // it is still the one it created), and every client connection, and joins
  // every thread. Idempotent.
  void Stop();
  // Empty when it serves no Unix socket.
  const std::string& socketPath() const { return server_.path(); }

  // Called with one line (no line end) for each accepted or refused
  // connection, each request answered and each finished service connection;
  // control characters in it are escaped (EscapedText). Runs on
  // the simulator's threads; must not call back into the simulator.
  void SetObserver(std::function<void(const std::string& line)> observer) EXCLUDES(observerLock_);

  // The daemon's state and answers: services, BUID and fault switches.
  ReplyPolicy& policy() { return policy_; }

  // ---- Devices ----

  // Adds a device connection, USB or network, under the next free number
  // (1, 2, ...), tells every listening client and returns the number. The
  // same serial may be attached both ways at once: two numbers, both
  // reaching the same services. 0 (nothing added) when CheckDeviceToAttach
  // refuses it, or a network address is given that ParseNetworkAddress does
  // not read; the reason in `error` (quoting the text as given: escape it
  // before printing, safe_text.h's EscapedText).
  int32_t AttachDevice(const DeviceToAttach& device, std::string* error = nullptr)
      EXCLUDES(broadcastLock_, lock_);
  // A USB device; the same as AttachDevice(DeviceToAttach{serial, productId}).
  int32_t AttachDevice(const std::string& serial, int32_t productId = kDefaultProductId)
      EXCLUDES(broadcastLock_, lock_) {
    return AttachDevice(DeviceToAttach{serial, productId});
  }
  // A USB device under a chosen number; false (nothing changes) when it is
  // taken or CheckDeviceToAttach refuses it.
  bool AttachDeviceAs(int32_t deviceId, const std::string& serial,
                      int32_t productId = kDefaultProductId) EXCLUDES(broadcastLock_, lock_);
  // Removes the device, tells every listening client and ends every tunnel
  // (Connect-ed connection) to it, as an unplug does; false when unknown.
  bool DetachDevice(int32_t deviceId) EXCLUDES(broadcastLock_, lock_);
  std::vector<SimulatedDevice> Devices() const { return policy_.Devices(); }
  // What a daemon restart looks like to clients: every client connection
  // (tunnels included) is dropped and the devices are numbered afresh
  // from 1. Keeps serving.
  void Restart() EXCLUDES(broadcastLock_, lock_);
  // Writes `bytes` unchanged to every listening client, in the order of the
  // events (never inside one): for tests that send a broken event.
  void SendRawToListeners(const Bytes& bytes) EXCLUDES(broadcastLock_, lock_);

  // ---- Observation ----

  // Waits until the `index`-th (0-based, in order of finishing, among the
  // records kept) service connection on device port `port` has finished
  // and copies its record.
  bool WaitForServiceRecord(uint16_t port, size_t index, ServiceRecord& out,
                            std::chrono::milliseconds deadline = kDefaultWait);
  // When each of the last connections was accepted, in order, over every
  // Start().
  std::vector<std::chrono::steady_clock::time_point> AcceptTimes() const {
    return acceptTimes_.Items();
  }
  std::vector<RecordedPacket> ReceivedPackets() const { return packets_.Items(); }
  // How many of the packets kept are of `messageType`.
  size_t ReceivedCount(const std::string& messageType) const;
  // Connections accepted and not yet closed.
  size_t OpenConnectionCount() { return server_.connections().OpenCount(); }
  // At most `limit` client connections at once (kDefaultConnectionLimit
  // unless set): one more is closed at once, with an observer line.
  void SetConnectionLimit(size_t limit) { server_.SetConnectionLimit(limit); }
  // Waits until at least `count` connections are in listen mode.
  bool WaitForListeners(size_t count, std::chrono::milliseconds deadline = kDefaultWait)
      EXCLUDES(lock_);

 private:
  struct Listener {
    std::shared_ptr<Connection> connection;
    WireFormat format = WireFormat::Plist;
  };
  struct OpenTunnel {
    std::shared_ptr<Connection> connection;
    int32_t deviceId = 0;
  };

  void Serve(const std::shared_ptr<Connection>& connection) EXCLUDES(broadcastLock_, lock_);
  // The next request; false at end of stream, on an error or when its
  // length is out of bounds.
  bool ReceiveRequest(const Connection& connection, UsbmuxdPacket& header, Bytes& body);
  // The connection has ended: it no longer listens, and its service run
  // (if any) is recorded.
  void Forget(const Connection& connection, std::optional<ServiceRecord>& record) EXCLUDES(lock_);
  // False when the connection must end after this request.
  bool CarryOut(const std::shared_ptr<Connection>& connection, const Reply& reply,
                std::optional<ServiceRecord>& record) EXCLUDES(broadcastLock_, lock_);
  // Sends the reply and the devices present, and makes the connection a listener.
  void Listen(const std::shared_ptr<Connection>& connection, const Reply& reply)
      EXCLUDES(broadcastLock_, lock_);
  // Runs the service the reply names until it ends, recording it in
  // `record`. True (the client told so, the connection kept) when a relay's
  // server cannot be reached.
  bool Tunnel(const std::shared_ptr<Connection>& connection, const Reply& reply,
              std::optional<ServiceRecord>& record) EXCLUDES(broadcastLock_, lock_);
  // Registers a tunnel to `deviceId`; false when the device is gone by now.
  bool BeginTunnel(const std::shared_ptr<Connection>& connection, int32_t deviceId)
      EXCLUDES(broadcastLock_, lock_);
  void EndTunnel(const Connection& connection) EXCLUDES(lock_);
  // Shuts down every tunnel to `deviceId`.
  void CutTunnels(int32_t deviceId) REQUIRES(broadcastLock_) EXCLUDES(lock_);
  void Broadcast(const Bytes& plistEvent, const Bytes& binaryEvent) REQUIRES(broadcastLock_)
      EXCLUDES(lock_);
  void Observe(const std::string& line) EXCLUDES(observerLock_);

  ReplyPolicy policy_;
  // Orders everything written to listening clients (events, and a new
  // listener's reply with its initial events), so that each listener sees
  // every device exactly once and in order. Lock order: broadcastLock_, lock_.
  Mutex broadcastLock_;
  mutable Mutex lock_;
  std::map<uint64_t, Listener> listeners_ GUARDED_BY(lock_);
  // By connection number. Registered and cut under broadcastLock_ too, so a
  // tunnel begins only to a device still attached.
  std::map<uint64_t, OpenTunnel> tunnels_ GUARDED_BY(lock_);
  ChangeSignal listenersChanged_;
  Mutex observerLock_;
  std::function<void(const std::string&)> observer_ GUARDED_BY(observerLock_);
  Recording<std::chrono::steady_clock::time_point> acceptTimes_;
  Recording<RecordedPacket> packets_;
  Recording<ServiceRecord> serviceRecords_;
  // Last: its threads use everything above, and it joins them first.
  SocketServer server_;
};

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_USBMUXD_SIMULATOR_H_
