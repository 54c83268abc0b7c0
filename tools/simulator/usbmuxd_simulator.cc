#include "simulator/usbmuxd_simulator.h"

#include <deque>
#include <utility>

#include "plist/plist_dict.h"
#include "plist/xml_plist_reader.h"
#include "simulator/socket_bytes.h"

namespace muxbridge::sim {

namespace {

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

UsbmuxdSimulator::UsbmuxdSimulator(std::string socketPath)
    : server_(std::move(socketPath),
              [this](const std::shared_ptr<Connection>& connection) { Serve(connection); }) {}

UsbmuxdSimulator::~UsbmuxdSimulator() { Stop(); }

bool UsbmuxdSimulator::Start(std::string* error) {
  std::string reason;
  if (server_.Start(reason)) return true;
  if (error != nullptr) *error = reason;
  return false;
}

void UsbmuxdSimulator::Stop() {
  server_.Stop();
  listenersChanged_.Notify();
}

void UsbmuxdSimulator::SetObserver(std::function<void(const std::string& line)> observer) {
  MutexLock lock(observerMu_);
  observer_ = std::move(observer);
}

void UsbmuxdSimulator::Observe(const std::string& line) {
  MutexLock lock(observerMu_);
  if (observer_) observer_(line);
}

// ---- Devices ----

int32_t UsbmuxdSimulator::AttachDevice(const std::string& serial, int32_t productId) {
  MutexLock broadcast(broadcastMu_);
  const SimulatedDevice device = policy_.Attach(serial, productId);
  Broadcast(AttachedEventPacket(device), BinaryAttachedPacket(device));
  return device.deviceId;
}

bool UsbmuxdSimulator::AttachDeviceAs(int32_t deviceId, const std::string& serial,
                                      int32_t productId) {
  MutexLock broadcast(broadcastMu_);
  const SimulatedDevice device{deviceId, serial, productId};
  if (!policy_.AttachAs(device)) return false;
  Broadcast(AttachedEventPacket(device), BinaryAttachedPacket(device));
  return true;
}

void UsbmuxdSimulator::SendRawToListeners(const Bytes& bytes) {
  MutexLock broadcast(broadcastMu_);
  Broadcast(bytes, bytes);
}

bool UsbmuxdSimulator::DetachDevice(int32_t deviceId) {
  MutexLock broadcast(broadcastMu_);
  if (!policy_.Detach(deviceId)) return false;
  Broadcast(DetachedEventPacket(deviceId), BinaryDetachedPacket(deviceId));
  return true;
}

void UsbmuxdSimulator::Restart() {
  {
    MutexLock broadcast(broadcastMu_);
    policy_.Restart();
    MutexLock lock(mu_);
    listeners_.clear();
    server_.connections().ShutdownAll();
  }
  listenersChanged_.Notify();
}

void UsbmuxdSimulator::Broadcast(const Bytes& plistEvent, const Bytes& binaryEvent) {
  std::map<uint64_t, Listener> listeners;
  {
    MutexLock lock(mu_);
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
      MutexLock lock(mu_);
      listeners_.erase(number);
    }
    Observe("connection " + std::to_string(number) + ": event not taken -> closed");
  }
}

// ---- Connections ----

void UsbmuxdSimulator::Serve(const std::shared_ptr<Connection>& connection) {
  acceptTimes_.Append(std::chrono::steady_clock::now());
  const std::string prefix = "connection " + std::to_string(connection->number()) + ": ";
  Observe("connection " + std::to_string(connection->number()) + " accepted");
  const int fd = connection->fd();
  std::optional<ServiceRecord> record;
  bool listening = false;
  for (;;) {
    unsigned char head[kUsbmuxdHeaderSize];
    if (!ReceiveExact(fd, head, sizeof(head))) break;
    const UsbmuxdPacket header = UsbmuxdPacket::Decode(head);
    if (header.length < kUsbmuxdHeaderSize || header.length > kMaxRequestLength) {
      Observe(prefix + "length " + std::to_string(header.length) + " -> closed");
      break;
    }
    Bytes body(header.length - kUsbmuxdHeaderSize);
    if (!ReceiveExact(fd, body.data(), body.size())) break;
    packets_.Append(
        RecordedPacket{connection->number(), header, body, MessageTypeOf(header, body)});
    // A listening client has nothing more to ask: the daemon drops one that does.
    if (listening) {
      Observe(prefix + "request while listening -> closed");
      break;
    }
    const Reply reply = policy_.Answer(connection->number(), header, body);
    Observe(prefix + reply.summary);
    listening = reply.next == Reply::Next::Listen;
    if (!CarryOut(connection, reply, record)) break;
  }
  {
    MutexLock lock(mu_);
    listeners_.erase(connection->number());
  }
  policy_.ForgetConnection(connection->number());
  listenersChanged_.Notify();
  if (record) {
    // Our own shutdown looks like the peer's end of stream to the service.
    if (connection->cutOff()) record->completed = false;
    record->connection = connection->number();
    serviceRecords_.Append(*record);
    Observe(prefix + ServiceRecordText(*record));
  }
}

bool UsbmuxdSimulator::CarryOut(const std::shared_ptr<Connection>& connection, const Reply& reply,
                                std::optional<ServiceRecord>& record) {
  switch (reply.next) {
    case Reply::Next::ReadMore:
      if (!reply.bytes.empty()) connection->Send(reply.bytes.data(), reply.bytes.size());
      return true;
    case Reply::Next::Listen: {
      // The reply and the devices present go out under the broadcast lock,
      // so no device attached meanwhile is missed or reported twice.
      bool taken = false;
      {
        MutexLock broadcast(broadcastMu_);
        Bytes bytes = reply.bytes;
        const Bytes events = policy_.AttachedEvents(reply.format);
        bytes.insert(bytes.end(), events.begin(), events.end());
        {
          MutexLock lock(mu_);
          listeners_[connection->number()] = Listener{connection, reply.format};
        }
        taken = connection->SendOrShutdown(bytes.data(), bytes.size(),
                                           kListenerPatienceMilliseconds);
      }
      if (!taken) {
        Observe("connection " + std::to_string(connection->number()) +
                ": devices not taken -> closed");
      }
      listenersChanged_.Notify();
      return true;
    }
    case Reply::Next::Close:
      return false;
    case Reply::Next::Serve:
      break;
  }
  int serverFd = -1;
  if (reply.service.kind == ServiceKind::Relay) {
    std::string error;
    serverFd = ConnectRelayServer(reply.service, error);
    if (serverFd < 0) {
      // A device port whose server is not there refuses, as a closed port does.
      const Bytes refused = ResultIn(reply.format, reply.tag, UsbmuxdResult::ConnectionRefused);
      connection->Send(refused.data(), refused.size());
      Observe("connection " + std::to_string(connection->number()) + ": relay failed, " + error +
              " -> result " +
              std::to_string(static_cast<int32_t>(UsbmuxdResult::ConnectionRefused)));
      return true;
    }
  }
  connection->Send(reply.bytes.data(), reply.bytes.size());
  record = RunService(connection->fd(), reply.service, serverFd);
  record->port = reply.port;
  record->deviceId = reply.deviceId;
  return false;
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

bool UsbmuxdSimulator::WaitForListeners(size_t count, std::chrono::milliseconds deadline) {
  return listenersChanged_.WaitUntil(
      [&] {
        MutexLock lock(mu_);
        return listeners_.size() >= count;
      },
      deadline);
}

}  // namespace muxbridge::sim
