#include "simulator/service_runner.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/named_thread.h"
#include "platform/socket_io.h"
#include "simulator/lockdown_service.h"
#include "simulator/pseudo_random_stream.h"

namespace muxbridge::sim {

namespace {

// Large enough that throughput is bound by the socket, not by system calls.
constexpr size_t kBufferSize = 256 * 1024;
constexpr size_t kConstantPeriod = sizeof(kConstantText) - 1;
constexpr int kRelayConnectMilliseconds = 5000;

// Copies `from` to `to` until end of stream, an error or `stop`; the count
// goes to `count`. True at an orderly end of stream.
bool Pump(int from, int to, const StopFlag& stop, std::vector<unsigned char>& buffer,
          uint64_t& count) {
  std::string error;
  for (;;) {
    const ssize_t n = ReceiveSome(from, buffer.data(), buffer.size(), stop, error);
    if (n == 0) return true;
    if (n < 0 || !SendAll(to, buffer.data(), static_cast<int32_t>(n), stop, error)) return false;
    count += static_cast<uint64_t>(n);
  }
}

void RunEcho(int fd, const StopFlag& stop, ServiceRecord& record) {
  std::vector<unsigned char> buffer(kBufferSize);
  record.completed = Pump(fd, fd, stop, buffer, record.byteCount);
}

// Each piece is sent back once its delay has passed; the wait ends early at
// `stop`, so a stopping simulator is not held by a slow device.
void RunDelay(int fd, uint32_t milliseconds, const StopFlag& stop, ServiceRecord& record) {
  std::vector<unsigned char> buffer(kBufferSize);
  std::string error;
  for (;;) {
    const ssize_t n = ReceiveSome(fd, buffer.data(), buffer.size(), stop, error);
    if (n == 0) record.completed = true;
    if (n <= 0) return;
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    if (WaitForStop(stop, due) ||
        !SendAll(fd, buffer.data(), static_cast<int32_t>(n), stop, error)) {
      return;
    }
    record.byteCount += static_cast<uint64_t>(n);
  }
}

void RunSink(int fd, const ServiceConfig& config, const StopFlag& stop, ServiceRecord& record) {
  std::vector<unsigned char> buffer(kBufferSize);
  record.digest = config.digest ? kFnv1a64Offset : 0;
  const uint64_t limit = config.byteLimit.value_or(UINT64_MAX);
  std::string error;
  while (record.byteCount < limit) {
    const size_t wanted =
        static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - record.byteCount));
    const ssize_t n = ReceiveSome(fd, buffer.data(), wanted, stop, error);
    if (n == 0) record.completed = !config.byteLimit;
    if (n <= 0) return;
    if (config.digest) {
      record.digest = Fnv1a64(buffer.data(), static_cast<size_t>(n), record.digest);
    }
    record.byteCount += static_cast<uint64_t>(n);
  }
  record.completed = SendAll(fd, &kSinkAnswer, 1, stop, error);
}

void RunSource(int fd, const ServiceConfig& config, const StopFlag& stop, ServiceRecord& record) {
  // Constant text is written once with one spare period, so any offset into
  // the stream is a slice of the buffer.
  std::vector<unsigned char> buffer(kBufferSize + kConstantPeriod);
  if (!config.seed) {
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = kConstantText[i % kConstantPeriod];
  }
  const uint64_t limit = config.byteLimit.value_or(UINT64_MAX);
  std::string error;
  while (record.byteCount < limit) {
    size_t size = static_cast<size_t>(std::min<uint64_t>(limit - record.byteCount, kBufferSize));
    const unsigned char* data = buffer.data() + record.byteCount % kConstantPeriod;
    if (config.seed) {
      FillPseudoRandom(*config.seed, record.byteCount, buffer.data(), size);
      data = buffer.data();
    }
    if (!SendAll(fd, data, static_cast<int32_t>(size), stop, error)) break;
    record.byteCount += size;
  }
  record.completed = config.byteLimit && record.byteCount == limit;
}

void RunSerial(int fd, const std::string& serial, const StopFlag& stop, ServiceRecord& record) {
  const std::string line = serial + "\n";
  std::string error;
  record.completed = SendAll(fd, line.data(), static_cast<int32_t>(line.size()), stop, error);
  if (record.completed) record.byteCount = line.size();
}

// The server-to-client half of a relay, on a helper thread of its own.
struct RelayBack {
  int fd;
  int serverFd;
  const StopFlag& stop;

  // Copies until the server's end of stream, passed on as a half close. It
  // also stops when the client connection is shut down under it (by the
  // simulator) or `stop` is set, so a silent server cannot keep it.
  static void* Run(void* relay) {
    const auto* self = static_cast<RelayBack*>(relay);
    std::vector<unsigned char> buffer(kBufferSize);
    std::string error;
    for (;;) {
      pollfd fds[3] = {
          {self->serverFd, POLLIN, 0}, {self->fd, 0, 0}, {self->stop.wakeFd(), POLLIN, 0}};
      if (poll(fds, 3, self->stop.wakeFd() < 0 ? kSocketWaitRoundMilliseconds : -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (self->stop.IsSet() || (fds[1].revents & (POLLHUP | POLLERR)) != 0) break;
      if (fds[0].revents == 0) continue;
      const ssize_t n =
          ReceiveSome(self->serverFd, buffer.data(), buffer.size(), self->stop, error);
      if (n == 0) {
        shutdown(self->fd, SHUT_WR);
        return nullptr;
      }
      if (n < 0 || !SendAll(self->fd, buffer.data(), static_cast<int32_t>(n), self->stop, error)) {
        break;
      }
    }
    shutdown(self->serverFd, SHUT_RDWR);
    return nullptr;
  }
};

// Server to client on a helper thread, client to server here; each end of
// stream is passed on as a half close.
void RunRelay(int fd, UniqueFd server, const StopFlag& stop, ServiceRecord& record) {
  RelayBack back{fd, server.get(), stop};
  NamedThread thread;
  if (thread.Start(&RelayBack::Run, &back, "sim relay", kForwardingThreadStackSize) == 0) {
    std::vector<unsigned char> buffer(kBufferSize);
    record.completed = Pump(fd, server.get(), stop, buffer, record.byteCount);
    shutdown(server.get(), record.completed ? SHUT_WR : SHUT_RDWR);
    thread.Join();
  }
}

// Connects the non-blocking `fd` within kRelayConnectMilliseconds, so a
// server that never answers cannot hold the connection's thread (and so the
// simulator's stop) for long, then makes it blocking. 0 or an errno.
int FinishConnect(int fd, const addrinfo* address, const StopFlag& stop) {
  if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    std::string error;
    const WaitResult ready =
        WaitForSocketWithin(fd, SocketDirection::Writable, stop, kRelayConnectMilliseconds, error);
    if (ready == WaitResult::TimedOut) return ETIMEDOUT;
    if (ready == WaitResult::Stopped) return ECANCELED;
    int problem = 0;
    socklen_t size = sizeof(problem);
    if (ready != WaitResult::Ready || getsockopt(fd, SOL_SOCKET, SO_ERROR, &problem, &size) != 0) {
      return errno;
    }
    if (problem != 0) return problem;
  }
  return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0 ? 0 : errno;
}

}  // namespace

UniqueFd ConnectRelayServer(const ServiceConfig& config, const StopFlag& stop, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  int status =
      getaddrinfo(config.host.c_str(), std::to_string(config.port).c_str(), &hints, &addresses);
  if (status != 0) {
    error = config.host + ": " + gai_strerror(status);
    return UniqueFd();
  }
  UniqueFd fd;
  error = "no address for " + config.host;
  for (addrinfo* address = addresses; address != nullptr && !fd.valid();
       address = address->ai_next) {
    fd.reset(socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    address->ai_protocol));
    if (!fd.valid()) continue;
    const int problem = FinishConnect(fd.get(), address, stop);
    if (problem != 0) {
      error = config.host + ":" + std::to_string(config.port) + ": " + std::strerror(problem);
      fd.reset();
    }
  }
  freeaddrinfo(addresses);
  return fd;
}

ServiceRecord RunService(int fd, const ServiceConfig& config, const StopFlag& stop,
                         const SimulatedDevice& device, UniqueFd server) {
  ServiceRecord record;
  record.kind = config.kind;
  switch (config.kind) {
    case ServiceKind::Echo:
      RunEcho(fd, stop, record);
      break;
    case ServiceKind::Sink:
      RunSink(fd, config, stop, record);
      break;
    case ServiceKind::Source:
      RunSource(fd, config, stop, record);
      break;
    case ServiceKind::Relay:
      RunRelay(fd, std::move(server), stop, record);
      break;
    case ServiceKind::Delay:
      RunDelay(fd, config.delayMilliseconds, stop, record);
      break;
    case ServiceKind::Serial:
      RunSerial(fd, device.serial, stop, record);
      break;
    case ServiceKind::Lockdown:
      record.completed = ServeLockdown(fd, device.profile, stop, record.byteCount);
      break;
  }
  return record;
}

std::string ServiceRecordText(const ServiceRecord& record) {
  static const char* const kKindNames[] = {"echo",  "sink",   "source",  "relay",
                                           "delay", "serial", "lockdown"};
  std::string text = kKindNames[static_cast<int>(record.kind)];
  if (record.port != 0) text += " port " + std::to_string(record.port);
  text += " finished: " + std::to_string(record.byteCount) +
          (record.kind == ServiceKind::Lockdown ? " requests" : " bytes");
  if (record.digest != 0) {
    char digest[17];
    std::snprintf(digest, sizeof(digest), "%016" PRIx64, record.digest);
    text += std::string(", FNV-1a ") + digest;
  }
  if (!record.completed) text += " (cut short)";
  return text;
}

}  // namespace muxbridge::sim
