#include "simulator/service_runner.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "simulator/pseudo_random_stream.h"
#include "simulator/socket_bytes.h"
#include "simulator/worker_thread.h"

namespace muxbridge::sim {

namespace {

// Large enough that throughput is bound by the socket, not by system calls.
constexpr size_t kBufferSize = 256 * 1024;
constexpr size_t kConstantPeriod = sizeof(kConstantText) - 1;
constexpr int kRelayConnectMilliseconds = 5000;

// Copies `from` to `to` until end of stream or an error; the count goes to
// `count`. True at an orderly end of stream.
bool Pump(int from, int to, std::vector<unsigned char>& buffer, uint64_t& count) {
  for (;;) {
    ssize_t n = ReceiveSome(from, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0 || !SendAllBytes(to, buffer.data(), static_cast<size_t>(n))) return false;
    count += static_cast<uint64_t>(n);
  }
}

void RunEcho(int fd, ServiceRecord& record) {
  std::vector<unsigned char> buffer(kBufferSize);
  record.completed = Pump(fd, fd, buffer, record.byteCount);
}

void RunSink(int fd, bool digest, ServiceRecord& record) {
  std::vector<unsigned char> buffer(kBufferSize);
  record.digest = digest ? kFnv1a64Offset : 0;
  for (;;) {
    ssize_t n = ReceiveSome(fd, buffer.data(), buffer.size());
    if (n == 0) record.completed = true;
    if (n <= 0) return;
    if (digest) record.digest = Fnv1a64(buffer.data(), static_cast<size_t>(n), record.digest);
    record.byteCount += static_cast<uint64_t>(n);
  }
}

void RunSource(int fd, const ServiceConfig& config, ServiceRecord& record) {
  // Constant text is written once with one spare period, so any offset into
  // the stream is a slice of the buffer.
  std::vector<unsigned char> buffer(kBufferSize + kConstantPeriod);
  if (!config.seed) {
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = kConstantText[i % kConstantPeriod];
  }
  const uint64_t limit = config.byteLimit.value_or(UINT64_MAX);
  while (record.byteCount < limit) {
    size_t size = static_cast<size_t>(std::min<uint64_t>(limit - record.byteCount, kBufferSize));
    const unsigned char* data = buffer.data() + record.byteCount % kConstantPeriod;
    if (config.seed) {
      FillPseudoRandom(*config.seed, record.byteCount, buffer.data(), size);
      data = buffer.data();
    }
    if (!SendAllBytes(fd, data, size)) break;
    record.byteCount += size;
  }
  record.completed = config.byteLimit && record.byteCount == limit;
}

// Server to client on a helper thread, client to server here; each end of
// stream is passed on as a half close. The helper also stops when the client
// connection is shut down under it (by the simulator), so a silent server
// cannot keep it.
void RunRelay(int fd, int serverFd, ServiceRecord& record) {
  WorkerThread back;
  const bool started = back.Start(
      [fd, serverFd] {
        std::vector<unsigned char> buffer(kBufferSize);
        for (;;) {
          pollfd fds[2] = {{serverFd, POLLIN, 0}, {fd, 0, 0}};
          if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
          }
          if ((fds[1].revents & (POLLHUP | POLLERR)) != 0) break;
          if (fds[0].revents == 0) continue;
          ssize_t n = ReceiveSome(serverFd, buffer.data(), buffer.size());
          if (n == 0) {
            shutdown(fd, SHUT_WR);
            return;
          }
          if (n < 0 || !SendAllBytes(fd, buffer.data(), static_cast<size_t>(n))) break;
        }
        shutdown(serverFd, SHUT_RDWR);
      },
      "sim relay");
  if (started) {
    std::vector<unsigned char> buffer(kBufferSize);
    record.completed = Pump(fd, serverFd, buffer, record.byteCount);
    shutdown(serverFd, record.completed ? SHUT_WR : SHUT_RDWR);
    back.Join();
  }
  close(serverFd);
}

// Connects the non-blocking `fd` within kRelayConnectMilliseconds, so a
// server that never answers cannot hold the connection's thread (and so the
// simulator's stop) for long, then makes it blocking. 0 or an errno.
int FinishConnect(int fd, const addrinfo* address) {
  if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    pollfd entry{fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&entry, 1, kRelayConnectMilliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return ETIMEDOUT;
    int problem = 0;
    socklen_t size = sizeof(problem);
    if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &problem, &size) != 0) return errno;
    if (problem != 0) return problem;
  }
  return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0 ? 0 : errno;
}

}  // namespace

int ConnectRelayServer(const ServiceConfig& config, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  int status =
      getaddrinfo(config.host.c_str(), std::to_string(config.port).c_str(), &hints, &addresses);
  if (status != 0) {
    error = config.host + ": " + gai_strerror(status);
    return -1;
  }
  int fd = -1;
  error = "no address for " + config.host;
  for (addrinfo* address = addresses; address != nullptr && fd < 0; address = address->ai_next) {
    fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                address->ai_protocol);
    if (fd < 0) continue;
    const int problem = FinishConnect(fd, address);
    if (problem != 0) {
      error = config.host + ":" + std::to_string(config.port) + ": " + std::strerror(problem);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(addresses);
  return fd;
}

ServiceRecord RunService(int fd, const ServiceConfig& config, int serverFd) {
  ServiceRecord record;
  record.kind = config.kind;
  switch (config.kind) {
    case ServiceKind::Echo:
      RunEcho(fd, record);
      break;
    case ServiceKind::Sink:
      RunSink(fd, config.digest, record);
      break;
    case ServiceKind::Source:
      RunSource(fd, config, record);
      break;
    case ServiceKind::Relay:
      RunRelay(fd, serverFd, record);
      break;
  }
  return record;
}

std::string ServiceRecordText(const ServiceRecord& record) {
  static const char* const kKindNames[] = {"echo", "sink", "source", "relay"};
  std::string text = kKindNames[static_cast<int>(record.kind)];
  if (record.port != 0) text += " port " + std::to_string(record.port);
  text += " finished: " + std::to_string(record.byteCount) + " bytes";
  if (record.digest != 0) {
    char digest[17];
    std::snprintf(digest, sizeof(digest), "%016" PRIx64, record.digest);
    text += std::string(", FNV-1a ") + digest;
  }
  if (!record.completed) text += " (cut short)";
  return text;
}

}  // namespace muxbridge::sim
