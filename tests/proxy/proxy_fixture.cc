/*
 * Carries out the ProxyTest fixture's verbs. It starts the simulated daemon with an echo service
 * and a digest-keeping sink, tears down proxies before the daemon, and starts proxies on probed
 * loopback ports. It also connects clients and proves each with a round trip, picks the Connect
 * packets out of the simulator's record, and compares thread and descriptor counts against a mark.
 */
#include "proxy/proxy_fixture.h"

#include "testing/device_table.h"
#include "testing/wait.h"

namespace muxbridge::testing {

void ProxyTest::SetUp() {
  ASSERT_TRUE(simulator_.Start());
  simulator_.policy().AddService(kEchoPort, sim::ServiceConfig::Echo());
  simulator_.policy().AddService(kSinkPort, sim::ServiceConfig::Sink(/*digest=*/true));
}

// Proxies are stopped before the simulator, so no forwarding connection outlives its daemon.
void ProxyTest::TearDown() {
  proxies_.StopAll();
  simulator_.Stop();
}

int32_t ProxyTest::AttachDevice(const std::string& serial) {
  int32_t deviceId = simulator_.AttachDevice(serial);
  AttachUsb(devices_, serial, deviceId, sim::kDefaultProductId);
  return deviceId;
}

// A probed port can be taken before Start binds it, so the loop makes up to five tries. A probe
// result of 0 counts as a failed try. If every try fails, the function records a test failure and
// returns 0.
uint16_t ProxyTest::StartProxy(uint16_t devicePort, const char* selector,
                               const ProxyOptions& options) {
  // Another test process may take the probed port first: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint16_t port = FreeLoopbackPort();
    Error error;
    if (port != 0 && proxies_.Start(port, devicePort, selector, options, error)) return port;
  }
  ADD_FAILURE() << "no proxy could be started";
  return 0;
}

// Calling BeginConnection then EndAnnouncements, without EndConnection, leaves the table vouching
// for its device numbers.
void ProxyTest::VouchForTable() {
  devices_.BeginConnection();
  devices_.EndAnnouncements();
}

void ProxyTest::ConnectForwarded(TestClient& client, uint16_t port) {
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.RoundTrip("are you there?"));
}

std::vector<sim::RecordedPacket> ProxyTest::ConnectPackets() {
  std::vector<sim::RecordedPacket> connects;
  for (auto& packet : simulator_.ReceivedPackets()) {
    if (packet.messageType == "Connect") connects.push_back(packet);
  }
  return connects;
}

void ProxyTest::MarkResources() {
  markedThreads_ = ThreadCount();
  markedDescriptors_ = DescriptorCount();
}

// Polls until the thread and descriptor counts both equal the marked values. On timeout it reports
// the current and marked counts.
bool ProxyTest::ResourcesBackToMark() {
  bool back = WaitUntil(
      [&] { return ThreadCount() == markedThreads_ && DescriptorCount() == markedDescriptors_; });
  EXPECT_TRUE(back) << "threads " << ThreadCount() << " (marked " << markedThreads_
                    << "), descriptors " << DescriptorCount() << " (marked " << markedDescriptors_
                    << ")";
  return back;
}

}  // namespace muxbridge::testing
