// The simulator against programs nobody here wrote: Debian's usbmuxd clients
// (iproxy, inetcat) as its clients, and Debian's usbmuxd daemon as the model
// whose replies it must match. Both run as children inside this test's
// private namespaces.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "plist/base64.h"
#include "simulator/device_profile.h"
#include "simulator/lockdown_service.h"
#include "simulator/plist_data.h"
#include "simulator/request_builder.h"
#include "simulator/usbmuxd_simulator.h"
#include "support/required_tool.h"
#include "testing/child_process.h"
#include "testing/test_client.h"
#include "testing/wait.h"
#include "usbmux/lockdown_frame.h"

namespace muxbridge::testing {
namespace {

using sim::MessageTypePair;
using sim::Packet;

TEST(ThirdPartyClientTest, IproxyAndInetcatFindTheDeviceByListAndCarryBytes) {
  MUXBRIDGE_REQUIRE_TOOL("iproxy");
  MUXBRIDGE_REQUIRE_TOOL("inetcat");
  sim::UsbmuxdSimulator simulator;
  ASSERT_TRUE(simulator.Start());
  simulator.AttachDevice("SOME-OTHER-DEVICE");
  const int32_t deviceId = simulator.AttachDevice("THIRD-PARTY-0001");
  simulator.policy().AddService(7777, sim::ServiceConfig::Echo());

  ChildProcess inetcat;
  ASSERT_TRUE(inetcat.Start({"inetcat", "-u", "THIRD-PARTY-0001", "7777"}));
  ASSERT_TRUE(inetcat.Write("hello from inetcat\n"));
  std::string line;
  EXPECT_TRUE(inetcat.ReadLine(line));
  EXPECT_EQ(line, "hello from inetcat");
  inetcat.CloseInput();
  EXPECT_EQ(inetcat.Wait(), 0);

  const uint16_t port = FreeLoopbackPort();
  ChildProcess iproxy;
  ASSERT_TRUE(iproxy.Start({"iproxy", "-u", "THIRD-PARTY-0001", std::to_string(port) + ":7777"}));
  for (size_t i = 0; i < 2; ++i) {
    {
      TestClient client;
      ASSERT_TRUE(WaitUntil([&] { return client.Connect(port); }));
      EXPECT_TRUE(client.RoundTrip(std::string(64 * 1024, static_cast<char>('a' + i))));
    }
    // iproxy 2.0.2 may drop a connection that arrives while it still tears
    // the previous one down: the next client waits for that to end.
    sim::ServiceRecord record;
    ASSERT_TRUE(simulator.WaitForServiceRecord(7777, i + 1, record));
  }

  // Every client found the device in the "ListDevices" reply; none had to
  // fall back to listening for events, which costs it a delay.
  int lists = 0;
  int connects = 0;
  for (const sim::RecordedPacket& packet : simulator.ReceivedPackets()) {
    EXPECT_NE(packet.messageType, "Listen");
    lists += packet.messageType == "ListDevices";
    if (packet.messageType != "Connect") continue;
    ++connects;
    const std::string body(packet.body.begin(), packet.body.end());
    EXPECT_NE(body.find("<integer>" + std::to_string(deviceId) + "</integer>"), std::string::npos);
  }
  EXPECT_EQ(lists, 3);
  EXPECT_EQ(connects, 3);
}

// ---- Against the real daemon ----

constexpr char kRealPath[] = "/var/run/usbmuxd";
constexpr char kSimulatorPath[] = "/run/muxbridge-sim-shape";
constexpr char kDaemon[] = "/usr/sbin/usbmuxd";

// Everything the reply says, less what differs between any two daemons: the
// host id, the client numbers in "ID String", and so the length field.
std::string Shape(const std::string& packet) {
  if (packet.size() < 16) return "no reply: " + packet;
  UsbmuxdPacket header =
      UsbmuxdPacket::Decode(reinterpret_cast<const unsigned char*>(packet.data()));
  std::string body = packet.substr(16);
  body =
      std::regex_replace(body, std::regex("(<key>BUID</key>\n\t<string>)[0-9A-F-]{36}<"), "$1*<");
  body = std::regex_replace(body, std::regex("<string>[0-9]+-"), "<string>*-");
  return "version " + std::to_string(header.version) + " message " +
         std::to_string(header.message) + " tag " + std::to_string(header.tag) + "\n" + body;
}

// One client connection to a daemon whose reads wait with a deadline.
class DaemonClient {
 public:
  explicit DaemonClient(const char* path) { fd_ = testing::ConnectUnix(path).release(); }
  ~DaemonClient() {
    if (fd_ >= 0) close(fd_);
  }
  // Sends `request` and returns the next packet, whole.
  std::string Ask(const std::vector<unsigned char>& request) {
    if (fd_ < 0 || send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
    std::string head = Read(16);
    if (head.size() < 16) return head;
    UsbmuxdPacket header =
        UsbmuxdPacket::Decode(reinterpret_cast<const unsigned char*>(head.data()));
    return head + Read(header.length - 16);
  }

 private:
  std::string Read(size_t size) {
    std::string got;
    char buffer[4096];
    while (got.size() < size) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, 10000) <= 0) break;
      ssize_t n = recv(fd_, buffer, std::min(sizeof(buffer), size - got.size()), 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  int fd_ = -1;
};

std::vector<unsigned char> Concatenate(std::vector<unsigned char> first,
                                       const std::vector<unsigned char>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The real daemon keeps pair records under /var/lib/lockdown: a tmpfs there,
// in this test's mount namespace, keeps the machine's own out of reach.
bool MountPrivateLockdown() {
  if (mount("tmpfs", "/var/lib/lockdown", "tmpfs", 0, "mode=0755") == 0) return true;
  return mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") == 0 &&
         mkdir("/var/lib/lockdown", 0755) == 0;
}

TEST(RealDaemonShapeTest, RepliesMatchTheRealDaemons) {
  MUXBRIDGE_REQUIRE_TOOL(kDaemon);
  ASSERT_TRUE(MountPrivateLockdown());
  ChildProcess daemon;
  ASSERT_TRUE(daemon.Start({kDaemon, "-f", "-U", "root"}));
  ASSERT_TRUE(WaitUntil([] { return SomethingServes(kRealPath); }));
  sim::UsbmuxdSimulator simulator(kSimulatorPath);
  ASSERT_TRUE(simulator.Start());

  std::ifstream file(std::string(MUXBRIDGE_DAEMON_SAMPLES) + "/pair-record.plist");
  const std::string record((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  auto pairRecord = [](const char* type, const std::string& extra = "") {
    return PlistText(MessageTypePair(type) + StringPair("PairRecordID", "SHAPE-0001") + extra);
  };
  const std::string savedData = sim::DataPair(
      "PairRecordData", Base64Encode(std::vector<unsigned char>(record.begin(), record.end())));
  const struct {
    const char* what;
    std::vector<unsigned char> request;
  } steps[] = {
      {"listen",
       Packet(PlistText(MessageTypePair("Listen") + StringPair("BundleID", "org.example") +
                        StringPair("ProgName", "shape") + IntegerPair("kLibUSBMuxVersion", 3)),
              1)},
      {"device list", Packet(PlistText(MessageTypePair("ListDevices")), 3)},
      {"listener list", Packet(PlistText(MessageTypePair("ListListeners")), 11)},
      {"host id", Packet(PlistText(MessageTypePair("ReadBUID")), 12)},
      {"absent record", Packet(pairRecord("ReadPairRecord"), 13)},
      {"bad record",
       Packet(pairRecord("SavePairRecord", sim::DataPair("PairRecordData", "aGk=")), 14)},
      {"record saved", Packet(pairRecord("SavePairRecord", savedData), 14)},
      {"record read", Packet(pairRecord("ReadPairRecord"), 13)},
      {"record deleted", Packet(pairRecord("DeletePairRecord"), 15)},
      {"record deleted again", Packet(pairRecord("DeletePairRecord"), 15)},
      {"unknown request", Packet(PlistText(MessageTypePair("NoSuchThing")), 4)},
      {"unknown device", Packet(PlistText(MessageTypePair("Connect") + IntegerPair("DeviceID", 3) +
                                          IntegerPair("PortNumber", 36895)),
                                7)},
      {"connect without device",
       Packet(PlistText(MessageTypePair("Connect") + IntegerPair("PortNumber", 36895)), 9)},
      {"connect without port",
       Packet(PlistText(MessageTypePair("Connect") + IntegerPair("DeviceID", 3)), 8)},
      {"binary listen", Packet("", 16, 0, 3)},
      {"binary connect", Packet(sim::BinaryConnectBody(3, 8080), 17, 0, 2)},
      {"unknown version", Packet(PlistText(MessageTypePair("Listen")), 5, 9)},
      {"unknown message", Packet(PlistText(MessageTypePair("Listen")), 21, 1, 7)},
      // No reply at all to a request without "MessageType": the first reply
      // is the next request's.
      {"unreadable request", Concatenate(Packet(PlistText(StringPair("Foo", "x")), 30),
                                         Packet(PlistText(MessageTypePair("ReadBUID")), 31))},
  };
  DaemonClient realListener(kRealPath);
  DaemonClient simulatedListener(kSimulatorPath);
  for (const auto& step : steps) {
    const bool listen = std::string(step.what) == "listen";
    DaemonClient real(kRealPath);
    DaemonClient simulated(kSimulatorPath);
    EXPECT_EQ(Shape((listen ? simulatedListener : simulated).Ask(step.request)),
              Shape((listen ? realListener : real).Ask(step.request)))
        << step.what;
  }
}

// ---- Independent readers ----

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Whatever the texts hold, XML readers that forgive nothing take every
// document the simulator writes: a serial with markup, a client's program
// name with a control byte (which XML cannot hold: read back as U+FFFD), a
// lockdown answer quoting a key with markup and a control byte.
TEST(ForeignReaderTest, PlistlibAndPlistutilReadTheSimulatorsDocumentsWhateverTheTexts) {
  MUXBRIDGE_REQUIRE_TOOL("python3");
  MUXBRIDGE_REQUIRE_TOOL("plistutil");
  constexpr char kPath[] = "/run/foreign-reader";
  const std::string dir = "/run/foreign";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  sim::UsbmuxdSimulator simulator(kPath);
  ASSERT_TRUE(simulator.Start());
  const std::string serial = "a&<b>&amp;\"c' \xF0\x9F\x99\x82";
  ASSERT_NE(simulator.AttachDevice(serial), 0);
  WriteFile(dir + "/serial", serial);

  DaemonClient listener(kPath);
  const std::string listen =
      PlistText(MessageTypePair("Listen") + StringPair("ProgName", "bad\x01name"));
  ASSERT_FALSE(listener.Ask(Packet(listen, 1)).empty());
  ASSERT_TRUE(simulator.WaitForListeners(1));
  DaemonClient asker(kPath);
  WriteFile(dir + "/devices.xml",
            asker.Ask(Packet(PlistText(MessageTypePair("ListDevices")), 2)).substr(16));
  WriteFile(dir + "/listeners.xml",
            asker.Ask(Packet(PlistText(MessageTypePair("ListListeners")), 3)).substr(16));
  PlistDict request;
  request.SetString("Request", "GetValue");
  request.SetString("Key", "k&<\x02>");
  PlistDict answer;
  sim::AnswerLockdown(request, sim::CompleteProfile({}, serial), answer);
  const std::vector<unsigned char> message = EncodeLockdownMessage(answer);
  WriteFile(dir + "/answer.xml", std::string(message.begin() + kLockdownLengthSize, message.end()));

  WriteFile(dir + "/check.py", R"(import plistlib, sys
run, suffix = sys.argv[1], sys.argv[2]
def load(name):
    return plistlib.load(open(run + '/' + name + suffix, 'rb'))
want = open(run + '/serial', 'rb').read().decode('utf-8')
got = load('devices')['DeviceList'][0]['Properties']['SerialNumber']
assert got == want, (got, want)
names = [entry['ProgName'] for entry in load('listeners')['ListenerList']]
assert names == ['bad\ufffdname'], names
key = load('answer')['Key']
assert key == 'k&<\ufffd>', key
)");
  EXPECT_EQ(std::system(("python3 " + dir + "/check.py " + dir + " .xml").c_str()), 0);
  for (const char* name : {"devices", "listeners", "answer"}) {
    const std::string xml = dir + "/" + name + ".xml";
    const std::string bin = dir + "/" + name + ".bin";
    EXPECT_EQ(std::system(("plistutil -i " + xml + " -o " + bin + " -f bin").c_str()), 0) << name;
  }
  EXPECT_EQ(std::system(("python3 " + dir + "/check.py " + dir + " .bin").c_str()), 0);
}

}  // namespace
}  // namespace muxbridge::testing
