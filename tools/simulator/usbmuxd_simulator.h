// A fake usbmuxd daemon for tests, benchmarks and demos. It serves the
// daemon's Unix-socket protocol ("Listen", "Connect", "Result", "Attached",
// "Detached"), keeps a table of simulated devices, and runs simulated device
// services (echo, sink, source) behind "Connect". Every received packet is
// recorded, and a set of script switches makes it misbehave on purpose.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_USBMUXD_SIMULATOR_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_USBMUXD_SIMULATOR_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "plist/plist_dict.h"
#include "usbmux/usbmux_packet.h"

namespace muxbridge::sim {

inline constexpr char kDefaultSocketPath[] = "/var/run/usbmuxd";
inline constexpr int32_t kDefaultProductId = 4776;
// Like the real daemon, a request whose `length` exceeds this (or is below
// the header size) makes the simulator close that connection.
inline constexpr uint32_t kMaxRequestLength = 64 * 1024;

// Which requests a reply switch applies to (a bit mask).
enum RequestKind : uint32_t {
  kListenRequests = 1u << 0,
  kConnectRequests = 1u << 1,
  kOtherRequests = 1u << 2,  // any other or missing "MessageType"
  kAllRequests = kListenRequests | kConnectRequests | kOtherRequests,
};

// One packet the simulator received from a client, as it arrived.
struct RecordedPacket {
  uint64_t connection = 0;  // 1-based number of the accepted connection
  std::chrono::steady_clock::time_point time;
  UsbmuxdPacket header;              // the four header fields, decoded
  std::vector<unsigned char> body;   // `length` - 16 bytes, no NUL added
  std::string messageType;           // "MessageType" of the body, "" if none
};

enum class ServiceKind { Echo, Sink, Source };

// What one finished service connection did.
struct ServiceRecord {
  ServiceKind kind = ServiceKind::Echo;
  uint16_t port = 0;         // device port, host byte order
  int32_t deviceId = 0;
  uint64_t connection = 0;   // 1-based number of the accepted connection
  // Sink: bytes received. Source: bytes sent. Echo: bytes echoed back.
  uint64_t byteCount = 0;
  // Sink: FNV-1a 64 of the bytes received (see pseudo_random_stream.h).
  // Zero for the other kinds (a source's expected digest is
  // PseudoRandomDigest(seed, byteCount)).
  uint64_t digest = 0;
  // Sink/echo: the peer ended with an orderly EOF. Source: every byte was
  // sent. False when a socket error, Stop() or Close*Connections() ended it.
  bool completed = false;
};

// Requests: "Listen" and "Connect" are answered with a "Result" carrying the
// request's tag (shaped by the script switches below); any other or missing
// "MessageType" gets "Result" 1. A request whose header `version` is not 1
// gets the daemon's old binary reply instead (version 0, message 1, a 4-byte
// little-endian code 6). Events carry tag 0.
//
// Thread safety: every public method may be called from any thread at any
// time, except that the destructor must not race with other calls. Methods
// never block on a client except SendRawToListeners, AttachDevice and
// DetachDevice, which write to listening clients (a client that does not read
// can stall them until Stop()).
//
// Threads: one accept thread while serving, plus one thread per client
// connection; all are joined by Stop(). The observer callback runs on them.
class UsbmuxdSimulator {
 public:
  explicit UsbmuxdSimulator(std::string socketPath = kDefaultSocketPath);
  // Stops serving (see Stop()).
  ~UsbmuxdSimulator();
  UsbmuxdSimulator(const UsbmuxdSimulator&) = delete;
  UsbmuxdSimulator& operator=(const UsbmuxdSimulator&) = delete;

  // ---- Lifecycle ----

  // Removes a stale file at the socket path, binds, listens and starts the
  // accept thread. False (nothing left open) on failure. True without doing
  // anything when already serving. Device table, services, script switches
  // and recordings survive Stop()/Start(), like devices staying plugged in
  // across a daemon restart.
  bool Start();
  // Closes the listening socket and every client connection, joins every
  // thread and removes the socket path. Idempotent. Clears refuse mode.
  void Stop();
  bool running() const;
  const std::string& socketPath() const { return socketPath_; }

  // Called with one line of text (no line end) for each accepted connection,
  // each request handled and each finished service connection; used by the
  // command-line tool.
  // Runs on the simulator's threads; must not call back into the simulator.
  void SetObserver(std::function<void(const std::string& line)> observer);

  // ---- Devices ----

  // Adds a device with the next free device number (1, 2, ...), broadcasts
  // "Attached" to every listening connection and returns the number.
  int32_t AttachDevice(const std::string& serial, int32_t productId = kDefaultProductId);
  // Same with a chosen device number; false (nothing changes) when the
  // number is already in use.
  bool AttachDeviceAs(int32_t deviceId, const std::string& serial,
                      int32_t productId = kDefaultProductId);
  // Removes the device and broadcasts "Detached"; nothing when unknown.
  void DetachDevice(int32_t deviceId);
  size_t DeviceCount() const;

  // ---- Services (per device port, the same on every device) ----
  // `port` is the device port in host byte order (8080, not 36895). Adding a
  // service on a port replaces the one there; running connections keep the
  // service they started with.

  // Echoes every byte back until the peer's EOF.
  void AddEchoService(uint16_t port);
  // Reads until EOF, then records byte count and FNV-1a digest. The digest
  // costs about a nanosecond per byte; benchmarks that only need the count
  // can turn it off (the record's digest is then 0).
  void AddSinkService(uint16_t port, bool computeDigest = true);
  // Sends `byteCount` bytes of PseudoRandomBytes(seed, ...) and closes
  // without reading anything the peer sent.
  void AddSourceService(uint16_t port, uint64_t byteCount, uint32_t seed);
  void RemoveService(uint16_t port);

  // Waits until the `index`-th (0-based, in order of finishing) service
  // connection on `port` has finished and copies its record to `out`.
  // False at the deadline.
  bool WaitForServiceRecord(uint16_t port, size_t index, ServiceRecord& out,
                            std::chrono::milliseconds deadline = std::chrono::milliseconds(10000));
  // Every finished service connection so far, in order of finishing.
  std::vector<ServiceRecord> ServiceRecords() const;

  // ---- Script switches ----
  // Reply switches take a mask of the request kinds they apply to; switching
  // on adds the kinds in the mask, switching off removes them.

  // Result code answered to "Listen" (default 0). Only a "Listen" answered 0
  // with a well-formed reply puts the connection into listen mode.
  void SetListenResult(UsbmuxdResult code);
  // Forces the result code of every "Connect"; nullopt (the default) computes
  // it: unknown "DeviceID" -> 2, no service on the port -> 3, else 0. A forced
  // 0 on a port without service gives a connection that discards its input.
  void SetConnectResult(std::optional<UsbmuxdResult> code);
  // Sends a "Result" with "Number" 1 and tag = request tag + 1 first.
  void SetReplyOtherTagFirst(bool on, uint32_t requests = kAllRequests);
  // Header `message` of replies (default 8; e.g. 7 for a non-plist reply).
  void SetReplyMessage(uint32_t message, uint32_t requests = kAllRequests);
  // Reply without the "Number" key.
  void SetReplyWithoutNumber(bool on, uint32_t requests = kAllRequests);
  // Reply with "Number" as a string ("0") instead of an integer.
  void SetReplyNumberAsString(bool on, uint32_t requests = kAllRequests);
  // Close the connection instead of replying.
  void SetDropInsteadOfReply(bool on, uint32_t requests = kAllRequests);
  // Never reply; the connection stays open and keeps reading requests.
  void SetNeverReply(bool on, uint32_t requests = kAllRequests);
  // A reply with header `message` other than 8, without "Number" or with a
  // string "Number" is malformed: the connection then neither listens nor
  // starts a service, it just keeps reading requests.

  // True: close the listening socket and remove the path (new connects fail
  // as if no daemon ran) while devices, services and already open
  // connections stay. False: bind and listen again; returns false if that
  // fails. No effect (returns true) while stopped.
  bool SetRefuseConnections(bool on);

  // ---- Raw injection into listen-mode connections ----
  // Frames with chosen length, version, message and tag, and the usual
  // events, are built with the helpers in usbmuxd_messages.h.

  // Writes `bytes` unchanged to every connection in listen mode (in the
  // order the events go, never inside another message).
  void SendRawToListeners(const std::vector<unsigned char>& bytes);
  // Shuts down every listen-mode connection (the client sees EOF).
  void CloseListenerConnections();
  // Shuts down every open connection of any kind.
  void CloseAllConnections();
  // Waits until at least `count` connections are in listen mode.
  bool WaitForListeners(size_t count,
                        std::chrono::milliseconds deadline = std::chrono::milliseconds(10000));

  // ---- Observation ----

  // Connections accepted since construction (over every Start()).
  uint64_t AcceptCount() const;
  // The steady_clock time of each accept, in order.
  std::vector<std::chrono::steady_clock::time_point> AcceptTimes() const;
  // Every packet received since construction (or ClearRecordedPackets()).
  std::vector<RecordedPacket> ReceivedPackets() const;
  // Waits until at least `count` packets have been recorded.
  bool WaitForPackets(size_t count,
                      std::chrono::milliseconds deadline = std::chrono::milliseconds(10000));
  void ClearRecordedPackets();
  // Connections currently in listen mode.
  size_t ListenerCount() const;
  // Connections accepted and not yet closed by the simulator.
  size_t OpenConnectionCount() const;

 private:
  struct Connection;
  struct Device {
    std::string serial;
    int32_t productId = 0;
  };
  struct Service {
    ServiceKind kind = ServiceKind::Echo;
    uint64_t byteCount = 0;  // source
    uint32_t seed = 0;       // source
    bool digest = true;      // sink
  };
  struct ReplyScript {
    uint32_t otherTagFirst = 0;  // masks of RequestKind
    uint32_t withoutNumber = 0;
    uint32_t numberAsString = 0;
    uint32_t drop = 0;
    uint32_t never = 0;
    uint32_t message[3] = {kUsbmuxdMessagePlist, kUsbmuxdMessagePlist, kUsbmuxdMessagePlist};
  };
  // What a connection does after a request was handled.
  struct Next {
    enum class Step { ReadMore, Close, Serve } step = Step::ReadMore;
    std::optional<Service> service;  // Serve without a service discards input
    uint16_t port = 0;
    int32_t deviceId = 0;
  };

  // Wakes waiters whenever observable state changed. Waiters read the
  // generation, check their condition, then wait for a newer generation.
  class ChangeSignal {
   public:
    uint64_t Generation();
    void Notify();
    // False when `until` passed without a change after `seen`.
    bool WaitForChange(uint64_t seen, std::chrono::steady_clock::time_point until);

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t generation_ = 0;
  };

  bool StartAccepting() REQUIRES(lifecycleMu_) EXCLUDES(mu_);
  void StopAccepting() REQUIRES(lifecycleMu_) EXCLUDES(mu_);
  void AcceptLoop(int listenFd, int wakeFd);
  void ReapClosedConnections() EXCLUDES(mu_);
  void ServeConnection(const std::shared_ptr<Connection>& connection);
  Next HandleRequest(const std::shared_ptr<Connection>& connection, const UsbmuxdPacket& header,
                     const PlistDict& request);
  // The record of the service run, none for a connection without service.
  std::optional<ServiceRecord> RunService(Connection& connection, const Next& next);
  void FinishConnection(Connection& connection) EXCLUDES(mu_);
  bool SendTo(Connection& connection, const std::vector<unsigned char>& bytes);
  bool AddDevice(int32_t deviceId, const std::string& serial, int32_t productId)
      REQUIRES(broadcastMu_) EXCLUDES(mu_);
  void BroadcastToListeners(const std::vector<unsigned char>& bytes) REQUIRES(broadcastMu_)
      EXCLUDES(mu_);
  bool FindServiceRecord(uint16_t port, size_t index, ServiceRecord& out) const EXCLUDES(mu_);
  void Observe(const std::string& line) EXCLUDES(mu_);
  template <typename Condition>
  bool WaitFor(Condition condition, std::chrono::milliseconds deadline);

  const std::string socketPath_;

  // Serialises Start, Stop and refuse-mode changes (held across joins).
  Mutex lifecycleMu_;
  // Serialises everything written to listening clients (events, raw bytes
  // and the "Listen" reply with its initial events) so that each listener
  // sees one consistent order. Lock order: lifecycleMu_ or broadcastMu_,
  // then a connection's send lock, then mu_.
  Mutex broadcastMu_;
  mutable Mutex mu_;

  int listenFd_ GUARDED_BY(mu_) = -1;
  int wakeFd_ GUARDED_BY(mu_) = -1;  // eventfd that ends the accept loop
  std::thread acceptThread_ GUARDED_BY(mu_);
  bool serving_ GUARDED_BY(mu_) = false;
  bool refusing_ GUARDED_BY(mu_) = false;

  std::map<int32_t, Device> devices_ GUARDED_BY(mu_);
  int32_t nextDeviceId_ GUARDED_BY(mu_) = 1;
  std::map<uint16_t, Service> services_ GUARDED_BY(mu_);
  UsbmuxdResult listenResult_ GUARDED_BY(mu_) = UsbmuxdResult::Ok;
  std::optional<UsbmuxdResult> connectResult_ GUARDED_BY(mu_);
  ReplyScript script_ GUARDED_BY(mu_);

  // Every connection whose thread has not been joined yet.
  std::vector<std::shared_ptr<Connection>> connections_ GUARDED_BY(mu_);
  uint64_t acceptCount_ GUARDED_BY(mu_) = 0;
  std::vector<std::chrono::steady_clock::time_point> acceptTimes_ GUARDED_BY(mu_);
  std::vector<RecordedPacket> packets_ GUARDED_BY(mu_);
  std::vector<ServiceRecord> serviceRecords_ GUARDED_BY(mu_);
  std::function<void(const std::string&)> observer_ GUARDED_BY(mu_);

  ChangeSignal changed_;
};

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_USBMUXD_SIMULATOR_H_
