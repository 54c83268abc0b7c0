#ifndef MUXBRIDGE_TESTS_PROXY_PROXY_FIXTURE_H_
#define MUXBRIDGE_TESTS_PROXY_PROXY_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "simulator/usbmuxd_simulator.h"
#include "support/log_capture.h"

namespace muxbridge::testing {

// A TCP client of a proxy: a blocking, close-on-exec socket. Every read
// waits with a deadline so a broken proxy fails the test instead of hanging
// it. Used by the test's own threads; one thread per direction at most.
class TestClient {
 public:
  TestClient() = default;
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Connects to 127.0.0.1:`port`; false when refused.
  bool Connect(uint16_t port);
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

// Fixture for the proxy tests: a simulated daemon at the library's socket
// path (each test process has its own /run), the library's log captured,
// and verbs for devices, proxies and clients. Stops every proxy on teardown.
class ProxyTest : public ::testing::Test {
 protected:
  static constexpr uint16_t kEchoPort = 7000;  // device ports are only numbers
  static constexpr uint16_t kSinkPort = 7001;

  void SetUp() override;
  void TearDown() override;

  // Attaches a device in the simulator and in the library's device table
  // (the listener is another subsystem; its table is filled directly here).
  int32_t AttachDevice(const std::string& serial);
  // A TCP port on 127.0.0.1 that nothing listens on right now.
  static uint16_t FreePort();
  // Starts a proxy on a free local port; 0 on failure.
  uint16_t StartProxy(uint16_t devicePort, const char* selector = "iOS.Any");
  // Connects a client to the proxy on `port` and echoes one message through
  // it, so the connection is known to be forwarded.
  void ConnectForwarded(TestClient& client, uint16_t port);
  bool WaitForLine(const std::string& line) { return log_.WaitForLine(line); }
  // The "Connect" packets the simulator has received, in order.
  std::vector<sim::RecordedPacket> ConnectPackets();

  // Threads and descriptors of this process.
  static int ThreadCount();
  static int DescriptorCount();
  // Waits until both are back at the values seen by MarkResources().
  void MarkResources();
  bool ResourcesBackToMark();

  LogCapture log_;
  sim::UsbmuxdSimulator simulator_;

 private:
  int markedThreads_ = 0;
  int markedDescriptors_ = 0;
};

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTS_PROXY_PROXY_FIXTURE_H_
