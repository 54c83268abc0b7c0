#include "simulator/usbmuxd_simulator.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/log.h"
#include "plist/xml_plist_reader.h"
#include "simulator/pseudo_random_stream.h"
#include "simulator/usbmuxd_messages.h"

namespace muxbridge::sim {

namespace {

// Service buffers: large enough that throughput is bound by the socket, not
// by system calls.
constexpr size_t kServiceBufferSize = 256 * 1024;

bool ReadExact(int fd, unsigned char* buffer, size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// recv that retries EINTR: > 0 bytes, 0 at EOF, -1 on error.
ssize_t ReceiveSome(int fd, unsigned char* buffer, size_t size) {
  for (;;) {
    ssize_t n = recv(fd, buffer, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

uint32_t KindBit(const std::string& messageType) {
  if (messageType == "Listen") return kListenRequests;
  if (messageType == "Connect") return kConnectRequests;
  return kOtherRequests;
}

size_t KindIndex(uint32_t bit) { return bit == kListenRequests ? 0 : bit == kConnectRequests ? 1 : 2; }

void SetMask(uint32_t& mask, bool on, uint32_t requests) {
  if (on) {
    mask |= requests;
  } else {
    mask &= ~requests;
  }
}

void Append(std::vector<unsigned char>& out, const std::vector<unsigned char>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

// One accepted client. `fd` is closed only by the connection's own thread,
// and only while holding both `sendMu` and the simulator's mu_ (after which
// it is -1). So a writer holding `sendMu`, or anyone holding mu_ who sees
// `closed` false, may use it. `listening` and `closed` are guarded by the
// simulator's mu_; `thread` is written under mu_ by the accept thread and
// joined by whoever removed the connection from connections_.
struct UsbmuxdSimulator::Connection {
  Connection(uint64_t number, int fd) : number(number), fd(fd) {}

  const uint64_t number;
  int fd;
  Mutex sendMu;
  bool listening = false;
  bool closed = false;
  bool cutOff = false;  // shut down by the simulator, not ended by the peer
  std::thread thread;
};

// ---- ChangeSignal ----

uint64_t UsbmuxdSimulator::ChangeSignal::Generation() {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

void UsbmuxdSimulator::ChangeSignal::Notify() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

bool UsbmuxdSimulator::ChangeSignal::WaitForChange(uint64_t seen,
                                                   std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, until, [&] { return generation_ != seen; });
}

template <typename Condition>
bool UsbmuxdSimulator::WaitFor(Condition condition, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    uint64_t seen = changed_.Generation();
    if (condition()) return true;
    if (!changed_.WaitForChange(seen, until)) return condition();
  }
}

// ---- Lifecycle ----

UsbmuxdSimulator::UsbmuxdSimulator(std::string socketPath) : socketPath_(std::move(socketPath)) {}

UsbmuxdSimulator::~UsbmuxdSimulator() { Stop(); }

bool UsbmuxdSimulator::Start() {
  MutexLock lifecycle(lifecycleMu_);
  {
    MutexLock lock(mu_);
    if (serving_) return true;
  }
  if (!StartAccepting()) return false;
  {
    MutexLock lock(mu_);
    serving_ = true;
    refusing_ = false;
  }
  changed_.Notify();
  return true;
}

void UsbmuxdSimulator::Stop() {
  MutexLock lifecycle(lifecycleMu_);
  StopAccepting();
  std::vector<std::shared_ptr<Connection>> all;
  {
    MutexLock lock(mu_);
    serving_ = false;
    refusing_ = false;
    for (const auto& connection : connections_) {
      connection->listening = false;
      connection->cutOff = true;
      if (!connection->closed) shutdown(connection->fd, SHUT_RDWR);
    }
    all.swap(connections_);
  }
  for (const auto& connection : all) {
    if (connection->thread.joinable()) connection->thread.join();
  }
  changed_.Notify();
}

bool UsbmuxdSimulator::running() const {
  MutexLock lock(mu_);
  return serving_;
}

bool UsbmuxdSimulator::SetRefuseConnections(bool on) {
  MutexLock lifecycle(lifecycleMu_);
  {
    MutexLock lock(mu_);
    if (!serving_ || refusing_ == on) return true;
  }
  if (on) {
    StopAccepting();
  } else if (!StartAccepting()) {
    return false;
  }
  {
    MutexLock lock(mu_);
    refusing_ = on;
  }
  changed_.Notify();
  return true;
}

bool UsbmuxdSimulator::StartAccepting() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath_.empty() || socketPath_.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);

  // A socket file left behind by an earlier run would make bind fail.
  unlink(socketPath_.c_str());
  int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd < 0) return false;
  if (bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(listenFd);
    return false;
  }
  // Anyone may connect, as to the real daemon.
  chmod(socketPath_.c_str(), 0666);
  int wakeFd = -1;
  if (listen(listenFd, SOMAXCONN) != 0 ||
      (wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
    close(listenFd);
    unlink(socketPath_.c_str());
    return false;
  }
  MutexLock lock(mu_);
  listenFd_ = listenFd;
  wakeFd_ = wakeFd;
  acceptThread_ = std::thread(&UsbmuxdSimulator::AcceptLoop, this, listenFd, wakeFd);
  return true;
}

void UsbmuxdSimulator::StopAccepting() {
  std::thread acceptThread;
  int listenFd;
  int wakeFd;
  {
    MutexLock lock(mu_);
    acceptThread = std::move(acceptThread_);
    listenFd = std::exchange(listenFd_, -1);
    wakeFd = std::exchange(wakeFd_, -1);
  }
  if (wakeFd >= 0) {
    uint64_t one = 1;
    while (write(wakeFd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  }
  if (acceptThread.joinable()) acceptThread.join();
  if (wakeFd >= 0) close(wakeFd);
  if (listenFd >= 0) {
    close(listenFd);
    unlink(socketPath_.c_str());
  }
}

void UsbmuxdSimulator::AcceptLoop(int listenFd, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;

    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: back off briefly instead of spinning on
      // a listening socket that stays readable, still heeding the wake-up.
      pollfd wake{wakeFd, POLLIN, 0};
      if (poll(&wake, 1, 10) > 0) break;
      continue;
    }
    uint64_t number;
    {
      MutexLock lock(mu_);
      number = ++acceptCount_;
      acceptTimes_.push_back(std::chrono::steady_clock::now());
    }
    // Reported before the connection's thread can report its first request.
    Observe("connection " + std::to_string(number) + " accepted");
    {
      MutexLock lock(mu_);
      auto connection = std::make_shared<Connection>(number, fd);
      connections_.push_back(connection);
      connection->thread = std::thread(&UsbmuxdSimulator::ServeConnection, this, connection);
    }
    changed_.Notify();
    ReapClosedConnections();
  }
}

void UsbmuxdSimulator::ReapClosedConnections() {
  std::vector<std::shared_ptr<Connection>> closed;
  {
    MutexLock lock(mu_);
    auto open = std::stable_partition(connections_.begin(), connections_.end(),
                                      [](const auto& connection) { return !connection->closed; });
    closed.assign(std::make_move_iterator(open), std::make_move_iterator(connections_.end()));
    connections_.erase(open, connections_.end());
  }
  for (const auto& connection : closed) connection->thread.join();
}

void UsbmuxdSimulator::SetObserver(std::function<void(const std::string& line)> observer) {
  MutexLock lock(mu_);
  observer_ = std::move(observer);
}

void UsbmuxdSimulator::Observe(const std::string& line) {
  std::function<void(const std::string&)> observer;
  {
    MutexLock lock(mu_);
    observer = observer_;
  }
  if (observer) observer(line);
}

// ---- Connections ----

void UsbmuxdSimulator::ServeConnection(const std::shared_ptr<Connection>& connection) {
  const int fd = connection->fd;
  std::vector<unsigned char> body;
  std::optional<ServiceRecord> record;
  for (;;) {
    unsigned char head[kUsbmuxdHeaderSize];
    if (!ReadExact(fd, head, sizeof(head))) break;
    const UsbmuxdPacket header = UsbmuxdPacket::Decode(head);
    if (header.length < kUsbmuxdHeaderSize || header.length > kMaxRequestLength) break;
    body.resize(header.length - kUsbmuxdHeaderSize);
    if (!ReadExact(fd, body.data(), body.size())) break;

    PlistDict request;
    if (header.version == kUsbmuxdProtocolVersion) {
      std::string text(body.begin(), body.end());
      ReadXmlPlist(text.c_str(), request);
    }
    RecordedPacket packet;
    packet.connection = connection->number;
    packet.time = std::chrono::steady_clock::now();
    packet.header = header;
    packet.body = body;
    request.GetString("MessageType", packet.messageType);
    {
      MutexLock lock(mu_);
      packets_.push_back(std::move(packet));
    }
    changed_.Notify();

    const Next next = HandleRequest(connection, header, request);
    if (next.step == Next::Step::Close) break;
    if (next.step == Next::Step::Serve) {
      record = RunService(*connection, next);
      break;
    }
  }
  FinishConnection(*connection);
  if (record) {
    {
      MutexLock lock(mu_);
      // Our own shutdown looks like the peer's EOF to the service.
      if (connection->cutOff) record->completed = false;
      serviceRecords_.push_back(*record);
    }
    static const char* const kKindNames[] = {"echo", "sink", "source"};
    char digest[17];
    std::snprintf(digest, sizeof(digest), "%016" PRIx64, record->digest);
    Observe("connection " + std::to_string(connection->number) + ": " +
            kKindNames[static_cast<int>(record->kind)] + " port " + std::to_string(record->port) +
            " finished: " + std::to_string(record->byteCount) + " bytes" +
            (record->kind == ServiceKind::Sink ? std::string(", FNV-1a ") + digest : "") +
            (record->completed ? "" : " (cut short)"));
  }
  changed_.Notify();
}

void UsbmuxdSimulator::FinishConnection(Connection& connection) {
  // Wakes a writer blocked on this client before its lock is taken. A
  // source's unread input stays queued, so the close below still tells the
  // peer that data was left unread.
  shutdown(connection.fd, SHUT_RDWR);
  MutexLock send(connection.sendMu);
  MutexLock lock(mu_);
  connection.closed = true;
  connection.listening = false;
  close(connection.fd);
  connection.fd = -1;
}

bool UsbmuxdSimulator::SendTo(Connection& connection, const std::vector<unsigned char>& bytes) {
  MutexLock send(connection.sendMu);
  if (connection.fd < 0) return false;
  return WriteAll(connection.fd, bytes.data(), bytes.size());
}

UsbmuxdSimulator::Next UsbmuxdSimulator::HandleRequest(
    const std::shared_ptr<Connection>& connection, const UsbmuxdPacket& header,
    const PlistDict& request) {
  const std::string number = "connection " + std::to_string(connection->number) + ": ";
  if (header.version != kUsbmuxdProtocolVersion) {
    const unsigned char code[4] = {static_cast<unsigned char>(UsbmuxdResult::BadVersion), 0, 0, 0};
    SendTo(*connection,
           FrameBytes(std::string(reinterpret_cast<const char*>(code), sizeof(code)),
                      FrameOptions().WithVersion(0).WithMessage(1).WithTag(header.tag)));
    Observe(number + "version " + std::to_string(header.version) + " -> result " +
            std::to_string(static_cast<int32_t>(UsbmuxdResult::BadVersion)));
    return {};
  }

  std::string messageType;
  request.GetString("MessageType", messageType);
  const uint32_t kind = KindBit(messageType);
  Next next;
  UsbmuxdResult code = UsbmuxdResult::BadCommand;
  ReplyScript script;
  {
    MutexLock lock(mu_);
    script = script_;
    if (kind == kListenRequests) {
      code = listenResult_;
    } else if (kind == kConnectRequests) {
      int32_t deviceId;
      int32_t portNumber;
      if (request.GetInteger("DeviceID", deviceId) && request.GetInteger("PortNumber", portNumber)) {
        next.port = SwapPortBytes(static_cast<uint16_t>(portNumber));
        next.deviceId = deviceId;
        auto service = services_.find(next.port);
        if (service != services_.end()) next.service = service->second;
        if (devices_.count(deviceId) == 0) {
          code = UsbmuxdResult::BadDevice;
        } else {
          code = next.service ? UsbmuxdResult::Ok : UsbmuxdResult::ConnectionRefused;
        }
      }
      if (connectResult_) code = *connectResult_;
    }
  }

  if ((script.drop & kind) != 0) {
    Observe(number + messageType + " -> dropped");
    Next drop;
    drop.step = Next::Step::Close;
    return drop;
  }
  if ((script.never & kind) != 0) {
    Observe(number + messageType + " -> no reply");
    return {};
  }

  const uint32_t message = script.message[KindIndex(kind)];
  const bool withoutNumber = (script.withoutNumber & kind) != 0;
  const bool numberAsString = (script.numberAsString & kind) != 0;
  const bool wellFormed = message == kUsbmuxdMessagePlist && !withoutNumber && !numberAsString;

  std::vector<unsigned char> reply;
  if ((script.otherTagFirst & kind) != 0) {
    Append(reply, FramePacket(*MakeResultMessage(1), FrameOptions().WithTag(header.tag + 1)));
  }
  PlistDict result;
  result.SetString("MessageType", "Result");
  if (numberAsString) {
    result.SetString("Number", std::to_string(static_cast<int32_t>(code)).c_str());
  } else if (!withoutNumber) {
    result.SetInteger("Number", static_cast<int32_t>(code));
  }
  Append(reply, FramePacket(result, FrameOptions().WithMessage(message).WithTag(header.tag)));

  std::string line = number + messageType;
  if (kind == kConnectRequests) {
    line += " device " + std::to_string(next.deviceId) + " port " + std::to_string(next.port);
  }
  line += " -> result " + std::to_string(static_cast<int32_t>(code));

  if (kind == kListenRequests && code == UsbmuxdResult::Ok && wellFormed) {
    // The reply and the devices present go out under the broadcast lock, so
    // no device attached meanwhile is missed or reported twice.
    {
      MutexLock broadcast(broadcastMu_);
      {
        MutexLock lock(mu_);
        connection->listening = !connection->closed;
        for (const auto& [deviceId, device] : devices_) {
          Append(reply, FramePacket(*MakeAttachedEvent(deviceId, device.serial, device.productId)));
        }
      }
      SendTo(*connection, reply);
    }
    changed_.Notify();
    Observe(line);
    return {};
  }
  SendTo(*connection, reply);
  Observe(line);
  if (kind == kConnectRequests && code == UsbmuxdResult::Ok && wellFormed) {
    next.step = Next::Step::Serve;
    return next;
  }
  return {};
}

std::optional<ServiceRecord> UsbmuxdSimulator::RunService(Connection& connection, const Next& next) {
  const int fd = connection.fd;
  ServiceRecord record;
  record.port = next.port;
  record.deviceId = next.deviceId;
  record.connection = connection.number;
  std::vector<unsigned char> buffer(kServiceBufferSize);

  if (!next.service) {
    // Accepted without a service: swallow everything until the peer closes.
    while (ReceiveSome(fd, buffer.data(), buffer.size()) > 0) {
    }
    return std::nullopt;
  }

  record.kind = next.service->kind;
  switch (next.service->kind) {
    case ServiceKind::Echo:
      for (;;) {
        ssize_t n = ReceiveSome(fd, buffer.data(), buffer.size());
        if (n == 0) record.completed = true;
        if (n <= 0 || !WriteAll(fd, buffer.data(), static_cast<size_t>(n))) break;
        record.byteCount += static_cast<uint64_t>(n);
      }
      break;
    case ServiceKind::Sink: {
      const bool digest = next.service->digest;
      record.digest = digest ? kFnv1a64Offset : 0;
      for (;;) {
        ssize_t n = ReceiveSome(fd, buffer.data(), buffer.size());
        if (n == 0) record.completed = true;
        if (n <= 0) break;
        if (digest) record.digest = Fnv1a64(buffer.data(), static_cast<size_t>(n), record.digest);
        record.byteCount += static_cast<uint64_t>(n);
      }
      break;
    }
    case ServiceKind::Source: {
      const uint64_t total = next.service->byteCount;
      const uint32_t seed = next.service->seed;
      while (record.byteCount < total) {
        size_t size = static_cast<size_t>(std::min<uint64_t>(total - record.byteCount, buffer.size()));
        FillPseudoRandom(seed, record.byteCount, buffer.data(), size);
        if (!WriteAll(fd, buffer.data(), size)) break;
        record.byteCount += size;
      }
      record.completed = record.byteCount == total;
      break;
    }
  }
  return record;
}

// ---- Devices ----

bool UsbmuxdSimulator::AddDevice(int32_t deviceId, const std::string& serial, int32_t productId) {
  {
    MutexLock lock(mu_);
    if (!devices_.emplace(deviceId, Device{serial, productId}).second) return false;
  }
  changed_.Notify();
  BroadcastToListeners(FramePacket(*MakeAttachedEvent(deviceId, serial, productId)));
  return true;
}

int32_t UsbmuxdSimulator::AttachDevice(const std::string& serial, int32_t productId) {
  MutexLock broadcast(broadcastMu_);
  int32_t deviceId;
  {
    MutexLock lock(mu_);
    while (devices_.count(nextDeviceId_) != 0) ++nextDeviceId_;
    deviceId = nextDeviceId_++;
  }
  AddDevice(deviceId, serial, productId);
  return deviceId;
}

bool UsbmuxdSimulator::AttachDeviceAs(int32_t deviceId, const std::string& serial,
                                      int32_t productId) {
  MutexLock broadcast(broadcastMu_);
  return AddDevice(deviceId, serial, productId);
}

void UsbmuxdSimulator::DetachDevice(int32_t deviceId) {
  MutexLock broadcast(broadcastMu_);
  {
    MutexLock lock(mu_);
    if (devices_.erase(deviceId) == 0) return;
  }
  changed_.Notify();
  BroadcastToListeners(FramePacket(*MakeDetachedEvent(deviceId)));
}

size_t UsbmuxdSimulator::DeviceCount() const {
  MutexLock lock(mu_);
  return devices_.size();
}

// ---- Services ----

void UsbmuxdSimulator::AddEchoService(uint16_t port) {
  MutexLock lock(mu_);
  services_[port] = Service{ServiceKind::Echo, 0, 0, false};
}

void UsbmuxdSimulator::AddSinkService(uint16_t port, bool computeDigest) {
  MutexLock lock(mu_);
  services_[port] = Service{ServiceKind::Sink, 0, 0, computeDigest};
}

void UsbmuxdSimulator::AddSourceService(uint16_t port, uint64_t byteCount, uint32_t seed) {
  MutexLock lock(mu_);
  services_[port] = Service{ServiceKind::Source, byteCount, seed, false};
}

void UsbmuxdSimulator::RemoveService(uint16_t port) {
  MutexLock lock(mu_);
  services_.erase(port);
}

bool UsbmuxdSimulator::FindServiceRecord(uint16_t port, size_t index, ServiceRecord& out) const {
  MutexLock lock(mu_);
  for (const ServiceRecord& record : serviceRecords_) {
    if (record.port != port) continue;
    if (index-- == 0) {
      out = record;
      return true;
    }
  }
  return false;
}

bool UsbmuxdSimulator::WaitForServiceRecord(uint16_t port, size_t index, ServiceRecord& out,
                                            std::chrono::milliseconds deadline) {
  return WaitFor([&] { return FindServiceRecord(port, index, out); }, deadline);
}

std::vector<ServiceRecord> UsbmuxdSimulator::ServiceRecords() const {
  MutexLock lock(mu_);
  return serviceRecords_;
}

// ---- Script switches ----

void UsbmuxdSimulator::SetListenResult(UsbmuxdResult code) {
  MutexLock lock(mu_);
  listenResult_ = code;
}

void UsbmuxdSimulator::SetConnectResult(std::optional<UsbmuxdResult> code) {
  MutexLock lock(mu_);
  connectResult_ = code;
}

void UsbmuxdSimulator::SetReplyOtherTagFirst(bool on, uint32_t requests) {
  MutexLock lock(mu_);
  SetMask(script_.otherTagFirst, on, requests);
}

void UsbmuxdSimulator::SetReplyMessage(uint32_t message, uint32_t requests) {
  MutexLock lock(mu_);
  for (uint32_t bit : {kListenRequests, kConnectRequests, kOtherRequests}) {
    if ((requests & bit) != 0) script_.message[KindIndex(bit)] = message;
  }
}

void UsbmuxdSimulator::SetReplyWithoutNumber(bool on, uint32_t requests) {
  MutexLock lock(mu_);
  SetMask(script_.withoutNumber, on, requests);
}

void UsbmuxdSimulator::SetReplyNumberAsString(bool on, uint32_t requests) {
  MutexLock lock(mu_);
  SetMask(script_.numberAsString, on, requests);
}

void UsbmuxdSimulator::SetDropInsteadOfReply(bool on, uint32_t requests) {
  MutexLock lock(mu_);
  SetMask(script_.drop, on, requests);
}

void UsbmuxdSimulator::SetNeverReply(bool on, uint32_t requests) {
  MutexLock lock(mu_);
  SetMask(script_.never, on, requests);
}

// ---- Raw injection ----

void UsbmuxdSimulator::BroadcastToListeners(const std::vector<unsigned char>& bytes) {
  std::vector<std::shared_ptr<Connection>> listeners;
  {
    MutexLock lock(mu_);
    for (const auto& connection : connections_) {
      if (connection->listening) listeners.push_back(connection);
    }
  }
  for (const auto& connection : listeners) SendTo(*connection, bytes);
}

void UsbmuxdSimulator::SendRawToListeners(const std::vector<unsigned char>& bytes) {
  MutexLock broadcast(broadcastMu_);
  BroadcastToListeners(bytes);
}

void UsbmuxdSimulator::CloseListenerConnections() {
  {
    MutexLock lock(mu_);
    for (const auto& connection : connections_) {
      if (!connection->listening) continue;
      connection->listening = false;
      connection->cutOff = true;
      shutdown(connection->fd, SHUT_RDWR);
    }
  }
  changed_.Notify();
}

void UsbmuxdSimulator::CloseAllConnections() {
  {
    MutexLock lock(mu_);
    for (const auto& connection : connections_) {
      connection->listening = false;
      connection->cutOff = true;
      if (!connection->closed) shutdown(connection->fd, SHUT_RDWR);
    }
  }
  changed_.Notify();
}

bool UsbmuxdSimulator::WaitForListeners(size_t count, std::chrono::milliseconds deadline) {
  return WaitFor([&] { return ListenerCount() >= count; }, deadline);
}

// ---- Observation ----

uint64_t UsbmuxdSimulator::AcceptCount() const {
  MutexLock lock(mu_);
  return acceptCount_;
}

std::vector<std::chrono::steady_clock::time_point> UsbmuxdSimulator::AcceptTimes() const {
  MutexLock lock(mu_);
  return acceptTimes_;
}

std::vector<RecordedPacket> UsbmuxdSimulator::ReceivedPackets() const {
  MutexLock lock(mu_);
  return packets_;
}

bool UsbmuxdSimulator::WaitForPackets(size_t count, std::chrono::milliseconds deadline) {
  return WaitFor(
      [&] {
        MutexLock lock(mu_);
        return packets_.size() >= count;
      },
      deadline);
}

void UsbmuxdSimulator::ClearRecordedPackets() {
  MutexLock lock(mu_);
  packets_.clear();
}

size_t UsbmuxdSimulator::ListenerCount() const {
  MutexLock lock(mu_);
  return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                           [](const auto& c) { return c->listening; }));
}

size_t UsbmuxdSimulator::OpenConnectionCount() const {
  MutexLock lock(mu_);
  return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                           [](const auto& c) { return !c->closed; }));
}

}  // namespace muxbridge::sim
