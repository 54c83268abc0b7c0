// The simulator's own contract, checked over raw sockets (no library
// protocol code), where the suites that use it would not notice a fault.
#include "simulator/usbmuxd_simulator.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "simulator/pseudo_random_stream.h"
#include "support/wait.h"

namespace muxbridge::sim {
namespace {

using std::chrono::milliseconds;

constexpr int kIoDeadlineMs = 10000;

std::string PlistBody(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries +
         "</dict>\n</plist>\n";
}
std::string StringEntry(const std::string& key, const std::string& value) {
  return "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
}
std::string IntegerEntry(const std::string& key, int32_t value) {
  return "\t<key>" + key + "</key>\n\t<integer>" + std::to_string(value) + "</integer>\n";
}

// The text of the element following <key>`key`</key>, when it is `element`.
std::optional<std::string> ValueAfterKey(const std::string& body, const std::string& key,
                                         const std::string& element) {
  size_t at = body.find("<key>" + key + "</key>");
  if (at == std::string::npos) return std::nullopt;
  size_t open = body.find('<', at + key.size() + 11);
  std::string tag = "<" + element + ">";
  if (open == std::string::npos || body.compare(open, tag.size(), tag) != 0) return std::nullopt;
  size_t end = body.find('<', open + tag.size());
  return body.substr(open + tag.size(), end - open - tag.size());
}

struct Packet {
  UsbmuxdPacket header;
  std::string body;
  std::optional<int32_t> Integer(const std::string& key) const {
    auto text = ValueAfterKey(body, key, "integer");
    if (!text) return std::nullopt;
    return std::stoi(*text);
  }
  std::optional<std::string> String(const std::string& key) const {
    return ValueAfterKey(body, key, "string");
  }
};

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(simulator_.Start()); }
  void TearDown() override {
    for (int fd : fds_) close(fd);
  }

  // A client connection to the simulator's socket, or -1.
  int Connect() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, simulator_.socketPath().c_str());
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      return -1;
    }
    fds_.push_back(fd);
    return fd;
  }

  void SendBytes(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << std::strerror(errno);
      bytes += n;
      size -= static_cast<size_t>(n);
    }
  }

  void SendRequest(int fd, const std::string& entries, uint32_t tag, uint32_t version = 1) {
    std::string body = PlistBody(entries);
    UsbmuxdPacket header{static_cast<uint32_t>(16 + body.size()), version, 8, tag};
    unsigned char head[16];
    header.Encode(head);
    SendBytes(fd, head, sizeof(head));
    SendBytes(fd, body.data(), body.size());
  }

  int Listen() {
    int fd = Connect();
    SendRequest(fd, StringEntry("MessageType", "Listen"), 1);
    return fd;
  }

  int ConnectTo(int32_t deviceId, uint16_t port, uint32_t tag = 5) {
    int fd = Connect();
    uint16_t wire = SwapPortBytes(port);
    SendRequest(fd, IntegerEntry("DeviceID", deviceId) + StringEntry("MessageType", "Connect") +
                        IntegerEntry("PortNumber", wire),
                tag);
    return fd;
  }

  // Up to `size` bytes; fewer only at EOF. Fails the test at the deadline.
  size_t ReadBytes(int fd, void* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
      pollfd entry{fd, POLLIN, 0};
      int ready = poll(&entry, 1, kIoDeadlineMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        ADD_FAILURE() << "no data before the deadline";
        return got;
      }
      ssize_t n = recv(fd, static_cast<char*>(buffer) + got, size - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }

  Packet ReadPacket(int fd) {
    Packet packet;
    unsigned char head[16];
    if (ReadBytes(fd, head, sizeof(head)) != sizeof(head)) {
      ADD_FAILURE() << "connection ended before a header";
      return packet;
    }
    packet.header = UsbmuxdPacket::Decode(head);
    packet.body.resize(packet.header.length - 16);
    EXPECT_EQ(ReadBytes(fd, packet.body.data(), packet.body.size()), packet.body.size());
    return packet;
  }

  bool AtEof(int fd) {
    char byte;
    return ReadBytes(fd, &byte, 1) == 0;
  }

  UsbmuxdSimulator simulator_;
  std::vector<int> fds_;
};

TEST_F(SimulatorTest, ListenGetsResultThenEachDeviceAndLaterEvents) {
  EXPECT_EQ(simulator_.AttachDevice("serial-a"), 1);
  EXPECT_EQ(simulator_.AttachDevice("serial-b", 4779), 2);
  int fd = Listen();

  Packet result = ReadPacket(fd);
  EXPECT_EQ(result.header.tag, 1u);
  EXPECT_EQ(result.header.message, 8u);
  EXPECT_EQ(result.String("MessageType"), "Result");
  EXPECT_EQ(result.Integer("Number"), 0);
  for (int32_t id : {1, 2}) {
    Packet attached = ReadPacket(fd);
    EXPECT_EQ(attached.header.tag, 0u);
    EXPECT_EQ(attached.header.version, 1u);
    EXPECT_EQ(attached.String("MessageType"), "Attached");
    EXPECT_EQ(attached.Integer("DeviceID"), id);
    EXPECT_EQ(attached.String("SerialNumber"), id == 1 ? "serial-a" : "serial-b");
    EXPECT_EQ(attached.Integer("ProductID"), id == 1 ? 4776 : 4779);
    EXPECT_EQ(attached.String("ConnectionType"), "USB");
  }
  ASSERT_TRUE(simulator_.WaitForListeners(1));

  EXPECT_EQ(simulator_.AttachDevice("serial-c"), 3);
  EXPECT_EQ(ReadPacket(fd).Integer("DeviceID"), 3);
  simulator_.DetachDevice(1);
  Packet detached = ReadPacket(fd);
  EXPECT_EQ(detached.String("MessageType"), "Detached");
  EXPECT_EQ(detached.Integer("DeviceID"), 1);
}

TEST_F(SimulatorTest, ConnectResultCodesCarryTheRequestTag) {
  simulator_.AttachDevice("serial-a");
  simulator_.AddEchoService(8080);

  Packet unknownDevice = ReadPacket(ConnectTo(3, 8080, 7));
  EXPECT_EQ(unknownDevice.header.tag, 7u);
  EXPECT_EQ(unknownDevice.Integer("Number"), 2);
  EXPECT_EQ(ReadPacket(ConnectTo(1, 8081, 8)).Integer("Number"), 3);

  simulator_.SetConnectResult(UsbmuxdResult::UnknownError);
  EXPECT_EQ(ReadPacket(ConnectTo(1, 8080)).Integer("Number"), 4);
  simulator_.SetConnectResult(std::nullopt);

  int fd = ConnectTo(1, 8080, 9);
  Packet accepted = ReadPacket(fd);
  EXPECT_EQ(accepted.header.tag, 9u);
  EXPECT_EQ(accepted.Integer("Number"), 0);
  SendBytes(fd, "ping", 4);
  char echoed[4];
  ASSERT_EQ(ReadBytes(fd, echoed, 4), 4u);
  EXPECT_EQ(std::string(echoed, 4), "ping");
}

TEST_F(SimulatorTest, ConnectIsRecordedWithPortInNetworkOrder) {
  simulator_.AttachDevice("serial-a");
  ReadPacket(ConnectTo(1, 8080, 7));
  ASSERT_TRUE(simulator_.WaitForPackets(1));
  RecordedPacket packet = simulator_.ReceivedPackets()[0];
  EXPECT_EQ(packet.connection, 1u);
  EXPECT_EQ(packet.messageType, "Connect");
  EXPECT_EQ(packet.header.tag, 7u);
  EXPECT_EQ(packet.header.length, 16 + packet.body.size());
  std::string body(packet.body.begin(), packet.body.end());
  EXPECT_EQ(ValueAfterKey(body, "PortNumber", "integer"), "36895");
  EXPECT_EQ(simulator_.AcceptCount(), 1u);
}

TEST_F(SimulatorTest, SourceSendsTheGeneratorsBytesThenCloses) {
  constexpr uint64_t kSize = 3 * 1024 * 1024 + 5;
  simulator_.AttachDevice("serial-a");
  simulator_.AddSourceService(9000, kSize, 42);
  int fd = ConnectTo(1, 9000);
  ASSERT_EQ(ReadPacket(fd).Integer("Number"), 0);

  std::vector<unsigned char> received(kSize);
  ASSERT_EQ(ReadBytes(fd, received.data(), kSize), kSize);
  EXPECT_TRUE(received == PseudoRandomBytes(42, kSize));
  EXPECT_TRUE(AtEof(fd));

  ServiceRecord record;
  ASSERT_TRUE(simulator_.WaitForServiceRecord(9000, 0, record));
  EXPECT_EQ(record.kind, ServiceKind::Source);
  EXPECT_EQ(record.byteCount, kSize);
  EXPECT_TRUE(record.completed);
}

TEST_F(SimulatorTest, SinkRecordsCountAndDigestOfEachConnection) {
  constexpr size_t kSize = 2 * 1024 * 1024 + 3;
  simulator_.AttachDevice("serial-a");
  simulator_.AddSinkService(9001);
  std::vector<unsigned char> data = PseudoRandomBytes(7, kSize);
  for (size_t size : {kSize, size_t{0}}) {
    int fd = ConnectTo(1, 9001);
    ASSERT_EQ(ReadPacket(fd).Integer("Number"), 0);
    SendBytes(fd, data.data(), size);
    shutdown(fd, SHUT_WR);
  }

  ServiceRecord first;
  ServiceRecord second;
  ASSERT_TRUE(simulator_.WaitForServiceRecord(9001, 0, first));
  ASSERT_TRUE(simulator_.WaitForServiceRecord(9001, 1, second));
  if (first.byteCount == 0) std::swap(first, second);  // either may finish first
  EXPECT_EQ(first.byteCount, kSize);
  EXPECT_EQ(first.digest, PseudoRandomDigest(7, kSize));
  EXPECT_TRUE(first.completed);
  EXPECT_EQ(second.byteCount, 0u);
  EXPECT_EQ(second.digest, kFnv1a64Offset);
}

TEST(PseudoRandomStreamTest, DigestIsFnv1aAndStreamIgnoresChunking) {
  EXPECT_EQ(Fnv1a64("", 0), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64("a", 1), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("foobar", 6), 0x85944171f73967e8ull);
  EXPECT_EQ(Fnv1a64("bar", 3, Fnv1a64("foo", 3)), Fnv1a64("foobar", 6));

  std::vector<unsigned char> whole = PseudoRandomBytes(3, 1000);
  std::vector<unsigned char> pieces(1000);
  for (size_t offset = 0, step = 1; offset < 1000; offset += step, step = step % 13 + 1) {
    size_t size = std::min(step, 1000 - offset);
    FillPseudoRandom(3, offset, pieces.data() + offset, size);
  }
  EXPECT_TRUE(whole == pieces);
  EXPECT_FALSE(whole == PseudoRandomBytes(4, 1000));
  EXPECT_EQ(PseudoRandomDigest(3, 1000), Fnv1a64(whole.data(), whole.size()));
}

TEST_F(SimulatorTest, ReplySwitchesShapeTheReply) {
  simulator_.SetReplyOtherTagFirst(true, kListenRequests);
  simulator_.SetReplyMessage(7, kListenRequests);
  int fd = Listen();
  Packet extra = ReadPacket(fd);
  EXPECT_EQ(extra.header.tag, 2u);
  EXPECT_EQ(extra.Integer("Number"), 1);
  Packet reply = ReadPacket(fd);
  EXPECT_EQ(reply.header.tag, 1u);
  EXPECT_EQ(reply.header.message, 7u);

  simulator_.SetReplyOtherTagFirst(false, kAllRequests);
  simulator_.SetReplyMessage(8, kAllRequests);
  simulator_.SetReplyNumberAsString(true, kListenRequests);
  EXPECT_EQ(ReadPacket(Listen()).String("Number"), "0");
  simulator_.SetReplyNumberAsString(false, kListenRequests);
  simulator_.SetReplyWithoutNumber(true, kListenRequests);
  Packet bare = ReadPacket(Listen());
  EXPECT_EQ(bare.String("MessageType"), "Result");
  EXPECT_EQ(bare.body.find("Number"), std::string::npos);
  simulator_.SetReplyWithoutNumber(false, kListenRequests);

  simulator_.SetDropInsteadOfReply(true, kConnectRequests);
  EXPECT_TRUE(AtEof(ConnectTo(1, 1)));
  simulator_.SetListenResult(UsbmuxdResult::BadCommand);
  EXPECT_EQ(ReadPacket(Listen()).Integer("Number"), 1);
  EXPECT_EQ(simulator_.ListenerCount(), 0u);  // no malformed or failed reply listens
}

TEST_F(SimulatorTest, BadVersionGetsTheBinaryReply) {
  int fd = Connect();
  SendRequest(fd, StringEntry("MessageType", "Listen"), 5, 9);
  unsigned char reply[20];
  ASSERT_EQ(ReadBytes(fd, reply, sizeof(reply)), sizeof(reply));
  UsbmuxdPacket header = UsbmuxdPacket::Decode(reply);
  EXPECT_EQ(header.length, 20u);
  EXPECT_EQ(header.version, 0u);
  EXPECT_EQ(header.message, 1u);
  EXPECT_EQ(header.tag, 5u);
  EXPECT_EQ(reply[16], 6);
}

TEST_F(SimulatorTest, RefuseAndRestartKeepDevices) {
  simulator_.AttachDevice("serial-a");
  int listener = Listen();
  ReadPacket(listener);
  ReadPacket(listener);

  ASSERT_TRUE(simulator_.SetRefuseConnections(true));
  EXPECT_EQ(Connect(), -1);
  EXPECT_EQ(access(simulator_.socketPath().c_str(), F_OK), -1);
  EXPECT_EQ(simulator_.ListenerCount(), 1u);  // open connections stay
  ASSERT_TRUE(simulator_.SetRefuseConnections(false));
  EXPECT_NE(Connect(), -1);

  simulator_.Stop();
  EXPECT_TRUE(AtEof(listener));
  EXPECT_EQ(simulator_.OpenConnectionCount(), 0u);
  EXPECT_EQ(access(simulator_.socketPath().c_str(), F_OK), -1);
  ASSERT_TRUE(simulator_.Start());
  int again = Listen();
  EXPECT_EQ(ReadPacket(again).Integer("Number"), 0);
  EXPECT_EQ(ReadPacket(again).String("SerialNumber"), "serial-a");
}

TEST_F(SimulatorTest, RawBytesReachListenersAndCloseEndsThem) {
  int fd = Listen();
  ReadPacket(fd);
  ASSERT_TRUE(simulator_.WaitForListeners(1));
  simulator_.SendRawToListeners({1, 2, 3});
  unsigned char raw[3];
  ASSERT_EQ(ReadBytes(fd, raw, 3), 3u);
  EXPECT_EQ(raw[2], 3);
  simulator_.CloseListenerConnections();
  EXPECT_TRUE(AtEof(fd));
  EXPECT_TRUE(muxbridge::testing::WaitUntil([&] { return simulator_.OpenConnectionCount() == 0; }));
}

}  // namespace
}  // namespace muxbridge::sim
