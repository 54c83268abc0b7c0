#ifndef MUXBRIDGE_TESTING_TEST_CLIENT_H_
#define MUXBRIDGE_TESTING_TEST_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace muxbridge::testing {

// A TCP client of a proxy (or any loopback server): a blocking, close-on-exec socket. Every read
// waits with a deadline so a broken proxy fails the test instead of hanging
// it. Used by the test's own threads; one thread per direction at most.
class TestClient {
 public:
  TestClient() = default;
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Connects to 127.0.0.1:`port`; false when refused or not accepted into
  // the server's queue within 10 s. A `receiveBuffer` size (bytes; 0: the
  // system's) is set before connecting, so it bounds the window offered.
  bool Connect(uint16_t port, int receiveBuffer = 0);
  bool Send(const std::string& bytes);
  bool Send(const void* data, size_t size);
  // Exactly `size` bytes, or what arrived before end of stream or deadline.
  std::string Receive(size_t size, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // True once the proxy ended the connection (end of stream or reset).
  bool WaitForEnd(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // True when nothing at all arrives within `window`.
  bool StaysSilent(std::chrono::milliseconds window);
  // Sends `bytes` and expects them echoed back.
  bool RoundTrip(const std::string& bytes);
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A TCP socket listening on 127.0.0.1:`port` (0: a port the system picks)
// until released or destroyed, so that nobody else can listen there.
class HeldPort {
 public:
  explicit HeldPort(uint16_t port = 0);
  ~HeldPort() { Release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  // The port held; 0 when it could not be taken.
  uint16_t port() const { return port_; }
  void Release();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Sends `lines` on a new connection to the Unix socket at `path`, ends its
// side, and returns what comes back until the other end closes (or nothing
// came for 5 s); "cannot connect" when refused.
std::string ConverseOnUnixSocket(const std::string& path, const std::string& lines);

// A blocking connection to the Unix socket at `path`, or to `host`:`port`
// over TCP, waiting as long as it takes; none when refused.
UniqueFd ConnectUnix(const std::string& path);
UniqueFd ConnectTcp(const std::string& host, uint16_t port);

// A TCP port on 127.0.0.1 that nothing listens on right now (0 on failure).
// Another process may take it first; callers that bind it retry.
uint16_t FreeLoopbackPort();

// Threads and open descriptors of this process.
int ThreadCount();
int DescriptorCount();

// CPU time used so far by every thread of this process except the caller.
double OtherThreadsCpuMilliseconds();

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTING_TEST_CLIENT_H_
