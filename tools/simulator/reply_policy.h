// The simulated daemon's state and its answer to every request, without any
// socket: devices, device services, pair records, the host's BUID and the
// clients in listen mode. The simulator feeds it each request a client sends
// and carries out the reply; tests can drive it directly.
//
// Thread-safe: every method may be called from any thread.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_REPLY_POLICY_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_REPLY_POLICY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "simulator/service_config.h"
#include "simulator/usbmuxd_messages.h"
#include "usbmux/usbmux_packet.h"

namespace muxbridge::sim {

inline constexpr int32_t kDefaultProductId = 4776;
inline constexpr char kDefaultBuid[] = "5D1A7E00-51A1-4C0D-B0B0-0000C0FFEE01";

// A device to attach: its serial and product id, how it is reached, and
// what its lockdown service tells. The same serial may be attached both
// ways at once, under two numbers.
struct DeviceToAttach {
  std::string serial;  // safe text (safe_text.h), not empty
  int32_t productId = kDefaultProductId;
  ConnectionType type = ConnectionType::Usb;
  // Network only: an IPv4 or IPv6 address text (ParseNetworkAddress);
  // empty for DefaultNetworkAddress of its number.
  std::string networkAddress{};
  // Empty values take their defaults (CompleteProfile).
  DeviceProfile profile{};
  // For tests of a client against a daemon that misbehaves: the serial is
  // taken unchecked and sent as it is, markup escaped but control
  // characters and bytes outside UTF-8 kept (the documents that carry it
  // are then no longer well-formed XML).
  bool serialAsGiven = false;
};

// False with the reason in `error` unless the serial is not empty and is
// safe text (or taken as given), and the profile passes CheckProfile: what
// UsbmuxdSimulator attaches.
bool CheckDeviceToAttach(const DeviceToAttach& device, std::string& error);

// The two ways a client talks: property lists (message 8) or the old binary
// messages. A reply, and the events of a listener, use the request's way.
enum class WireFormat { Plist, Binary };

// What to send back and what the connection does next.
struct Reply {
  enum class Next {
    ReadMore,  // wait for the next request
    Listen,    // from now on the connection gets device events in `format`
    Serve,     // from now on the connection carries `service` of `deviceId`
    Close,     // hang up without a reply (a fault switch)
  };
  Bytes bytes;  // empty: no reply at all, as the daemon does for unreadable requests
  Next next = Next::ReadMore;
  WireFormat format = WireFormat::Plist;
  uint32_t tag = 0;
  // Serve only.
  ServiceConfig service;
  uint16_t port = 0;  // device port, host byte order
  int32_t deviceId = 0;
  SimulatedDevice device;  // as it was at the request, for the service
  // One line for the log: the request and its outcome.
  std::string summary;
};

// A "Result" in `format`.
Bytes ResultIn(WireFormat format, uint32_t tag, UsbmuxdResult code);

class ReplyPolicy {
 public:
  ReplyPolicy() = default;
  ReplyPolicy(const ReplyPolicy&) = delete;
  ReplyPolicy& operator=(const ReplyPolicy&) = delete;

  // The reply to one complete request (header and `length` - 16 body bytes)
  // of the client numbered `connection`.
  Reply Answer(uint64_t connection, const UsbmuxdPacket& header, const Bytes& body) EXCLUDES(lock_);
  // The client is gone: it no longer counts as a listener.
  void ForgetConnection(uint64_t connection) EXCLUDES(lock_);
  // Every client is gone; devices are numbered afresh from 1 in their
  // current order, as a restarted daemon would number them.
  void Restart() EXCLUDES(lock_);

  // ---- Devices ----
  // Adds a device under the next free number, its profile completed; a
  // network address, when given, must be one ParseNetworkAddress reads.
  // Takes any serial and profile: CheckDeviceToAttach is the caller's.
  SimulatedDevice Attach(const DeviceToAttach& wanted) EXCLUDES(lock_);
  SimulatedDevice Attach(const std::string& serial, int32_t productId) EXCLUDES(lock_) {
    return Attach(DeviceToAttach{serial, productId});
  }
  // Adds a device under `deviceId`, its profile completed; false (nothing
  // changes) when the number is taken.
  bool AttachAs(const SimulatedDevice& device) EXCLUDES(lock_);
  // The device removed, nullopt when there was none with that number.
  std::optional<SimulatedDevice> Detach(int32_t deviceId) EXCLUDES(lock_);
  std::vector<SimulatedDevice> Devices() const EXCLUDES(lock_);
  bool HasDevice(int32_t deviceId) const EXCLUDES(lock_);
  // One "Attached" event per device, in `format`: what a new listener gets.
  Bytes AttachedEvents(WireFormat format) const EXCLUDES(lock_);

  // ---- Configuration ----
  // A service on `port` (host byte order) of every device; replaces the one
  // there (at first, the lockdown service on kLockdownPort). Running
  // connections keep theirs.
  void AddService(uint16_t port, const ServiceConfig& config) EXCLUDES(lock_);
  void SetBuid(const std::string& buid) EXCLUDES(lock_);
  // Fault switches for tests: the result code of "Listen" (default 0),
  // message types left without any reply, and message types whose
  // connection is closed instead of answered.
  void SetListenResult(UsbmuxdResult code) EXCLUDES(lock_);
  void SetNeverReply(const std::string& messageType, bool on) EXCLUDES(lock_);
  void SetCloseInsteadOfReply(const std::string& messageType, bool on) EXCLUDES(lock_);
  // A "Connect" to device `deviceId` left without a reply: a device slow to
  // answer, beside others that answer.
  void SetConnectUnanswered(int32_t deviceId, bool on) EXCLUDES(lock_);

 private:
  Reply AnswerPlist(uint64_t connection, uint32_t tag, const Bytes& body) EXCLUDES(lock_);
  // The reply a fault switch orders for `messageType`, if any.
  std::optional<Reply> FaultReply(const std::string& messageType) EXCLUDES(lock_);
  // "ListDevices", "ListListeners", "ReadBUID", and the result for any
  // other message type.
  Reply AnswerQuery(const std::string& messageType, uint32_t tag) EXCLUDES(lock_);
  Reply AnswerListen(uint64_t connection, WireFormat format, uint32_t tag, const ListenerInfo& info)
      EXCLUDES(lock_);
  Reply AnswerConnect(WireFormat format, uint32_t tag, std::optional<int32_t> deviceId,
                      std::optional<uint16_t> port) EXCLUDES(lock_);
  Reply AnswerPairRecord(const std::string& messageType, uint32_t tag, const std::string& body)
      EXCLUDES(lock_);
  std::vector<SimulatedDevice> DevicesLocked() const REQUIRES(lock_);

  mutable Mutex lock_;
  std::map<int32_t, SimulatedDevice> devices_ GUARDED_BY(lock_);
  int32_t nextDeviceId_ GUARDED_BY(lock_) = 1;
  std::map<uint16_t, ServiceConfig> services_ GUARDED_BY(lock_) = {
      {kLockdownPort, ServiceConfig::Lockdown()}};
  std::map<std::string, Bytes> pairRecords_ GUARDED_BY(lock_);
  std::map<uint64_t, ListenerInfo> listeners_ GUARDED_BY(lock_);
  std::string buid_ GUARDED_BY(lock_) = kDefaultBuid;
  UsbmuxdResult listenResult_ GUARDED_BY(lock_) = UsbmuxdResult::Ok;
  std::set<std::string> neverReply_ GUARDED_BY(lock_);
  std::set<int32_t> unansweredConnects_ GUARDED_BY(lock_);
  std::set<std::string> closeInsteadOfReply_ GUARDED_BY(lock_);
};

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_REPLY_POLICY_H_
