// Serving clients: device choice, the "Connect" request, forwarding, the end
// of a connection and stopping at each stage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy_fixture.h"
#include "simulator/pseudo_random_stream.h"
#include "support/golden_requests.h"
#include "testing/device_table.h"
#include "testing/hand_made_daemon.h"
#include "testing/platform_watch.h"
#include "testing/wait.h"
#include "usbmux/usbmux_packet.h"

namespace muxbridge::testing {
namespace {

using ProxyInstanceTest = ProxyTest;

void ExpectConnect(const sim::RecordedPacket& packet, uint32_t tag, int32_t deviceId,
                   int32_t portNumber) {
  std::string body(packet.body.begin(), packet.body.end());
  EXPECT_EQ(packet.header.length, 16 + body.size());
  EXPECT_EQ(packet.header.version, 1u);
  EXPECT_EQ(packet.header.message, 8u);
  EXPECT_EQ(packet.header.tag, tag);
  EXPECT_EQ(body, ConnectRequestBody(deviceId, portNumber));
}

TEST_F(ProxyInstanceTest, ConnectRequestsCarryTheCounterAsTagAndTheSwappedPort) {
  simulator_.policy().AddService(8080, sim::ServiceConfig::Echo());
  int32_t deviceId = AttachDevice("serial-1");
  uint16_t port = StartProxy(8080);
  for (int i = 0; i < 2; ++i) {
    TestClient client;
    ConnectForwarded(client, port);
  }
  auto connects = ConnectPackets();
  ASSERT_EQ(connects.size(), 2u);
  ExpectConnect(connects[0], 1, deviceId, 36895);
  ExpectConnect(connects[1], 2, deviceId, 36895);
}

TEST_F(ProxyInstanceTest, DevicePort62078IsSentAs32498) {
  simulator_.policy().AddService(62078, sim::ServiceConfig::Echo());
  int32_t deviceId = AttachDevice("serial-1");
  TestClient client;
  ConnectForwarded(client, StartProxy(62078));
  ASSERT_EQ(ConnectPackets().size(), 1u);
  ExpectConnect(ConnectPackets()[0], 1, deviceId, 32498);
}

TEST_F(ProxyInstanceTest, AnyDeviceMeansTheSmallestSerial) {
  AttachDevice("b");
  int32_t deviceA = AttachDevice("a");
  TestClient client;
  ConnectForwarded(client, StartProxy(kEchoPort, "iOS.Any"));
  ASSERT_EQ(ConnectPackets().size(), 1u);
  ExpectConnect(ConnectPackets()[0], 1, deviceA, 0x581B);  // 7000 = 0x1B58
}

TEST_F(ProxyInstanceTest, ClientsAreRefusedUntilTheDeviceAttaches) {
  uint16_t port = StartProxy(kEchoPort, "serial-1");
  TestClient early;
  ASSERT_TRUE(early.Connect(port));
  EXPECT_TRUE(early.WaitForEnd());
  EXPECT_EQ(log_.CountLine("[proxy] Failed to connect to device: Couldn't find device id"), 1);
  AttachDevice("serial-2");
  TestClient other;
  ASSERT_TRUE(other.Connect(port));
  EXPECT_TRUE(other.WaitForEnd());
  EXPECT_EQ(log_.CountLine("[proxy] Failed to connect to device: Couldn't find device id"), 2);

  AttachDevice("serial-1");
  TestClient late;
  ConnectForwarded(late, port);
  EXPECT_EQ(log_.CountLine("[proxy] Connected to device"), 1);
}

TEST_F(ProxyInstanceTest, RefusedDevicePortClosesTheClientAndKeepsListening) {
  AttachDevice("serial-1");
  uint16_t port = StartProxy(9999);  // no service there
  TestClient refused;
  ASSERT_TRUE(refused.Connect(port));
  EXPECT_TRUE(refused.WaitForEnd());
  EXPECT_TRUE(WaitForLine("[proxy] Failed to connect to device: Connection refused"));
  simulator_.policy().AddService(9999, sim::ServiceConfig::Echo());
  TestClient served;
  ConnectForwarded(served, port);
}

TEST_F(ProxyInstanceTest, SixtyFourMebibytesEachWayAtOnceArriveIntact) {
  AttachDevice("serial-1");
  TestClient client;
  ConnectForwarded(client, StartProxy(kEchoPort));
  constexpr size_t kSize = 64u << 20;
  constexpr size_t kChunk = 1u << 20;
  std::atomic<bool> sentAll{false};
  std::thread sender([&] {
    std::vector<unsigned char> chunk(kChunk);
    bool ok = true;
    for (size_t offset = 0; ok && offset < kSize; offset += kChunk) {
      sim::FillPseudoRandom(7, offset, chunk.data(), kChunk);
      ok = client.Send(chunk.data(), kChunk);
    }
    sentAll = ok;
  });
  uint64_t digest = sim::kFnv1a64Offset;
  size_t received = 0;
  while (received < kSize) {
    std::string piece = client.Receive(std::min(kChunk, kSize - received));
    if (piece.empty()) break;
    digest = sim::Fnv1a64(piece.data(), piece.size(), digest);
    received += piece.size();
  }
  sender.join();
  EXPECT_TRUE(sentAll);
  EXPECT_EQ(received, kSize);
  EXPECT_EQ(digest, sim::PseudoRandomDigest(7, kSize));
}

TEST_F(ProxyInstanceTest, SecondClientWaitsUntilTheFirstHasFinished) {
  AttachDevice("serial-1");
  uint16_t port = StartProxy(kEchoPort);
  TestClient first;
  ConnectForwarded(first, port);
  TestClient second;
  ASSERT_TRUE(second.Connect(port));  // completes in the backlog
  ASSERT_TRUE(second.Send("second"));
  EXPECT_TRUE(second.StaysSilent(std::chrono::milliseconds(200)));
  EXPECT_TRUE(first.RoundTrip("still mine"));
  EXPECT_EQ(ConnectPackets().size(), 1u);

  first.Close();
  EXPECT_EQ(second.Receive(6), "second");
  ASSERT_EQ(ConnectPackets().size(), 2u);
  EXPECT_EQ(ConnectPackets()[1].header.tag, 2u);
}

// Clients that arrive together wait their turn in the listening queue, and
// each is served once the one before it has finished.
TEST_F(ProxyInstanceTest, FiftyClientsArrivingTogetherAreAllServed) {
  AttachDevice("serial-1");
  uint16_t port = StartProxy(kEchoPort);
  std::vector<TestClient> clients(50);
  for (TestClient& client : clients) ASSERT_TRUE(client.Connect(port));
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(clients[i].RoundTrip("client " + std::to_string(i))) << i;
    clients[i].Close();
  }
}

// The device sends its last bytes and closes while the client is still
// sending: every byte must reach the client before its connection ends. The
// client's bytes then go into a closed socket, which must not signal the
// host (a SIGPIPE would end this test process).
TEST_F(ProxyInstanceTest, LastBytesOfAClosingDeviceReachTheClient) {
  signal(SIGPIPE, SIG_DFL);
  constexpr uint16_t kSourcePort = 7002;
  constexpr uint64_t kSize = 8u << 20;
  simulator_.policy().AddService(kSourcePort, sim::ServiceConfig::Source(kSize, 11));
  AttachDevice("serial-1");
  TestClient client;
  ASSERT_TRUE(client.Connect(StartProxy(kSourcePort)));
  std::atomic<bool> done{false};
  std::thread chatter([&] {
    std::string noise(4096, 'n');
    while (!done && client.Send(noise)) {
    }
  });
  std::string received = client.Receive(kSize + 1);
  done = true;
  shutdown(client.fd(), SHUT_RDWR);
  chatter.join();
  EXPECT_EQ(received.size(), kSize);
  EXPECT_EQ(sim::Fnv1a64(received.data(), received.size()), sim::PseudoRandomDigest(11, kSize));
}

TEST_F(ProxyInstanceTest, ClientBytesBeforeItsCloseReachTheDevice) {
  AttachDevice("serial-1");
  TestClient client;
  ASSERT_TRUE(client.Connect(StartProxy(kSinkPort)));
  std::vector<unsigned char> data = sim::PseudoRandomBytes(3, 4u << 20);
  ASSERT_TRUE(client.Send(data.data(), data.size()));
  client.Close();
  sim::ServiceRecord record;
  ASSERT_TRUE(simulator_.WaitForServiceRecord(kSinkPort, 0, record));
  EXPECT_EQ(record.byteCount, data.size());
  EXPECT_EQ(record.digest, sim::PseudoRandomDigest(3, data.size()));
}

// Splicing stops at TCP urgent data, and reads the client's end there when
// it has come: the bytes after the mark must still reach the device. They
// are all queued before the proxy takes the client, so the order of arrival
// cannot vary.
TEST_F(ProxyInstanceTest, BytesAfterUrgentDataAndTheClientsEndReachTheDevice) {
  AttachDevice("serial-1");
  uint16_t port = StartProxy(kSinkPort);
  TestClient first;  // holds the proxy while the second one queues
  ASSERT_TRUE(first.Connect(port));
  ASSERT_TRUE(WaitUntil([&] { return ConnectPackets().size() == 1; }));
  TestClient second;
  ASSERT_TRUE(second.Connect(port));
  const std::string bulk(32 * 1024, 'b');  // fills a receive: the direction splices
  ASSERT_TRUE(second.Send(bulk + "x"));
  ASSERT_EQ(send(second.fd(), "!", 1, MSG_OOB | MSG_NOSIGNAL), 1);
  ASSERT_TRUE(second.Send("y"));
  ASSERT_EQ(shutdown(second.fd(), SHUT_WR), 0);
  first.Close();
  sim::ServiceRecord records[2];
  ASSERT_TRUE(simulator_.WaitForServiceRecord(kSinkPort, 0, records[0]));
  ASSERT_TRUE(simulator_.WaitForServiceRecord(kSinkPort, 1, records[1]));
  const sim::ServiceRecord& record = records[0].byteCount != 0 ? records[0] : records[1];
  const std::string expected = bulk + "xy";
  EXPECT_EQ(record.byteCount, expected.size());
  EXPECT_EQ(record.digest, sim::Fnv1a64(expected.data(), expected.size()));
}

TEST_F(ProxyInstanceTest, StopWhileWaitingForTheDaemonsReplyLogsAnEmptyReason) {
  simulator_.policy().SetNeverReply("Connect", true);
  AttachDevice("serial-1");
  MarkResources();
  uint16_t port = StartProxy(kEchoPort);
  TestClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(WaitUntil([&] { return ConnectPackets().size() == 1; }));
  proxies_.Stop(port);
  EXPECT_EQ(log_.CountLine("[proxy] Failed to connect to device: "), 1);
  EXPECT_TRUE(client.WaitForEnd());
  client.Close();
  ResourcesBackToMark();
}

// A daemon whose socket exists but which never accepts (its backlog full):
// the stop must not wait for it, and it is no failure to report.
TEST_F(ProxyInstanceTest, StopWhileTheDaemonNeverAcceptsLogsAnEmptyReason) {
  AttachDevice("serial-1");
  simulator_.Stop();
  HandMadeDaemon daemon(0);
  ASSERT_TRUE(daemon.ok());
  daemon.FillBacklog();
  uint16_t port = StartProxy(kEchoPort);
  // Our client, then the proxy's accepted client and its daemon socket once
  // it is trying to connect.
  int descriptors = DescriptorCount();
  TestClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(WaitUntil([&] { return DescriptorCount() >= descriptors + 3; }));
  proxies_.Stop(port);
  EXPECT_TRUE(client.WaitForEnd());
  EXPECT_EQ(log_.CountLine("[proxy] Failed to connect to device: "), 1);
}

TEST_F(ProxyInstanceTest, DaemonAbsentClosesTheClientAndKeepsListening) {
  AttachDevice("serial-1");
  simulator_.Stop();
  uint16_t port = StartProxy(kEchoPort);
  TestClient first;
  ASSERT_TRUE(first.Connect(port));
  EXPECT_TRUE(first.WaitForEnd());
  EXPECT_EQ(log_.CountLine("[proxy] Failed to connect to device: Couldn't connect to usbmuxd"), 1);
  ASSERT_TRUE(simulator_.Start());
  TestClient second;
  ConnectForwarded(second, port);
}

// While discovery is stopped the daemon may restart and give the numbers to
// other devices: the table cannot vouch for them then, so the proxy asks
// the daemon for its list on the same connection, and reaches the device it
// was started for. A daemon that is gone is reported as such.
TEST_F(ProxyInstanceTest, ANumberTheTableCannotVouchForIsAskedOfTheDaemon) {
  ASSERT_TRUE(simulator_.AttachDeviceAs(1, "S1"));
  ASSERT_TRUE(simulator_.AttachDeviceAs(2, "S2"));
  devices_.BeginConnection();
  testing::AttachUsb(devices_, "S1", 1, 0);
  testing::AttachUsb(devices_, "S2", 2, 0);
  devices_.EndAnnouncements();
  devices_.EndConnection();  // as a listener that stops leaves it
  uint16_t port = StartProxy(kEchoPort, "S1");
  simulator_.DetachDevice(1);
  simulator_.DetachDevice(2);
  ASSERT_TRUE(simulator_.AttachDeviceAs(1, "S2"));
  ASSERT_TRUE(simulator_.AttachDeviceAs(2, "S1"));
  TestClient client;
  ConnectForwarded(client, port);
  ExpectConnect(ConnectPackets().back(), 1, 2, SwapPortBytes(kEchoPort));
  // The daemon's list was asked on the same connection, just before, with
  // the same tag.
  const std::vector<sim::RecordedPacket> packets = simulator_.ReceivedPackets();
  ASSERT_GE(packets.size(), 2u);
  const sim::RecordedPacket& list = packets[packets.size() - 2];
  EXPECT_EQ(list.messageType, "ListDevices");
  EXPECT_EQ(list.connection, packets.back().connection);
  EXPECT_EQ(list.header.tag, 1u);
  EXPECT_EQ(std::string(list.body.begin(), list.body.end()), ListDevicesRequestBody());
  client.Close();
  simulator_.Stop();
  TestClient refused;
  ASSERT_TRUE(refused.Connect(port));
  EXPECT_TRUE(refused.WaitForEnd());
  EXPECT_TRUE(WaitForLine("[proxy] Failed to connect to device: Couldn't connect to usbmuxd"));
}

// The table decides whether a device is chosen and which one; the daemon
// is asked only for the number of a device the table holds but cannot
// vouch for. Before discovery has ever run the table is simply empty: a
// client is refused without a word to the daemon.
TEST_F(ProxyInstanceTest, TheTableChoosesTheDeviceTheDaemonOnlyItsNumber) {
  ASSERT_TRUE(simulator_.AttachDeviceAs(5, "S2"));  // S1 went while discovery was stopped
  ASSERT_TRUE(simulator_.AttachDeviceAs(6, "S3"));  // and S3 and S0 came
  ASSERT_TRUE(simulator_.AttachDeviceAs(7, "S0"));
  const uint16_t any = StartProxy(kEchoPort, "iOS.Any");
  const auto refused = [&](uint16_t port, bool asked) {
    const size_t connections = simulator_.AcceptTimes().size();
    const int lines =
        log_.CountLine("[proxy] Failed to connect to device: Couldn't find device id");
    TestClient client;
    EXPECT_TRUE(client.Connect(port) && client.WaitForEnd());
    EXPECT_TRUE(WaitUntil([&] {
      return log_.CountLine("[proxy] Failed to connect to device: Couldn't find device id") > lines;
    }));
    EXPECT_EQ(simulator_.AcceptTimes().size(), connections + (asked ? 1 : 0));
  };
  refused(any, /*asked=*/false);

  devices_.BeginConnection();
  AttachUsb(devices_, "S1", 1, 0);
  AttachUsb(devices_, "S2", 2, 0);
  devices_.EndAnnouncements();
  devices_.EndConnection();  // discovery stopped
  TestClient client;
  ConnectForwarded(client, any);
  ExpectConnect(ConnectPackets().back(), 2, 5, SwapPortBytes(kEchoPort));
  refused(StartProxy(kEchoPort, "S1"), /*asked=*/true);
  refused(StartProxy(kEchoPort, "S3"), /*asked=*/false);
}

// A client that ends its side and stops reading still has bounded work done
// for it: what the device had already sent is handed on, then its socket
// lingers for the last bytes to be taken. The next client is served
// meanwhile (the hand-over once held it for a second), and a stop ends the
// work at once.
TEST_F(ProxyInstanceTest, TheNextClientIsServedWhileTheLastOneIsFinished) {
  const struct {
    const char* stage;
    const char* direction;  // the thread doing the work
    std::optional<WaitKind> heldAt;
  } stages[] = {{"handing on what came", "To Client", std::nullopt},
                {"lingering", "To Device", WaitKind::Linger}};
  constexpr uint16_t kSourcePort = 7002;
  simulator_.policy().AddService(kSourcePort, sim::ServiceConfig::Source(std::nullopt, 5));
  AttachDevice("serial-1");
  PlatformWatch& watch = PlatformWatch::Get();
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.stage);
    const uint16_t port = StartProxy(kSourcePort);
    const std::string name = "Usbmuxd Proxy Forward " + std::to_string(port) + " ";
    TestClient slow;
    ASSERT_TRUE(slow.Connect(port, /*receiveBuffer=*/2048));
    // The endless source fills the slow client's small window and the
    // proxy's side of it: the to-client direction waits to send, for good
    // (it begins no other wait).
    ASSERT_TRUE(watch.WaitUntilWaiting(name + "To Client", WaitKind::Socket));
    const pid_t toClient = watch.ThreadIds(name + "To Client").at(0);
    ASSERT_TRUE(WaitUntil([&] {
      const int waits = watch.WaitsBegun(toClient);
      return watch.IsWaiting(name + "To Client", WaitKind::Socket) &&
             !WaitUntil([&] { return watch.WaitsBegun(toClient) != waits; },
                        std::chrono::milliseconds(200));
    }));
    ASSERT_EQ(watch.ThreadIds(name + stage.direction).size(), 1u);
    watch.Hold(watch.ThreadIds(name + stage.direction).at(0), stage.heldAt);
    shutdown(slow.fd(), SHUT_WR);
    ASSERT_TRUE(watch.WaitUntilHeld());
    TestClient next;
    ASSERT_TRUE(next.Connect(port));
    EXPECT_EQ(next.Receive(64).size(), 64u) << "the next client waited for the last one";
    watch.Release();
    const auto stop = std::chrono::steady_clock::now();
    proxies_.Stop(port);
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::milliseconds(500))
        << "the stop waited for the work to run out";
    EXPECT_TRUE(watch.ThreadIdsByPrefix(name).empty());
  }
}

// Where the options allow it, every client is served at once.
TEST_F(ProxyInstanceTest, SeveralClientsAtOnceWhereAllowed) {
  AttachDevice("serial-1");
  ProxyOptions options;
  options.maxClients = 3;
  uint16_t port = StartProxy(kEchoPort, "iOS.Any", options);
  std::vector<TestClient> clients(3);
  for (TestClient& client : clients) ConnectForwarded(client, port);
  for (TestClient& client : clients) EXPECT_TRUE(client.RoundTrip("all open at once"));
}

// A client that ends its side and awaits the answer gets it, when the
// options say so: the device answers only after the proxy has seen the
// client's end.
TEST_F(ProxyInstanceTest, AClientAwaitingTheAnswerAfterItsEndGetsIt) {
  constexpr uint16_t kRelayPort = 7003;
  HeldPort server;
  ASSERT_NE(server.port(), 0);
  server.Release();
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  simulator_.policy().AddService(kRelayPort, sim::ServiceConfig::Relay("127.0.0.1", server.port()));
  AttachDevice("serial-1");
  ProxyOptions options;
  options.clientEnd = ClientEnd::AwaitsAnswer;
  uint16_t port = StartProxy(kRelayPort, "iOS.Any", options);
  TestClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
  const int device = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(device, 0);
  char request[18];
  ASSERT_EQ(recv(device, request, sizeof request, MSG_WAITALL), 18);
  PlatformWatch& watch = PlatformWatch::Get();
  const std::string toClient = "Usbmuxd Proxy Forward " + std::to_string(port) + " To Client";
  ASSERT_TRUE(watch.WaitUntilWaiting(toClient, WaitKind::Socket));
  const pid_t answering = watch.ThreadIds(toClient).at(0);
  const int waits = watch.WaitsBegun(answering);
  shutdown(client.fd(), SHUT_WR);
  // Told that the client has ended, it waits on for the device's answer.
  ASSERT_TRUE(WaitUntil([&] { return watch.WaitsBegun(answering) > waits; }));
  ASSERT_EQ(send(device, "HTTP/1.0 200 OK", 15, MSG_NOSIGNAL), 15);
  close(device);
  close(listener);
  EXPECT_EQ(client.Receive(16), "HTTP/1.0 200 OK");
  EXPECT_TRUE(client.WaitForEnd());
}

// A client that had its answer before it ended is done: its end ends the
// tunnel at once, not after the wait for an answer (which held a tunnel,
// its threads and descriptors for each such client).
TEST_F(ProxyInstanceTest, AClientThatHadItsAnswerEndsTheTunnelWithItsEnd) {
  AttachDevice("serial-1");
  ProxyOptions options;
  options.clientEnd = ClientEnd::AwaitsAnswer;
  TestClient client;
  ConnectForwarded(client, StartProxy(kEchoPort, "iOS.Any", options));
  ASSERT_TRUE(client.RoundTrip("answered"));
  shutdown(client.fd(), SHUT_WR);
  // Well before the wait for an answer (about 10 s) would end it.
  EXPECT_TRUE(client.WaitForEnd(std::chrono::seconds(5)));
}

// A client that sends nothing and ends its side at once gets all the
// device sends, even when the device began before that end.
TEST_F(ProxyInstanceTest, AClientThatOnlyReadsGetsTheWholeAnswerAfterItsEnd) {
  constexpr uint16_t kSourcePort = 7004;
  constexpr size_t kBytes = 4 << 20;
  simulator_.policy().AddService(kSourcePort, sim::ServiceConfig::Source(kBytes));
  AttachDevice("serial-1");
  ProxyOptions options;
  options.clientEnd = ClientEnd::AwaitsAnswer;
  TestClient client;
  ASSERT_TRUE(client.Connect(StartProxy(kSourcePort, "iOS.Any", options)));
  shutdown(client.fd(), SHUT_WR);
  EXPECT_EQ(client.Receive(kBytes).size(), kBytes);
  EXPECT_TRUE(client.WaitForEnd());
}

// Where the options name them, the proxy listens on both loopbacks.
TEST_F(ProxyInstanceTest, ListensOnEveryAddressGiven) {
  AttachDevice("serial-1");
  ProxyOptions options;
  options.listenAddresses = {ListenAddress{"127.0.0.1"}, ListenAddress{"::1", true}};
  uint16_t port = StartProxy(kEchoPort, "iOS.Any", options);
  TestClient v4;
  ConnectForwarded(v4, port);
  v4.Close();  // one client at a time
  int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  ASSERT_EQ(connect(v6, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(send(v6, "six", 3, MSG_NOSIGNAL), 3);
  char echoed[3];
  EXPECT_EQ(recv(v6, echoed, sizeof echoed, MSG_WAITALL), 3);
  EXPECT_EQ(std::string(echoed, 3), "six");
  close(v6);
}

// There is no half-close: a client that only stops sending ends the whole
// tunnelled connection.
TEST_F(ProxyInstanceTest, ClientHalfCloseEndsTheConnection) {
  AttachDevice("serial-1");
  TestClient client;
  ConnectForwarded(client, StartProxy(kEchoPort));
  shutdown(client.fd(), SHUT_WR);
  EXPECT_TRUE(client.WaitForEnd());
}

TEST_F(ProxyInstanceTest, StopWhileForwardingEndsTheConnectionAndFreesEverything) {
  AttachDevice("serial-1");
  MarkResources();
  uint16_t port = StartProxy(kEchoPort);
  TestClient client;
  ConnectForwarded(client, port);
  proxies_.Stop(port);
  EXPECT_TRUE(client.WaitForEnd());
  client.Close();
  ResourcesBackToMark();
  EXPECT_TRUE(proxies_.Start(port, kEchoPort, "iOS.Any"));
}

TEST_F(ProxyInstanceTest, AThousandConnectionsInARowLeakNothing) {
  AttachDevice("serial-1");
  MarkResources();
  uint16_t port = StartProxy(kEchoPort);
  for (int i = 0; i < 1000; ++i) {
    TestClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.RoundTrip("ping " + std::to_string(i)));
  }
  EXPECT_EQ(ConnectPackets().size(), 1000u);
  proxies_.Stop(port);
  ResourcesBackToMark();
}

}  // namespace
}  // namespace muxbridge::testing
