/*
 * Decides the simulated daemon's answer to each request and keeps the state those answers depend
 * on: devices by number, services by port, listeners by connection, pair records by id, and fault
 * switches. Answer checks the header and sends plist requests to AnswerPlist, which dispatches by
 * MessageType to the fault, listen, connect, pair-record or query handlers; binary Listen and
 * Connect go straight to theirs. Each handler returns a Reply with the packet to send (none for
 * silence), a summary line and a next step for the caller to act on. Every member is touched only
 * under lock_, so setters can run while connections are answered.
 */
#include "simulator/reply_policy.h"

#include <utility>

#include "plist/plist_dict.h"
#include "plist/xml_plist_reader.h"
#include "simulator/network_address.h"
#include "simulator/plist_data.h"
#include "simulator/safe_text.h"

namespace muxbridge::sim {

namespace {

std::string ResultText(UsbmuxdResult code) {
  return "result " + std::to_string(static_cast<int32_t>(code));
}

// The summary gets the code appended as its integer, e.g. "Listen -> result N".
Reply ResultReply(WireFormat format, uint32_t tag, UsbmuxdResult code, std::string summary) {
  Reply reply;
  reply.bytes = ResultIn(format, tag, code);
  reply.format = format;
  reply.tag = tag;
  reply.summary = std::move(summary) + " -> " + ResultText(code);
  return reply;
}

// Turning a switch on twice or off when already off leaves the set unchanged.
template <typename T>
void SetMember(std::set<T>& set, const T& member, bool on) {
  if (on) {
    set.insert(member);
  } else {
    set.erase(member);
  }
}

// A "Listen" request's client as "ListListeners" reports it.
ListenerInfo ListenerOf(uint64_t connection, const PlistDict& request) {
  // The program name is preset to "unknown" for requests without ProgName, as a binary Listen,
  // given an empty dict, always is.
  ListenerInfo info;
  info.connection = connection;
  info.progName = "unknown";
  request.GetString("ProgName", info.progName);
  std::string bundleId;
  if (request.GetString("BundleID", bundleId)) info.bundleId = bundleId;
  request.GetInteger("kLibUSBMuxVersion", info.libUsbmuxVersion);
  return info;
}

// Bytes past the end of `body` count as zero, so a short body reads as zeros rather than beyond
// the buffer. With a 5-byte body, offset 4 and size 2 use only byte 4.
uint32_t LittleEndianAt(const Bytes& body, size_t offset, size_t size) {
  uint32_t value = 0;
  for (size_t i = 0; i < size && offset + i < body.size(); ++i) {
    value |= static_cast<uint32_t>(body[offset + i]) << (8 * i);
  }
  return value;
}

}  // namespace

bool CheckDeviceToAttach(const DeviceToAttach& device, std::string& error) {
  if (device.serial.empty()) {
    error = "no serial given";
    return false;
  }
  // Short-circuits in order: the serial's text check is skipped when it was given verbatim, and
  // the profile is checked only after the serial passes.
  return (device.serialAsGiven || CheckSafeText("serial", device.serial, error)) &&
         CheckProfile(device.profile, error);
}

Bytes ResultIn(WireFormat format, uint32_t tag, UsbmuxdResult code) {
  return format == WireFormat::Plist ? ResultPacket(tag, code) : BinaryResultPacket(tag, code);
}

Reply ReplyPolicy::Answer(uint64_t connection, const UsbmuxdPacket& header, const Bytes& body) {
  // Versions 0 and 1 are both current; the header's `message` picks the
  // request's format.
  if (header.version > kUsbmuxdProtocolVersion) {
    // A newer version gets a binary BadVersion result, whatever the message.
    return ResultReply(WireFormat::Binary, header.tag, UsbmuxdResult::BadVersion,
                       "version " + std::to_string(header.version));
  }
  if (header.message == kUsbmuxdMessagePlist) return AnswerPlist(connection, header.tag, body);
  if (header.message == static_cast<uint32_t>(BinaryMessage::Listen)) {
    // A binary Listen carries no names, so it is registered with the defaults of an empty dict.
    return AnswerListen(connection, WireFormat::Binary, header.tag,
                        ListenerOf(connection, PlistDict()));
  }
  if (header.message == static_cast<uint32_t>(BinaryMessage::Connect)) {
    // Device number (4 bytes), port in network order, 2 reserved bytes.
    const uint16_t wirePort = static_cast<uint16_t>(LittleEndianAt(body, 4, 2));
    // The port's two bytes are read little-endian, so network-order bytes 0xF2 0x7E read as 0x7EF2
    // before SwapPortBytes.
    return AnswerConnect(WireFormat::Binary, header.tag,
                         static_cast<int32_t>(LittleEndianAt(body, 0, 4)), SwapPortBytes(wirePort));
  }
  return ResultReply(WireFormat::Binary, header.tag, UsbmuxdResult::BadCommand,
                     "message " + std::to_string(header.message));
}

// A request without MessageType is answered with silence: the Reply has no bytes. Fault switches
// are checked before any handler, so they override even Listen and Connect.
Reply ReplyPolicy::AnswerPlist(uint64_t connection, uint32_t tag, const Bytes& body) {
  const std::string text(body.begin(), body.end());
  PlistDict request;
  ReadXmlPlist(text.c_str(), request);
  std::string messageType;
  if (!request.GetString("MessageType", messageType)) {
    Reply none;
    none.summary = "request without MessageType -> no reply";
    return none;
  }
  if (std::optional<Reply> fault = FaultReply(messageType)) return *fault;
  if (messageType == "Listen") {
    return AnswerListen(connection, WireFormat::Plist, tag, ListenerOf(connection, request));
  }
  if (messageType == "Connect") {
    int32_t deviceId;
    int32_t portNumber;
    std::optional<int32_t> device;
    std::optional<uint16_t> port;
    // A key that is absent leaves its optional empty, which AnswerConnect turns into its own error
    // codes.
    if (request.GetInteger("DeviceID", deviceId)) device = deviceId;
    if (request.GetInteger("PortNumber", portNumber)) {
      // PortNumber goes through the same SwapPortBytes as the binary form, so both request forms
      // reach the same entry in services_.
      port = SwapPortBytes(static_cast<uint16_t>(portNumber));
    }
    return AnswerConnect(WireFormat::Plist, tag, device, port);
  }
  if (messageType == "ReadPairRecord" || messageType == "SavePairRecord" ||
      messageType == "DeletePairRecord") {
    return AnswerPairRecord(messageType, tag, text);
  }
  return AnswerQuery(messageType, tag);
}

std::optional<Reply> ReplyPolicy::FaultReply(const std::string& messageType) {
  MutexLock lock(lock_);
  const bool close = closeInsteadOfReply_.count(messageType) != 0;
  // Returns nullopt when neither switch is set for this type; when both are set, closing wins.
  if (!close && neverReply_.count(messageType) == 0) return std::nullopt;
  Reply none;
  if (close) none.next = Reply::Next::Close;
  none.summary = messageType + (close ? " -> closed" : " -> no reply");
  return none;
}

Reply ReplyPolicy::AnswerQuery(const std::string& messageType, uint32_t tag) {
  Reply reply;
  reply.tag = tag;
  // The lock is held across the whole branch, so the device and listener lists each come from one
  // consistent moment.
  MutexLock lock(lock_);
  if (messageType == "ListDevices") {
    const std::vector<SimulatedDevice> devices = DevicesLocked();
    reply.bytes = DeviceListPacket(tag, devices);
    reply.summary = "ListDevices -> " + std::to_string(devices.size()) + " device(s)";
  } else if (messageType == "ListListeners") {
    std::vector<ListenerInfo> listeners;
    for (const auto& [number, info] : listeners_) listeners.push_back(info);
    reply.bytes = ListenerListPacket(tag, listeners);
    reply.summary = "ListListeners -> " + std::to_string(listeners.size()) + " listener(s)";
  } else if (messageType == "ReadBUID") {
    reply.bytes = BuidPacket(tag, buid_);
    reply.summary = "ReadBUID -> " + buid_;
  } else {
    // Any type not handled elsewhere gets a plist BadCommand result.
    return ResultReply(WireFormat::Plist, tag, UsbmuxdResult::BadCommand, messageType);
  }
  return reply;
}

Reply ReplyPolicy::AnswerListen(uint64_t connection, WireFormat format, uint32_t tag,
                                const ListenerInfo& info) {
  MutexLock lock(lock_);
  Reply reply = ResultReply(format, tag, listenResult_, "Listen");
  // A listener is recorded only when Listen succeeds; a failure code set through SetListenResult
  // records nothing. A second Listen on the same connection replaces the entry.
  if (listenResult_ == UsbmuxdResult::Ok) {
    reply.next = Reply::Next::Listen;
    listeners_[connection] = info;
  }
  return reply;
}

Reply ReplyPolicy::AnswerConnect(WireFormat format, uint32_t tag, std::optional<int32_t> deviceId,
                                 std::optional<uint16_t> port) {
  std::string summary = "Connect";
  if (deviceId) summary += " device " + std::to_string(*deviceId);
  if (port) summary += " port " + std::to_string(*port);
  // Checked in the daemon's order: a missing device number, a missing port,
  // then an unknown device.
  if (!deviceId) return ResultReply(format, tag, UsbmuxdResult::BadDevice, summary);
  if (!port) return ResultReply(format, tag, UsbmuxdResult::BadCommand, summary);
  MutexLock lock(lock_);
  if (devices_.count(*deviceId) == 0) {
    return ResultReply(format, tag, UsbmuxdResult::BadDevice, summary);
  }
  // The unanswered switch is tested after the device lookup, so it silences Connects only for
  // attached devices.
  if (unansweredConnects_.count(*deviceId) != 0) {
    Reply none;
    none.summary = summary + " -> no reply";
    return none;
  }
  auto service = services_.find(*port);
  if (service == services_.end()) {
    return ResultReply(format, tag, UsbmuxdResult::ConnectionRefused, summary);
  }
  // The reply carries copies of the service's config and the device, for the caller to serve the
  // connection.
  Reply reply = ResultReply(format, tag, UsbmuxdResult::Ok, summary);
  reply.next = Reply::Next::Serve;
  reply.service = service->second;
  reply.port = *port;
  reply.deviceId = *deviceId;
  reply.device = devices_.at(*deviceId);
  return reply;
}

Reply ReplyPolicy::AnswerPairRecord(const std::string& messageType, uint32_t tag,
                                    const std::string& body) {
  PlistDict request;
  // The body is parsed again here: FindDataValue below needs the raw text. An empty PairRecordID
  // is rejected like a missing one.
  ReadXmlPlist(body.c_str(), request);
  std::string id;
  if (!request.GetString("PairRecordID", id) || id.empty()) {
    return ResultReply(WireFormat::Plist, tag, UsbmuxdResult::InvalidArgument, messageType);
  }
  const std::string summary = messageType + " " + id;
  if (messageType == "SavePairRecord") {
    // Like the daemon, only a property list with a dict at its root is a record.
    Bytes record;
    // The data must be valid Base64 whose bytes are an XML or binary plist with a dict root; a
    // save under an existing id overwrites it.
    if (!FindDataValue(body, "PairRecordData", record) || !IsPlistDict(record)) {
      return ResultReply(WireFormat::Plist, tag, UsbmuxdResult::InvalidArgument, summary);
    }
    MutexLock lock(lock_);
    pairRecords_[id] = std::move(record);
    return ResultReply(WireFormat::Plist, tag, UsbmuxdResult::Ok, summary);
  }
  MutexLock lock(lock_);
  auto record = pairRecords_.find(id);
  // The daemon's "no such record" is the code of a bad device.
  if (record == pairRecords_.end()) {
    return ResultReply(WireFormat::Plist, tag, UsbmuxdResult::BadDevice, summary);
  }
  // Read and Delete share the lookup; only Delete removes the record.
  if (messageType == "DeletePairRecord") {
    pairRecords_.erase(record);
    return ResultReply(WireFormat::Plist, tag, UsbmuxdResult::Ok, summary);
  }
  Reply reply;
  reply.tag = tag;
  // Read returns the stored bytes exactly as saved.
  reply.bytes = PairRecordPacket(tag, record->second);
  reply.summary = summary + " -> " + std::to_string(record->second.size()) + " bytes";
  return reply;
}

// Drops the connection's listener entry, if any, so ListListeners stops reporting it; an unknown
// connection is ignored.
void ReplyPolicy::ForgetConnection(uint64_t connection) {
  MutexLock lock(lock_);
  listeners_.erase(connection);
}

// Renumbers devices 1..n in their old order, since the map is sorted by number: ids 2, 5, 9 become
// 1, 2, 3, and the next new device gets 4. All listeners are dropped.
void ReplyPolicy::Restart() {
  MutexLock lock(lock_);
  listeners_.clear();
  std::map<int32_t, SimulatedDevice> renumbered;
  int32_t next = 1;
  for (auto& [deviceId, device] : devices_) {
    device.deviceId = next;
    renumbered.emplace(next++, std::move(device));
  }
  devices_ = std::move(renumbered);
  nextDeviceId_ = next;
}

SimulatedDevice ReplyPolicy::Attach(const DeviceToAttach& wanted) {
  MutexLock lock(lock_);
  while (devices_.count(nextDeviceId_) != 0) ++nextDeviceId_;
  SimulatedDevice device{nextDeviceId_++,       wanted.serial,
                         wanted.productId,      wanted.type,
                         wanted.networkAddress, CompleteProfile(wanted.profile, wanted.serial),
                         wanted.serialAsGiven};
  if (device.type == ConnectionType::Network && device.networkAddress.empty()) {
    device.networkAddress = DefaultNetworkAddress(device.deviceId);
  }
  devices_[device.deviceId] = device;
  return device;
}

// Keeps the given number and fails, leaving the map unchanged, when that number is taken. It does
// not move nextDeviceId_; Attach skips the number later.
bool ReplyPolicy::AttachAs(const SimulatedDevice& device) {
  SimulatedDevice completed = device;
  completed.profile = CompleteProfile(device.profile, device.serial);
  MutexLock lock(lock_);
  return devices_.emplace(device.deviceId, std::move(completed)).second;
}

// Hands back the removed device, or nullopt when no device has that number.
std::optional<SimulatedDevice> ReplyPolicy::Detach(int32_t deviceId) {
  MutexLock lock(lock_);
  auto found = devices_.find(deviceId);
  if (found == devices_.end()) return std::nullopt;
  SimulatedDevice device = std::move(found->second);
  devices_.erase(found);
  return device;
}

std::vector<SimulatedDevice> ReplyPolicy::Devices() const {
  MutexLock lock(lock_);
  return DevicesLocked();
}

bool ReplyPolicy::HasDevice(int32_t deviceId) const {
  MutexLock lock(lock_);
  return devices_.count(deviceId) != 0;
}

// The caller must hold lock_; devices come in increasing number.
std::vector<SimulatedDevice> ReplyPolicy::DevicesLocked() const {
  std::vector<SimulatedDevice> devices;
  for (const auto& [deviceId, device] : devices_) devices.push_back(device);
  return devices;
}

// One attached event per device, in number order, concatenated into a single buffer in the
// requested format; empty when no device is attached.
Bytes ReplyPolicy::AttachedEvents(WireFormat format) const {
  MutexLock lock(lock_);
  Bytes events;
  for (const auto& [deviceId, device] : devices_) {
    Bytes event =
        format == WireFormat::Plist ? AttachedEventPacket(device) : BinaryAttachedPacket(device);
    events.insert(events.end(), event.begin(), event.end());
  }
  return events;
}

// A second service on the same port replaces the first.
void ReplyPolicy::AddService(uint16_t port, const ServiceConfig& config) {
  MutexLock lock(lock_);
  services_[port] = config;
}

void ReplyPolicy::SetBuid(const std::string& buid) {
  MutexLock lock(lock_);
  buid_ = buid;
}

// Read by AnswerListen for every later Listen, whether plist or binary.
void ReplyPolicy::SetListenResult(UsbmuxdResult code) {
  MutexLock lock(lock_);
  listenResult_ = code;
}

void ReplyPolicy::SetNeverReply(const std::string& messageType, bool on) {
  MutexLock lock(lock_);
  SetMember(neverReply_, messageType, on);
}

// Silences Connects to this device number only; other devices are answered normally.
void ReplyPolicy::SetConnectUnanswered(int32_t deviceId, bool on) {
  MutexLock lock(lock_);
  SetMember(unansweredConnects_, deviceId, on);
}

void ReplyPolicy::SetCloseInsteadOfReply(const std::string& messageType, bool on) {
  MutexLock lock(lock_);
  SetMember(closeInsteadOfReply_, messageType, on);
}

}  // namespace muxbridge::sim
