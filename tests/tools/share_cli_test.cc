// `muxbridge share` as a user runs it, a child process in the test's
// private namespaces, between stock clients of the daemon (idevice_id,
// iproxy, socat standing in for an SSH tunnel) or hand-made requests and
// the simulated daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "plist/xml_plist_reader.h"
#include "simulator/request_builder.h"
#include "simulator/usbmuxd_simulator.h"
#include "support/raw_client.h"
#include "support/required_tool.h"
#include "testing/child_process.h"
#include "testing/test_client.h"
#include "testing/wait.h"

namespace muxbridge {
namespace {

using sim::IntegerPair;
using sim::MessageTypePair;
using sim::Packet;
using sim::PlistText;
using sim::StringPair;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::RawClient;

constexpr char kCli[] = MUXBRIDGE_CLI_PATH;
constexpr char kShared[] = "00008030-001A35E22E38802E";
constexpr char kSharePath[] = "/run/share.sock";
constexpr uint16_t kSharePort = 27015;
constexpr uint16_t kEchoPort = 7777;

// A program started when made, with no standard input.
class Program : public ChildProcess {
 public:
  explicit Program(std::vector<std::string> argv) {
    EXPECT_TRUE(Start(argv, ChildOptions::WithoutInput())) << argv[0];
  }
};

// `argv` run with the daemon's address in the variable stock clients read.
std::vector<std::string> Through(const std::string& address, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/env", "USBMUXD_SOCKET_ADDRESS=" + address});
  return argv;
}

class ShareCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simulator.policy().AddService(kEchoPort, sim::ServiceConfig::Echo());
    ASSERT_TRUE(simulator.Start());
    other = simulator.AttachDevice("OTHER-DEVICE");
    shared = simulator.AttachDevice(kShared);
  }

  // Starts the share with `options` after the command; waits until it listens.
  std::unique_ptr<Program> Share(std::vector<std::string> options) {
    options.insert(options.begin(), {kCli, "share"});
    auto share = std::make_unique<Program>(options);
    EXPECT_TRUE(share->WaitForOutputLines(1)) << share->Errors();
    return share;
  }

  // Whether `client` (a stock client through the daemon at `address`)
  // carries bytes to the echo service of `serial` through an iproxy.
  bool IproxyCarries(const std::string& address, const std::string& serial, uint16_t port) {
    Program iproxy(Through(address, {"iproxy", "-u", serial, std::to_string(port) + ":7777"}));
    testing::TestClient client;
    if (!testing::WaitUntil([&] { return client.Connect(port); })) return false;
    return client.RoundTrip("through the share");
  }

  sim::UsbmuxdSimulator simulator;
  int32_t other = 0;
  int32_t shared = 0;
};

// Beyond loopback only with the client networks named, with sound values
// and never on the daemon's own address: anything else is a usage error.
TEST_F(ShareCliTest, OptionsThatWouldExposeTooMuchOrServeItselfAreRefused) {
  struct Case {
    std::vector<std::string> options;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {{"--listen", "0.0.0.0:27015"}, 2, "--listen 0.0.0.0:27015 is not a loopback address"},
      {{"--listen", "[::]:27015"}, 2, "--listen [::]:27015 is not a loopback address"},
      {{"--listen", "192.0.2.1:27015"}, 2, "--listen 192.0.2.1:27015 is not a loopback address"},
      // Past the check: there is no such address here to listen on.
      {{"--listen", "192.0.2.1:27015", "--allow", "192.0.2.0/24"}, 1, "cannot share: "},
      {{"--listen", "127.0.0.1:27015", "-u", "../x"}, 2, "bad value '../x' for --udid"},
      {{"--listen", "0.0.0.0:27015", "--allow", "10.0.0.0/33"}, 2, "'10.0.0.0/33' for --allow"},
      {{"--socket", "127.0.0.1:27015", "--listen", "127.0.0.1:27015"},
       2,
       "--socket 127.0.0.1:27015 is the share's own --listen 127.0.0.1:27015"},
      {{"--socket", "localhost:27015", "--listen", "0.0.0.0:27015", "--allow", "10.0.0.0/8"},
       2,
       "is the share's own --listen 0.0.0.0:27015"},
      {{"--socket", "UNIX:/run/share.sock", "--listen", kSharePath},
       2,
       "--socket /run/share.sock is the share's own --listen /run/share.sock"},
  };
  for (const Case& c : cases) {
    // A share that wrongly starts is ended rather than waited for.
    std::vector<std::string> argv = {"timeout", "10", kCli, "share", "-u", kShared};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const testing::ProgramResult result = testing::RunProgram(argv);
    SCOPED_TRACE(result.err);
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.err.find(c.says), std::string::npos);
    EXPECT_EQ(result.out, "");
  }
}

// Over TCP and over a Unix socket, stock clients list and reach the shared
// device, and nothing of the other.
TEST_F(ShareCliTest, StockClientsSeeAndReachOnlyTheSharedDevice) {
  MUXBRIDGE_REQUIRE_TOOL("idevice_id");
  MUXBRIDGE_REQUIRE_TOOL("iproxy");
  auto share = Share(
      {"-u", "00008030001A35E22E38802E", "--listen", "127.0.0.1:27015", "--listen", kSharePath});
  EXPECT_EQ(share->Output(), "sharing device 00008030001A35E22E38802E on 127.0.0.1:27015 and " +
                                 std::string(kSharePath) + "\n");
  uint16_t port = 27100;
  for (const std::string& address :
       std::vector<std::string>{"127.0.0.1:27015", "UNIX:" + std::string(kSharePath)}) {
    SCOPED_TRACE(address);
    const testing::ProgramResult listed =
        testing::RunProgram(Through(address, {"idevice_id", "-l"}));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, std::string(kShared) + "\n");
    EXPECT_TRUE(IproxyCarries(address, kShared, port++));
    EXPECT_FALSE(IproxyCarries(address, "OTHER-DEVICE", port++));
  }
  std::vector<int32_t> connected;
  for (const sim::RecordedPacket& packet : simulator.ReceivedPackets()) {
    if (packet.messageType == "Connect") connected.push_back(packet.connection);
  }
  EXPECT_EQ(connected.size(), 2u) << "one per carrying iproxy, none for the other device";
  share->Signal(SIGTERM);
  EXPECT_EQ(share->Wait(), 0) << share->Errors();
}

// What a hand-made client may not do is answered as the daemon answers
// an unknown device or command, said in a line with its address, and
// never reaches the daemon; with --allow-pair-records a shared device's
// record passes.
TEST_F(ShareCliTest, RefusedRequestsAreToldAndNeverReachTheDaemon) {
  const std::string readRecord = MessageTypePair("ReadPairRecord");
  struct Case {
    std::vector<unsigned char> request;
    int32_t number;
    std::string line;
  };
  const Case cases[] = {
      {Packet(PlistText(MessageTypePair("Connect") + IntegerPair("DeviceID", other) +
                        IntegerPair("PortNumber", 0x611E)),
              1),
       2, "refused Connect to device " + std::to_string(other)},
      {Packet(PlistText(readRecord + StringPair("PairRecordID", "../x")), 2), 2,
       "refused ReadPairRecord \"../x\""},
      {Packet(PlistText(readRecord + StringPair("PairRecordID", "OTHER-DEVICE")), 3), 2,
       "refused ReadPairRecord \"OTHER-DEVICE\""},
      {Packet(PlistText(readRecord + StringPair("PairRecordID", kShared)), 4), 2,
       "pair records are not shared"},
      {Packet(sim::BinaryConnectBody(static_cast<uint32_t>(shared), kEchoPort), 5, 0, 2), -1,
       "refused binary message 2"},
  };
  auto share = Share({"-u", kShared, "--listen", "127.0.0.1:27015"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RawClient client("127.0.0.1", kSharePort);
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_EQ(client.ReadNumber(), c.number);
    EXPECT_TRUE(share->WaitForErrors(c.line));
  }
  EXPECT_EQ(simulator.ReceivedCount("Connect") + simulator.ReceivedCount("ReadPairRecord"), 0u);
  EXPECT_TRUE(std::regex_search(share->Errors(),
                                std::regex("muxbridge: 127\\.0\\.0\\.1:\\d+: refused Connect")))
      << share->Errors();
  share->Signal(SIGTERM);
  EXPECT_EQ(share->Wait(), 0);

  auto allowing = Share({"-u", kShared, "--listen", "127.0.0.1:27015", "--allow-pair-records"});
  RawClient client("127.0.0.1", kSharePort);
  ASSERT_TRUE(client.Send(Packet(PlistText(readRecord + StringPair("PairRecordID", kShared)), 6)));
  EXPECT_EQ(client.ReadNumber(), 2) << "passed on: the simulator has no record for it";
  EXPECT_EQ(simulator.ReceivedCount("ReadPairRecord"), 1u);
}

// A "Listen" through the share hears of the shared device only.
TEST_F(ShareCliTest, ListenHearsOfSharedDevicesOnly) {
  auto share = Share({"-u", kShared, "--listen", kSharePath});
  RawClient listener(kSharePath);
  ASSERT_TRUE(listener.Send(Packet(PlistText(MessageTypePair("Listen")), 1)));
  EXPECT_EQ(listener.ReadNumber(), 0);
  simulator.AttachDevice("THIRD-DEVICE");
  simulator.DetachDevice(other);
  simulator.DetachDevice(shared);
  const std::string attached = listener.ReadPacket();
  const std::string detached = listener.ReadPacket();
  EXPECT_NE(attached.find(kShared), std::string::npos);
  EXPECT_NE(detached.find("Detached"), std::string::npos);
  EXPECT_NE(detached.find("<integer>" + std::to_string(shared) + "</integer>"), std::string::npos);
}

// Outside the networks allowed a client is closed at once, with a line;
// 64 clients at once each get a tunnel of their own.
TEST_F(ShareCliTest, ClientsOutsideTheAllowedNetworksAreClosedAndManyAreServed) {
  auto elsewhere = Share({"-u", kShared, "--listen", "127.0.0.1:27015", "--allow", "192.0.2.0/24"});
  RawClient outside("127.0.0.1", kSharePort);
  EXPECT_TRUE(outside.AtEnd());
  EXPECT_TRUE(elsewhere->WaitForErrors("refused a client at 127.0.0.1:"));
  EXPECT_TRUE(elsewhere->WaitForErrors(": not in a network allowed (--allow)\n"));
  elsewhere->Signal(SIGTERM);
  EXPECT_EQ(elsewhere->Wait(), 0);

  auto share = Share({"-u", kShared, "--listen", "127.0.0.1:27015"});
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<RawClient>("127.0.0.1", kSharePort));
    ASSERT_TRUE(clients.back()->Send(
        Packet(PlistText(MessageTypePair("Connect") + IntegerPair("DeviceID", shared) +
                         IntegerPair("PortNumber", 0x611E)),
               1)));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_EQ(clients[i]->ReadNumber(), 0) << i;
    const std::string bytes = "client " + std::to_string(i);
    ASSERT_TRUE(clients[i]->Send(std::vector<unsigned char>(bytes.begin(), bytes.end())));
    EXPECT_EQ(clients[i]->Read(bytes.size()), bytes);
  }
}

// The README's recipe, socat standing in for `ssh -L`: clients on the far
// side of the tunnel list and reach the shared device.
TEST_F(ShareCliTest, TheSshRecipeWorksThroughATunnel) {
  MUXBRIDGE_REQUIRE_TOOL("socat");
  MUXBRIDGE_REQUIRE_TOOL("idevice_id");
  MUXBRIDGE_REQUIRE_TOOL("iproxy");
  auto share = Share({"--listen", "127.0.0.1:27015", "-u", kShared});
  Program tunnel(
      {"socat", "TCP-LISTEN:27016,bind=127.0.0.1,reuseaddr,fork", "TCP:127.0.0.1:27015"});
  testing::ProgramResult listed;
  ASSERT_TRUE(testing::WaitUntil([&] {
    listed = testing::RunProgram(Through("127.0.0.1:27016", {"idevice_id", "-l"}));
    return listed.status == 0;
  })) << listed.err;
  EXPECT_EQ(listed.out, std::string(kShared) + "\n");
  EXPECT_TRUE(IproxyCarries("127.0.0.1:27016", kShared, 27101));
}

}  // namespace
}  // namespace muxbridge
