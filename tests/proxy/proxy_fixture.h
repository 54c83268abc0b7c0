#ifndef MUXBRIDGE_TESTS_PROXY_PROXY_FIXTURE_H_
#define MUXBRIDGE_TESTS_PROXY_PROXY_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/mutex.h"
#include "proxy/proxy_registry.h"
#include "simulator/usbmuxd_simulator.h"
#include "testing/log_capture.h"
#include "testing/test_client.h"

namespace muxbridge::testing {

// Fixture for the proxy tests: a simulated daemon at the library's socket
// path (each test process has its own /run), a device table and a proxy
// registry of the test's own, the library's log captured, and verbs for
// devices, proxies and clients. Stops every proxy on teardown.
class ProxyTest : public ::testing::Test {
 protected:
  static constexpr uint16_t kEchoPort = 7000;  // device ports are only numbers
  static constexpr uint16_t kSinkPort = 7001;

  void SetUp() override;
  void TearDown() override;

  // Attaches a device in the simulator and in the test's device table (the
  // listener is another subsystem; the table is filled directly here).
  int32_t AttachDevice(const std::string& serial);
  // Starts a proxy on a free local port; 0 on failure.
  uint16_t StartProxy(uint16_t devicePort, const char* selector = "iOS.Any",
                      const ProxyOptions& options = ProxyOptions());
  // What a listener does once the daemon has announced what it has: the
  // table vouches for its numbers (until EndConnection). Without it the
  // proxies ask the daemon.
  void VouchForTable();
  // Connects a client to the proxy on `port` and echoes one message through
  // it, so the connection is known to be forwarded.
  void ConnectForwarded(TestClient& client, uint16_t port);
  bool WaitForLine(const std::string& line) { return log_.WaitForLine(line); }
  // The "Connect" packets the simulator has received, in order.
  std::vector<sim::RecordedPacket> ConnectPackets();

  // Waits until both are back at the values seen by MarkResources().
  void MarkResources();
  bool ResourcesBackToMark();

  LogCapture log_;
  sim::UsbmuxdSimulator simulator_;
  Mutex devicesLock_;
  DeviceRegistry devices_{devicesLock_};
  Mutex proxiesLock_;
  ProxyRegistry proxies_{devices_, proxiesLock_};

 private:
  int markedThreads_ = 0;
  int markedDescriptors_ = 0;
};

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTS_PROXY_PROXY_FIXTURE_H_
