/*
 * Client helpers of the benchmark: they open connections to an endpoint, push traffic through them
 * and time it with a steady clock, turning results into rates or per-sample latencies. Connect
 * yields a blocking socket. SendAllBytes, ReceiveExactly and ReceiveUntilEnd each wait through
 * poll for at most a stall time without progress, and the measurement functions build on them.
 * ReceiveOnAll serves many sockets from one poll loop. A failure shows up as -1 or as a vector
 * shorter than asked for.
 */
#include "bench_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/socket_io.h"
#include "testing/wait.h"

namespace muxbridge::bench {

namespace {

using Clock = std::chrono::steady_clock;

// How long SetUps waits for each echoed byte: much shorter than kStallMilliseconds, so an
// unanswered set-up is counted as lost after 1 s.
constexpr int kSetUpLostMilliseconds = 1000;
// So many set-ups lost one after another means the relay has wedged.
constexpr int kLostInARowMeansWedged = 20;
// 1 MiB, the size of each send chunk and receive buffer.
constexpr size_t kChunk = 1 << 20;

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }
double Microseconds(Clock::duration elapsed) {
  return std::chrono::duration<double, std::micro>(elapsed).count();
}
// Rate from `start` until now, in 10^6 bytes per second: 1e9 bytes in 2 s gives 500.
double MegabytesPerSecond(uint64_t bytes, Clock::time_point start) {
  return static_cast<double>(bytes) / Seconds(Clock::now() - start) / 1e6;
}

int ConnectTo(int fd, const Endpoint& endpoint) {
  if (endpoint.path.empty()) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(endpoint.port);
    const int on = 1;
    // Keeps one-byte round trips from being held back by Nagle's algorithm.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", endpoint.path.c_str());
  return connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Sends `bytes` of `fill` in chunks.
bool SendBytes(int fd, uint64_t bytes, char fill) {
  std::vector<char> chunk(kChunk, fill);
  // Every pass sends a full chunk except the last: 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB.
  // Zero bytes sends nothing.
  for (uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
    if (!SendAllBytes(fd, chunk.data(), std::min<uint64_t>(chunk.size(), bytes - sent))) {
      return false;
    }
  }
  return true;
}

// How a connection of ReceiveOnAll is done.
enum class Done {
  AtCount,           // once it has the bytes expected
  AtCountAndClosed,  // the same, and then it is closed, as a client that has its answer
  AtEnd,             // at the end of the stream, after exactly the bytes expected
};

// Reads every descriptor of `fds` until each is done. False on an error, a
// wrong count or a stall of all of them.
bool ReceiveOnAll(std::vector<UniqueFd>& fds, uint64_t expected, Done doneAt) {
  std::vector<uint64_t> received(fds.size(), 0);
  std::vector<bool> done(fds.size(), false);
  std::vector<char> buffer(kChunk);
  // `left` counts the descriptors not yet done. Each round rebuilds the poll list from those, and
  // `which` maps a poll entry back to its index in `fds`.
  for (size_t left = fds.size(); left > 0;) {
    std::vector<pollfd> entries;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      entries.push_back({fds[i].get(), POLLIN, 0});
      which.push_back(i);
    }
    // A timeout (0) means no socket made progress within the stall time, and the whole call fails.
    const int ready = poll(entries.data(), entries.size(), kStallMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    for (size_t k = 0; k < entries.size(); ++k) {
      if (entries[k].revents == 0) continue;
      const size_t i = which[k];
      // MSG_DONTWAIT because Connect left the sockets blocking. An EAGAIN skips this socket
      // instead of blocking the others. A POLLHUP or POLLERR surfaces here as 0 or an error.
      const ssize_t n = recv(fds[i].get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // The end of the stream before the expected count is a failure. With AtEnd, a 0 that arrives
      // after exactly `expected` bytes marks the connection done.
      if (n < 0 || (n == 0 && received[i] != expected)) return false;
      received[i] += static_cast<uint64_t>(n);
      if (received[i] > expected) return false;
      // With expected 10, AtCount finishes at the tenth byte. AtEnd keeps polling until recv
      // returns 0, and an eleventh byte makes received 11 and fails.
      if (n == 0 || (doneAt != Done::AtEnd && received[i] == expected)) {
        done[i] = true;
        --left;
        // Closes this client as soon as it has its answer. It is never polled again, since it is
        // marked done.
        if (doneAt == Done::AtCountAndClosed) fds[i].reset();
      }
    }
  }
  return true;
}

// All or nothing: on the first failed connect, the ones already open close as the vector is
// dropped. A count of 0 also gives an empty result, which callers treat as failure.
std::vector<UniqueFd> ConnectAll(const Endpoint& endpoint, int count) {
  std::vector<UniqueFd> fds;
  for (int i = 0; i < count; ++i) {
    UniqueFd fd = Connect(endpoint);
    if (!fd.valid()) return {};
    fds.push_back(std::move(fd));
  }
  return fds;
}

}  // namespace

UniqueFd Connect(const Endpoint& endpoint) {
  // Non-blocking while it connects, so a relay whose queue is full (its
  // SYNs dropped) costs a stall time, not the system's minutes of retries.
  UniqueFd fd(socket(endpoint.path.empty() ? AF_INET : AF_UNIX,
                     SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fd;
  if (ConnectTo(fd.get(), endpoint) != 0) {
    pollfd entry{fd.get(), POLLOUT, 0};
    int problem = 0;
    socklen_t size = sizeof problem;
    // TCP reports EINPROGRESS. A non-blocking Unix connect reports EAGAIN when the listener's
    // queue is full. The socket becoming writable within the stall time, and SO_ERROR, then give
    // the connect's outcome.
    if ((errno != EINPROGRESS && errno != EAGAIN) || poll(&entry, 1, kStallMilliseconds) != 1 ||
        getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &problem, &size) != 0 || problem != 0) {
      return UniqueFd();
    }
  }
  // Back to blocking, so later plain recv and send calls block. Every wait is still bounded by the
  // poll before it.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool SendAllBytes(int fd, const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t sent = SendWithoutWaiting(fd, next, size);
    // A result of 0, or an EINTR, falls through to wait for the socket to become writable before
    // retrying.
    if (sent < 0 && errno != EINTR) return false;
    if (sent > 0) {
      next += sent;
      size -= static_cast<size_t>(sent);
      continue;
    }
    pollfd entry{fd, POLLOUT, 0};
    const int ready = poll(&entry, 1, kStallMilliseconds);
    // A timeout, or a poll error other than EINTR, ends the send.
    if (ready == 0 || (ready < 0 && errno != EINTR)) return false;
  }
  return true;
}

bool ReceiveExactly(int fd, char* data, size_t size, int stallMilliseconds) {
  while (size > 0) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, stallMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t count = recv(fd, data, size, 0);
    if (count < 0 && errno == EINTR) continue;
    // 0 means the peer closed before `size` bytes arrived.
    if (count <= 0) return false;
    data += count;
    size -= static_cast<size_t>(count);
  }
  return true;
}

// `buffer` is only scratch: its contents are discarded, and its size caps each recv. Endings
// passes 16 bytes because it expects nothing more.
int64_t ReceiveUntilEnd(int fd, std::vector<char>& buffer) {
  int64_t total = 0;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, kStallMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    const ssize_t count = recv(fd, buffer.data(), buffer.size(), 0);
    if (count == 0) return total;
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return -1;
    total += count;
  }
}

bool WaitForEcho(const Endpoint& endpoint) {
  // Each attempt opens a fresh connection and needs one byte echoed back.
  return testing::WaitUntil([&] {
    UniqueFd fd = Connect(endpoint);
    char byte = 'w';
    return fd.valid() && SendAllBytes(fd.get(), &byte, 1) && ReceiveExactly(fd.get(), &byte, 1);
  });
}

double Upload(const Endpoint& sink, uint64_t bytes) {
  UniqueFd fd = Connect(sink);
  if (!fd.valid()) return -1;
  // Timing starts after the connect, so set-up is excluded. It ends at the sink's one-byte answer,
  // so bytes still buffered in a relay count as not yet delivered.
  const auto start = Clock::now();
  char answer = 0;
  const bool ok = SendBytes(fd.get(), bytes, 'u') && ReceiveExactly(fd.get(), &answer, 1);
  return ok ? MegabytesPerSecond(bytes, start) : -1;
}

double Download(const Endpoint& source, uint64_t bytes) {
  std::vector<char> buffer(kChunk);
  UniqueFd fd = Connect(source);
  if (!fd.valid()) return -1;
  const auto start = Clock::now();
  // Any count other than exactly `bytes`, more or fewer, is a failure.
  const int64_t received = ReceiveUntilEnd(fd.get(), buffer);
  return received == static_cast<int64_t>(bytes) ? MegabytesPerSecond(bytes, start) : -1;
}

double BothWays(const Endpoint& echo, uint64_t bytes) {
  std::vector<UniqueFd> fds;
  fds.push_back(Connect(echo));
  if (!fds[0].valid()) return -1;
  const int fd = fds[0].get();
  std::atomic<bool> sentAll{false};
  const auto start = Clock::now();
  // The sender runs on its own thread while this one drains the echo. One thread doing both would
  // stall once the buffers in both directions filled.
  std::thread sender([&] { sentAll = SendBytes(fd, bytes, 'b'); });
  const bool receivedAll = ReceiveOnAll(fds, bytes, Done::AtCount);
  // The rate is taken before the shutdown and join, so cleanup is not timed.
  const double rate = MegabytesPerSecond(bytes, start);
  // The shutdown makes a sender still waiting on a full socket fail instead of waiting out the
  // stall, so join returns promptly.
  shutdown(fd, SHUT_RDWR);
  sender.join();
  return sentAll && receivedAll ? rate : -1;
}

double ManyDownloads(const Endpoint& source, int connections, uint64_t bytesEach) {
  // The clock starts before connecting, so the set-up of every connection counts against the
  // aggregate rate.
  const auto start = Clock::now();
  std::vector<UniqueFd> fds = ConnectAll(source, connections);
  if (fds.empty() || !ReceiveOnAll(fds, bytesEach, Done::AtEnd)) return -1;
  return MegabytesPerSecond(bytesEach * static_cast<uint64_t>(connections), start);
}

double ParallelRequests(const Endpoint& service, int clients) {
  // Each client expects back exactly as many bytes as it sent, the request without its terminating
  // NUL.
  static const char kRequest[] = "GET /status HTTP/1.1\r\nHost: device\r\n\r\n";
  const auto start = Clock::now();
  std::vector<UniqueFd> fds = ConnectAll(service, clients);
  if (fds.empty()) return -1;
  for (const UniqueFd& fd : fds) {
    // Every request goes out before any answer is read, so the service has them all at once.
    if (!SendAllBytes(fd.get(), kRequest, sizeof kRequest - 1)) return -1;
  }
  if (!ReceiveOnAll(fds, sizeof kRequest - 1, Done::AtCountAndClosed)) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<double> RoundTrips(const Endpoint& echo, int count) {
  std::vector<double> times;
  UniqueFd fd = Connect(echo);
  char byte = 'r';
  // Stops at the first failure. A shorter vector is the only sign of it, and a failed connect
  // gives none.
  for (int i = 0; fd.valid() && i < count; ++i) {
    const auto start = Clock::now();
    if (!SendAllBytes(fd.get(), &byte, 1) || !ReceiveExactly(fd.get(), &byte, 1)) break;
    times.push_back(Microseconds(Clock::now() - start));
  }
  return times;
}

std::vector<double> SetUps(const Endpoint& echo, int count, int& lost) {
  std::vector<double> times;
  lost = 0;
  // Ends early after 20 losses in a row. With count 1000, if the first 5 succeed and the next 20
  // fail, the loop stops after 25 attempts with lost 20.
  for (int i = 0, inARow = 0; i < count && inARow < kLostInARowMeansWedged; ++i) {
    const auto start = Clock::now();
    UniqueFd fd = Connect(echo);
    char byte = 's';
    const bool ok = fd.valid() && SendAllBytes(fd.get(), &byte, 1) &&
                    ReceiveExactly(fd.get(), &byte, 1, kSetUpLostMilliseconds);
    if (ok) times.push_back(Microseconds(Clock::now() - start));
    lost += ok ? 0 : 1;
    inARow = ok ? 0 : inARow + 1;
  }
  return times;
}

std::vector<double> Endings(const Endpoint& blip, int count) {
  std::vector<double> times;
  std::vector<char> rest(16);
  for (int i = 0; i < count; ++i) {
    UniqueFd fd = Connect(blip);
    char byte = 0;
    if (!fd.valid() || !ReceiveExactly(fd.get(), &byte, 1)) break;
    const auto answered = Clock::now();
    // Any byte after the answer, or an error, ends sampling. Only a clean end of stream is timed.
    if (ReceiveUntilEnd(fd.get(), rest) != 0) break;
    times.push_back(Microseconds(Clock::now() - answered));
  }
  return times;
}

std::vector<UniqueFd> LiveConnections(const std::vector<Endpoint>& echoes, size_t bytes) {
  // A piece at a time, each echoed before the next goes: a relay that
  // blocks while sending one way and so stops reading the other (iproxy)
  // still carries it.
  constexpr size_t kPiece = 64 * 1024;
  std::vector<UniqueFd> live;
  std::vector<char> piece(kPiece, 'm');
  for (const Endpoint& echo : echoes) {
    UniqueFd fd = Connect(echo);
    // With 1 MiB and 64 KiB pieces there are 16 round trips. A failure resets `fd`, which ends the
    // loop.
    for (size_t moved = 0; fd.valid() && moved < bytes; moved += kPiece) {
      const size_t size = std::min(kPiece, bytes - moved);
      if (!SendAllBytes(fd.get(), piece.data(), size) ||
          !ReceiveExactly(fd.get(), piece.data(), size)) {
        fd.reset();
      }
    }
    // One failed connection drops them all, closing those already opened.
    if (!fd.valid()) return {};
    live.push_back(std::move(fd));
  }
  return live;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  // The index is rounded: fraction × (n − 1) + 0.5, truncated. For 2000 samples at 0.99, that is
  // 1979.01 + 0.5, giving index 1979. For 4 samples at 0.5, that is 2, the third smallest.
  // `values` is a copy, so the caller's order is untouched.
  const auto index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

}  // namespace muxbridge::bench
