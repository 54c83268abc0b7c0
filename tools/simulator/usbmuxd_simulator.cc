#include "simulator/usbmuxd_simulator.h"

#include <deque>
#include <utility>

#include "platform/socket_io.h"
#include "plist/plist_dict.h"
#include "plist/xml_plist_reader.h"
#include "simulator/network_address.h"
#include "simulator/safe_text.h"
#include "usbmux/usbmuxd_server_codec.h"

namespace muxbridge::sim {

namespace {

std::string Prefix(const Connection& connection) {
  return "connection " + std::to_string(connection.number()) + ": ";
}

// Only property-list requests carry a type; binary ones give "". The body is copied into a
// std::string because it has no NUL, and c_str() adds one for the reader.
std::string MessageTypeOf(const UsbmuxdPacket& header, const Bytes& body) {
  std::string messageType;
  if (header.message == kUsbmuxdMessagePlist) {
    const std::string text(body.begin(), body.end());
    PlistDict request;
    ReadXmlPlist(text.c_str(), request);
    request.GetString("MessageType", messageType);
  }
  return messageType;
}

}  // namespace

// The server's own lines go through Observe too, so they are escaped and reach the same observer.
UsbmuxdSimulator::UsbmuxdSimulator(std::string socketPath)
    : server_(
          std::move(socketPath),
          [this](const std::shared_ptr<Connection>& connection) { Serve(connection); },
          [this](const std::string& line) { Observe(line); }) {}

UsbmuxdSimulator::~UsbmuxdSimulator() { Stop(); }

// Turns the server's by-reference error into the optional pointer; a null `error` just drops the
// reason.
bool UsbmuxdSimulator::Start(std::string* error) {
  std::string reason;
  if (server_.Start(reason)) return true;
  if (error != nullptr) *error = reason;
  return false;
}

void UsbmuxdSimulator::Stop() {
  server_.Stop();
  // Wakes WaitForListeners callers so they recheck the count once connections are gone.
  listenersChanged_.Notify();
}

void UsbmuxdSimulator::SetObserver(std::function<void(const std::string& line)> observer) {
  MutexLock lock(observerLock_);
  observer_ = std::move(observer);
}

void UsbmuxdSimulator::Observe(const std::string& line) {
  // Lines quote what clients sent (message types, record ids).
  const std::string escaped = EscapedText(line);
  // Escaping happens before the lock, so the observer lock is held only for the call itself.
  MutexLock lock(observerLock_);
  if (observer_) observer_(escaped);
}

// ---- Devices ----

bool UsbmuxdSimulator::StartTcp(const std::string& host, uint16_t port, std::string* error) {
  std::string reason;
  if (server_.StartTcp(host, port, reason)) return true;
  if (error != nullptr) *error = reason;
  return false;
}

int32_t UsbmuxdSimulator::AttachDevice(const DeviceToAttach& wanted, std::string* error) {
  Bytes address;
  std::string reason;
  // Validation runs before any lock. A refused device or an unreadable network address returns 0
  // with nothing attached or broadcast; an empty network address skips the parse.
  if (!CheckDeviceToAttach(wanted, reason) ||
      (wanted.type == ConnectionType::Network && !wanted.networkAddress.empty() &&
       !ParseNetworkAddress(wanted.networkAddress, address, reason))) {
    if (error != nullptr) *error = reason;
    return 0;
  }
  // Held across Attach and Broadcast. Listen takes the same lock, so a client that turns listener
  // meanwhile sees the device once: in its initial events or as this event.
  MutexLock broadcast(broadcastLock_);
  const SimulatedDevice device = policy_.Attach(wanted);
  Broadcast(AttachedEventPacket(device), BinaryAttachedPacket(device));
  return device.deviceId;
}

bool UsbmuxdSimulator::AttachDeviceAs(int32_t deviceId, const std::string& serial,
                                      int32_t productId) {
  std::string error;
  if (!CheckDeviceToAttach(DeviceToAttach{serial, productId}, error)) return false;
  MutexLock broadcast(broadcastLock_);
  // type and serialAsGiven keep their defaults: USB, and false.
  const SimulatedDevice device{deviceId, serial, productId};
  if (!policy_.AttachAs(device)) return false;
  Broadcast(AttachedEventPacket(device), BinaryAttachedPacket(device));
  return true;
}

void UsbmuxdSimulator::SendRawToListeners(const Bytes& bytes) {
  MutexLock broadcast(broadcastLock_);
  // The same bytes go to binary and property-list listeners. Under the broadcast lock they fall
  // between events, never inside one.
  Broadcast(bytes, bytes);
}

bool UsbmuxdSimulator::DetachDevice(int32_t deviceId) {
  MutexLock broadcast(broadcastLock_);
  // Detach, broadcast and CutTunnels all run under broadcastLock_. BeginTunnel checks under the
  // same lock, so no tunnel to this device can be registered after the cut.
  if (!policy_.Detach(deviceId)) return false;
  Broadcast(DetachedEventPacket(deviceId), BinaryDetachedPacket(deviceId));
  CutTunnels(deviceId);
  return true;
}

void UsbmuxdSimulator::Restart() {
  {
    // Renumbering, clearing listeners and shutting down connections happen under both locks, so no
    // broadcast or tunnel start interleaves with a half-reset state.
    MutexLock broadcast(broadcastLock_);
    policy_.Restart();
    MutexLock lock(lock_);
    listeners_.clear();
    server_.connections().ShutdownAll();
  }
  listenersChanged_.Notify();
}

void UsbmuxdSimulator::Broadcast(const Bytes& plistEvent, const Bytes& binaryEvent) {
  // Sends from a copy so lock_ is not held during the blocking sends. The copied shared_ptr keeps
  // each Connection alive even if its listener leaves meanwhile.
  std::map<uint64_t, Listener> listeners;
  {
    MutexLock lock(lock_);
    listeners = listeners_;
  }
  for (const auto& [number, listener] : listeners) {
    const Bytes& event = listener.format == WireFormat::Plist ? plistEvent : binaryEvent;
    // A listener that has stopped reading is dropped rather than holding up
    // the others and whoever attaches.
    if (listener.connection->SendOrShutdown(event.data(), event.size(),
                                            kListenerPatienceMilliseconds)) {
      continue;
    }
    {
      MutexLock lock(lock_);
      // A number already erased by Forget is simply not found.
      listeners_.erase(number);
    }
    Observe("connection " + std::to_string(number) + ": event not taken -> closed");
  }
}

// ---- Connections ----

void UsbmuxdSimulator::Serve(const std::shared_ptr<Connection>& connection) {
  // Recorded before any read, so connections that never send a request still count.
  acceptTimes_.Append(std::chrono::steady_clock::now());
  Observe("connection " + std::to_string(connection->number()) + " accepted");
  std::optional<ServiceRecord> record;
  bool listening = false;
  UsbmuxdPacket header;
  Bytes body;
  // Ends when ReceiveRequest fails, a listener sends again, or CarryOut says the connection is
  // done; Forget runs in every case.
  while (ReceiveRequest(*connection, header, body)) {
    packets_.Append(
        RecordedPacket{connection->number(), header, body, MessageTypeOf(header, body)});
    // A listening client has nothing more to ask: the daemon drops one that does.
    if (listening) {
      Observe(Prefix(*connection) + "request while listening -> closed");
      break;
    }
    const Reply reply = policy_.Answer(connection->number(), header, body);
    Observe(Prefix(*connection) + reply.summary);
    // Set from this reply, so the next request on a listener closes the connection.
    listening = reply.next == Reply::Next::Listen;
    if (!CarryOut(connection, reply, record)) break;
  }
  Forget(*connection, record);
}

bool UsbmuxdSimulator::ReceiveRequest(const Connection& connection, UsbmuxdPacket& header,
                                      Bytes& body) {
  ClientRequest request;
  std::string error;
  const RequestRead read = ReadClientRequest(connection.fd(), connection.stop(),
                                             std::chrono::milliseconds(0), request, error);
  // Reported here because the caller only sees false and then closes.
  if (read == RequestRead::BadLength) {
    Observe(Prefix(connection) + "length " + std::to_string(request.header.length) + " -> closed");
  }
  if (read != RequestRead::Request) return false;
  header = request.header;
  body = std::move(request.body);
  return true;
}

void UsbmuxdSimulator::Forget(const Connection& connection, std::optional<ServiceRecord>& record) {
  {
    MutexLock lock(lock_);
    // Drops any listener entry, then ReplyPolicy's per-connection state, then wakes
    // WaitForListeners since the count may have fallen.
    listeners_.erase(connection.number());
  }
  policy_.ForgetConnection(connection.number());
  listenersChanged_.Notify();
  // Only a connection that ran a service has a record.
  if (!record) return;
  // Our own shutdown looks like the peer's end of stream to the service.
  if (connection.cutOff()) record->completed = false;
  record->connection = connection.number();
  serviceRecords_.Append(*record);
  Observe(Prefix(connection) + ServiceRecordText(*record));
}

bool UsbmuxdSimulator::CarryOut(const std::shared_ptr<Connection>& connection, const Reply& reply,
                                std::optional<ServiceRecord>& record) {
  // ReadMore keeps the connection and sends any reply bytes. Listen keeps it as a listener. Close
  // ends it without sending. Serve falls through to Tunnel.
  switch (reply.next) {
    case Reply::Next::ReadMore:
      if (!reply.bytes.empty()) connection->Send(reply.bytes.data(), reply.bytes.size());
      return true;
    case Reply::Next::Listen:
      Listen(connection, reply);
      return true;
    case Reply::Next::Close:
      return false;
    case Reply::Next::Serve:
      break;
  }
  return Tunnel(connection, reply, record);
}

void UsbmuxdSimulator::Listen(const std::shared_ptr<Connection>& connection, const Reply& reply) {
  // The reply and the devices present go out under the broadcast lock, so
  // no device attached meanwhile is missed or reported twice.
  bool taken = false;
  {
    MutexLock broadcast(broadcastLock_);
    Bytes bytes = reply.bytes;
    const Bytes events = policy_.AttachedEvents(reply.format);
    bytes.insert(bytes.end(), events.begin(), events.end());
    {
      MutexLock lock(lock_);
      // Registered before the send and under broadcastLock_, so every later broadcast includes it.
      // A failed send does not erase the entry here; Forget does when the connection ends.
      listeners_[connection->number()] = Listener{connection, reply.format};
    }
    taken = connection->SendOrShutdown(bytes.data(), bytes.size(), kListenerPatienceMilliseconds);
  }
  if (!taken) Observe(Prefix(*connection) + "devices not taken -> closed");
  // Notified after both locks are released.
  listenersChanged_.Notify();
}

bool UsbmuxdSimulator::Tunnel(const std::shared_ptr<Connection>& connection, const Reply& reply,
                              std::optional<ServiceRecord>& record) {
  UniqueFd server;
  // The relay connect runs outside every lock, before the device check.
  if (reply.service.kind == ServiceKind::Relay) {
    std::string error;
    server = ConnectRelayServer(reply.service, connection->stop(), error);
    if (!server.valid()) {
      // A device port whose server is not there refuses, as a closed port does.
      const UsbmuxdResult refused = UsbmuxdResult::ConnectionRefused;
      const Bytes result = ResultIn(reply.format, reply.tag, refused);
      connection->Send(result.data(), result.size());
      Observe(Prefix(*connection) + "relay failed, " + error + " -> result " +
              std::to_string(static_cast<int32_t>(refused)));
      // The client got a refusal result and may send another request on this connection.
      return true;
    }
  }
  // Unplugged while the connect was under way: the connection just ends.
  if (!BeginTunnel(connection, reply.deviceId)) {
    Observe(Prefix(*connection) + "device " + std::to_string(reply.deviceId) +
            " detached meanwhile -> closed");
    return false;
  }
  // The success reply goes out only once the tunnel is registered, so a detach from here on shuts
  // it down.
  connection->Send(reply.bytes.data(), reply.bytes.size());
  // Blocks for the whole service run; the relay socket is moved into RunService.
  record = RunService(connection->fd(), reply.service, connection->stop(), reply.device,
                      std::move(server));
  record->port = reply.port;
  record->deviceId = reply.deviceId;
  // A tunnelled connection never takes another request; Forget records `record`.
  EndTunnel(*connection);
  return false;
}

bool UsbmuxdSimulator::BeginTunnel(const std::shared_ptr<Connection>& connection,
                                   int32_t deviceId) {
  MutexLock broadcast(broadcastLock_);
  // DetachDevice holds broadcastLock_ across Detach and CutTunnels. Either the device is gone now,
  // or its tunnel is registered before any cut.
  if (!policy_.HasDevice(deviceId)) return false;
  MutexLock lock(lock_);
  tunnels_[connection->number()] = OpenTunnel{connection, deviceId};
  return true;
}

void UsbmuxdSimulator::EndTunnel(const Connection& connection) {
  MutexLock lock(lock_);
  tunnels_.erase(connection.number());
}

void UsbmuxdSimulator::CutTunnels(int32_t deviceId) {
  MutexLock lock(lock_);
  // The connection is only shut down here; its entry stays until that thread's EndTunnel.
  for (const auto& [number, tunnel] : tunnels_) {
    if (tunnel.deviceId == deviceId) tunnel.connection->Shutdown();
  }
}

// ---- Observation ----

bool UsbmuxdSimulator::WaitForServiceRecord(uint16_t port, size_t index, ServiceRecord& out,
                                            std::chrono::milliseconds deadline) {
  return serviceRecords_.WaitFor(
      [&](const std::deque<ServiceRecord>& records, size_t /*dropped*/) {
        size_t seen = 0;
        for (const ServiceRecord& record : records) {
          if (record.port != port || seen++ != index) continue;
          out = record;
          return true;
        }
        return false;
      },
      deadline);
}

size_t UsbmuxdSimulator::ReceivedCount(const std::string& messageType) const {
  size_t count = 0;
  // The bool comparison adds 0 or 1.
  for (const RecordedPacket& packet : packets_.Items()) count += packet.messageType == messageType;
  return count;
}

bool UsbmuxdSimulator::WaitForListeners(size_t count, std::chrono::milliseconds deadline) {
  // The predicate takes lock_ itself. It is rechecked on each Notify from Listen, Forget, Stop and
  // Restart.
  return listenersChanged_.WaitUntil(
      [&] {
        MutexLock lock(lock_);
        return listeners_.size() >= count;
      },
      deadline);
}

}  // namespace muxbridge::sim
