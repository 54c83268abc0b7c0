// The simulated daemon's answers, without sockets: byte for byte against
// replies captured from Debian's usbmuxd where one exists, and the state
// each family of requests keeps.
#include "simulator/reply_policy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "plist/base64.h"
#include "plist/plist_dict.h"
#include "plist/xml_plist_writer.h"
#include "simulator/network_address.h"
#include "simulator/plist_data.h"
#include "simulator/request_builder.h"

namespace muxbridge::sim {
namespace {

// A captured daemon packet, or a sample file, whole.
std::string Sample(const std::string& name) {
  std::ifstream file(std::string(MUXBRIDGE_DAEMON_SAMPLES) + "/" + name, std::ios::binary);
  // A missing sample fails here by name, then yields an empty string, so the byte comparison that
  // uses it fails as well.
  EXPECT_TRUE(file.good()) << name;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Replies are raw bytes; copying them into a string lets tests compare them with samples and
// search them with find.
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Used both as a pair record id and as a device serial; the capture table reads back a record
// saved under it.
constexpr char kSerial[] = "00008030-000C15E82E9A802E";

class ReplyPolicyTest : public ::testing::Test {
 protected:
  // The header length counts the 16 header bytes plus the body. Version 1 with message 8 is the
  // property-list form used throughout; version 0 with messages 2 and 3 give the binary Connect
  // and Listen. The connection number is how the policy tells clients apart, as ListListeners
  // shows.
  Reply Ask(const std::string& body, uint32_t tag, uint64_t connection = 1, uint32_t version = 1,
            uint32_t message = 8) {
    UsbmuxdPacket header{static_cast<uint32_t>(16 + body.size()), version, message, tag};
    return policy_.Answer(connection, header, Bytes(body.begin(), body.end()));
  }
  Reply AskPlist(const std::string& entries, uint32_t tag, uint64_t connection = 1) {
    return Ask(PlistText(entries), tag, connection);
  }
  // "Number" of a property-list "Result", or -1.
  int32_t ResultNumber(const Reply& reply) {
    // Skips the 16-byte header. The search text is 28 characters long (17 for the key, a newline,
    // a tab and 9 for "<integer>"), so stoi starts at the digits and stops at the following '<'.
    // It relies on the writer's exact tab and newline layout.
    std::string body = Text(reply.bytes).substr(16);
    size_t at = body.find("<key>Number</key>\n\t<integer>");
    return at == std::string::npos ? -1 : std::stoi(body.substr(at + 28));
  }
  // The plist Connect carries its port with the two bytes swapped. The capture case below sends
  // 36895 (0x901F), which is 8080 (0x1F90) turned round.
  Reply Connect(int32_t deviceId, uint16_t port, uint32_t tag = 7) {
    return AskPlist(MessageTypePair("Connect") + IntegerPair("DeviceID", deviceId) +
                        IntegerPair("PortNumber", SwapPortBytes(port)),
                    tag);
  }

  // gtest builds a new fixture for each TEST_F, so listeners, devices and records never carry over
  // between tests.
  ReplyPolicy policy_;
};

// The same BUID is set in every case so the ReadBUID reply can match its capture byte for byte.
TEST(ReplyPolicyCaptureTest, AnswersAsTheRealDaemonDid) {
  const std::string record = Sample("pair-record.plist");
  // The saved record travels base64-encoded in a data value, as a client would send it. It is the
  // "before" request for the last case, which reads it back.
  const std::string saveRecord =
      PlistText(MessageTypePair("SavePairRecord") + StringPair("PairRecordID", kSerial) +
                DataPair("PairRecordData", Base64Encode(Bytes(record.begin(), record.end()))));
  const struct {
    const char* sample;
    std::string body;
    uint32_t tag;
    uint32_t version = 1;
    uint32_t message = 8;
    // An empty string means there is no priming request; only the last case uses one.
    std::string before = "";  // answered first: the capture came after this request
  } cases[] = {
      {"listen-result-ok.bin", PlistText(MessageTypePair("Listen")), 1},
      {"listdevices-empty.bin", PlistText(MessageTypePair("ListDevices")), 3},
      {"unknown-command-result.bin", PlistText(MessageTypePair("NoSuchThing")), 4},
      {"bad-version-result.bin", PlistText(MessageTypePair("Listen")), 5, 9},
      {"connect-unknown-device-result-2.bin",
       PlistText(MessageTypePair("Connect") + IntegerPair("DeviceID", 3) +
                 IntegerPair("PortNumber", 36895)),
       7},
      {"listlisteners-result.bin", PlistText(MessageTypePair("ListListeners")), 11},
      {"readbuid-result.bin", PlistText(MessageTypePair("ReadBUID")), 12},
      {"readpairrecord-absent-result.bin",
       PlistText(MessageTypePair("ReadPairRecord") + StringPair("PairRecordID", "nobody")), 13},
      {"savepairrecord-result.bin",
       PlistText(MessageTypePair("SavePairRecord") + StringPair("PairRecordID", kSerial) +
                 DataPair("PairRecordData", "aGVsbG8=")),
       14},
      {"deletepairrecord-result.bin",
       PlistText(MessageTypePair("DeletePairRecord") + StringPair("PairRecordID", "nobody")), 15},
      {"v0-listen-result.bin", "", 16, 0, 3},
      {"v0-connect-unknown-device-result.bin", BinaryConnectBody(3, 8080), 17, 0, 2},
      {"readpairrecord-result.bin",
       PlistText(MessageTypePair("ReadPairRecord") + StringPair("PairRecordID", kSerial)), 13, 1, 8,
       saveRecord},
  };
  for (const auto& c : cases) {
    // A fresh policy per case stops one case's listeners or saved records from changing another's
    // reply.
    ReplyPolicy policy;
    policy.SetBuid("A59A51D4-9903-A78D-8741-CD1C4A8F4FC4");
    if (!c.before.empty()) {
      UsbmuxdPacket header{static_cast<uint32_t>(16 + c.before.size()), 1, 8, 1};
      // Sent on connection 9 with tag 1 and its reply dropped: it only seeds the policy's state.
      policy.Answer(9, header, Bytes(c.before.begin(), c.before.end()));
    }
    UsbmuxdPacket header{static_cast<uint32_t>(16 + c.body.size()), c.version, c.message, c.tag};
    EXPECT_EQ(Text(policy.Answer(1, header, Bytes(c.body.begin(), c.body.end())).bytes),
              Sample(c.sample))
        << c.sample;
  }
}

TEST_F(ReplyPolicyTest, ListenRegistersAListenerUntilItsConnectionGoes) {
  // Listen on connection 5, with the client details that ListListeners later shows.
  Reply reply =
      AskPlist(MessageTypePair("Listen") + StringPair("ProgName", "tester") +
                   StringPair("BundleID", "org.example") + IntegerPair("kLibUSBMuxVersion", 3),
               1, 5);
  // A successful Listen tells the caller to switch the connection into listen mode, and the reply
  // format follows the request's.
  EXPECT_EQ(reply.next, Reply::Next::Listen);
  EXPECT_EQ(reply.format, WireFormat::Plist);
  // An empty version-0 message 3 is the binary Listen, here on connection 6; its reply is marked
  // binary.
  EXPECT_EQ(Ask("", 2, 6, 0, 3).format, WireFormat::Binary);

  std::string listed = Text(AskPlist(MessageTypePair("ListListeners"), 3).bytes);
  // Each listener is named as connection number, a dash and ProgName.
  EXPECT_NE(listed.find("\t\t\t<string>5-tester</string>\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\t\t\t<string>org.example</string>\n"), std::string::npos);
  EXPECT_NE(listed.find("\t\t\t<integer>3</integer>\n"), std::string::npos);
  // Connection 6 sent no ProgName, so "unknown" stands in its name.
  EXPECT_NE(listed.find("\t\t\t<string>6-unknown</string>\n"), std::string::npos);

  policy_.ForgetConnection(5);
  policy_.ForgetConnection(6);
  // With both connections forgotten, the list is again what a fresh policy gives.
  EXPECT_EQ(Text(AskPlist(MessageTypePair("ListListeners"), 11).bytes),
            Sample("listlisteners-result.bin"));

  // Makes later Listens fail with this result. The reply then carries Number 1 and leaves the
  // connection reading requests instead of listening.
  policy_.SetListenResult(UsbmuxdResult::BadCommand);
  reply = AskPlist(MessageTypePair("Listen"), 1, 7);
  EXPECT_EQ(ResultNumber(reply), 1);
  EXPECT_EQ(reply.next, Reply::Next::ReadMore);
}

TEST_F(ReplyPolicyTest, ConnectChecksItsKeysTheDeviceAndTheService) {
  // Attach hands back the device with the number it was given; Connect needs that number.
  const int32_t device = policy_.Attach(kSerial, 4776).deviceId;
  policy_.AddService(8080, ServiceConfig::Sink(true));
  // A Connect with no DeviceID gets 2, and one with no PortNumber gets 1. An unknown device also
  // gets 2, and a known device on a port without a service gets 3.
  EXPECT_EQ(ResultNumber(AskPlist(MessageTypePair("Connect") + IntegerPair("PortNumber", 1), 7)),
            2);
  EXPECT_EQ(ResultNumber(AskPlist(MessageTypePair("Connect") + IntegerPair("DeviceID", 9), 7)), 1);
  EXPECT_EQ(ResultNumber(Connect(device + 1, 8080)), 2);
  EXPECT_EQ(ResultNumber(Connect(device, 8081)), 3);

  // Only this request matches both the attached device and the service on 8080. The reply echoes
  // the request's tag and carries what the caller needs to serve it.
  Reply accepted = Connect(device, 8080, 9);
  EXPECT_EQ(ResultNumber(accepted), 0);
  EXPECT_EQ(accepted.tag, 9u);
  EXPECT_EQ(accepted.next, Reply::Next::Serve);
  EXPECT_EQ(accepted.port, 8080);
  EXPECT_EQ(accepted.deviceId, device);
  EXPECT_EQ(accepted.service.kind, ServiceKind::Sink);
  // The true passed to ServiceConfig::Sink comes back as the service's digest flag.
  EXPECT_TRUE(accepted.service.digest);

  Reply binary = Ask(BinaryConnectBody(static_cast<uint32_t>(device), 8080), 3, 1, 0, 2);
  EXPECT_EQ(binary.next, Reply::Next::Serve);
  // Twenty little-endian bytes in UsbmuxdPacket's field order: length 20, version 0, message 1,
  // tag 3, then a four-byte Number 0.
  EXPECT_EQ(Text(binary.bytes), std::string("\x14\0\0\0\0\0\0\0\x01\0\0\0\x03\0\0\0\0\0\0\0", 20));
}

TEST_F(ReplyPolicyTest, DeviceListEntriesAreTheAttachedEvents) {
  const SimulatedDevice a = policy_.Attach("serial-a", 4776);
  const SimulatedDevice b = policy_.Attach("serial-b", 4779);
  const std::string list = Text(AskPlist(MessageTypePair("ListDevices"), 3).bytes);
  EXPECT_NE(list.find("\t<key>DeviceList</key>\n\t<array>\n\t\t<dict>"), std::string::npos) << list;
  for (const SimulatedDevice& device : {a, b}) {
    // The event's dict, one level deeper.
    std::string event = Text(AttachedEventPacket(device)).substr(16);
    // Cuts from the first "<dict>" to the last "</dict>" plus one more character, 7 + 1 = 8, which
    // keeps that line's newline. Every line of the cut text therefore ends in '\n'.
    event = event.substr(event.find("<dict>"), event.rfind("</dict>") + 8 - event.find("<dict>"));
    std::string indented;
    // Prefixes each line with two more tabs, the depth of a dict inside the DeviceList array.
    for (size_t at = 0; at < event.size();) {
      size_t end = event.find('\n', at) + 1;
      indented += "\t\t" + event.substr(at, end - at);
      at = end;
    }
    // The ListDevices entry must be the Attached event's dict verbatim, so changing either format
    // breaks this test.
    EXPECT_NE(list.find(indented), std::string::npos) << indented;
  }
}

TEST_F(ReplyPolicyTest, TextFromClientsAndDevicesIsEscaped) {
  // The client's escaped text arrives decoded as "AT&T" and "<b>" and must be escaped again when
  // written back.
  AskPlist(MessageTypePair("Listen") + StringPair("ProgName", "AT&amp;T") +
               StringPair("BundleID", "&lt;b&gt;"),
           1, 5);
  const SimulatedDevice device = policy_.Attach("a&b", 4776);
  // The raw serial and BUID hold '&' and '<', which every reply must escape.
  policy_.SetBuid("x<y");
  const std::string listeners = Text(AskPlist(MessageTypePair("ListListeners"), 3).bytes);
  const std::string devices = Text(AskPlist(MessageTypePair("ListDevices"), 3).bytes);
  const struct {
    std::string reply;
    const char* text;
  } cases[] = {
      {listeners, "<string>5-AT&amp;T</string>"},
      {listeners, "<string>AT&amp;T</string>"},
      {listeners, "<string>&lt;b&gt;</string>"},
      {devices, "<string>a&amp;b</string>"},
      {Text(AttachedEventPacket(device)), "<string>a&amp;b</string>"},
      {Text(AskPlist(MessageTypePair("ReadBUID"), 12).bytes), "<string>x&lt;y</string>"},
  };
  for (const auto& c : cases) EXPECT_NE(c.reply.find(c.text), std::string::npos) << c.reply;
}

TEST(NetworkAddressTest, AddressTextsBecomeSocketAddressBlobs) {
  const Bytes zeros8(8, 0);
  const struct {
    const char* text;
    // IPv4 gives a 16-byte blob and IPv6 a 28-byte one, each starting with its own size. The scope
    // goes into the last four bytes little-endian: 258 is 0x0102, written 2, 1, 0, 0. Refusals
    // cover a missing octet, an octet over 255, a scope on IPv4, an empty or named scope, a scope
    // of 2^32, and a bad hex digit.
    Bytes blob;  // empty: refused
  } cases[] = {
      {"192.0.2.20", {16, 0x02, 0, 0, 192, 0, 2, 20, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"::1",
       {28, 0x1E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"fe80::2%258", {28, 0x1E, 0, 0, 0, 0, 0, 0, 0xFE, 0x80, 0, 0, 0, 0,
                       0,  0,    0, 0, 0, 0, 0, 0, 0,    2,    2, 1, 0, 0}},
      {"", {}},
      {"192.0.2", {}},
      {"300.1.1.1", {}},
      {"192.0.2.1%1", {}},
      {"fe80::1%", {}},
      {"fe80::1%eth0", {}},
      {"fe80::1%4294967296", {}},
      {"::g", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes blob;
    std::string error;
    // The parser returns true exactly when a blob is expected, and each refusal gives the same
    // wording with the text quoted.
    EXPECT_EQ(ParseNetworkAddress(c.text, blob, error), !c.blob.empty());
    if (!c.blob.empty()) {
      EXPECT_EQ(blob, c.blob);
    } else {
      EXPECT_EQ(error, "bad network address \"" + std::string(c.text) +
                           "\" (IPv4, or IPv6 with an optional %SCOPE number)");
    }
  }
  EXPECT_EQ(DefaultNetworkAddress(20), "192.0.2.20");
  // A number too big for one octet shows its hex digits in the last two IPv6 groups: 0x12345
  // becomes 1:2345.
  EXPECT_EQ(DefaultNetworkAddress(0x12345), "2001:db8::1:2345");
}

TEST_F(ReplyPolicyTest, PairRecordsAreKeptInMemory) {
  auto save = [&](const std::string& id, const std::string& record) {
    return ResultNumber(
        AskPlist(MessageTypePair("SavePairRecord") + StringPair("PairRecordID", id) +
                     DataPair("PairRecordData", Base64Encode(Bytes(record.begin(), record.end()))),
                 14));
  };
  auto ask = [&](const char* type, const std::string& id) {
    return AskPlist(MessageTypePair(type) + StringPair("PairRecordID", id), 15);
  };
  PlistDict array;
  std::vector<unsigned char> xml;
  // An empty dictionary is written so that its "<dict>\n</dict>" (6 + 1 + 7 = 14 characters) can
  // be replaced with an array, giving a valid property list whose top is not a dict.
  WriteXmlPlist(array, xml);
  std::string notADict(xml.begin(), xml.end());
  notADict.replace(notADict.find("<dict>\n</dict>"), 14, "<array/>");
  // A binary property list holding {"a": 1}.
  const std::string binaryDict(
      "bplist00\xd1\x01\x02\x51\x61\x10\x01\x08\x0b\x0d\0\0\0\0\0\0\x01\x01\0\0\0\0\0\0\0\x03"
      "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x0f",
      50);

  // A record that is not a dictionary, or an empty record id, is refused with 22 when saving or
  // reading.
  EXPECT_EQ(save("id", notADict), 22);
  EXPECT_EQ(save("", Sample("pair-record.plist")), 22);
  EXPECT_EQ(ResultNumber(ask("ReadPairRecord", "")), 22);
  EXPECT_EQ(save("binary", binaryDict), 0);
  EXPECT_EQ(save("id", Sample("pair-record.plist")), 0);
  std::vector<unsigned char> read;
  ASSERT_TRUE(FindDataValue(Text(ask("ReadPairRecord", "binary").bytes).substr(16),
                            "PairRecordData", read));
  EXPECT_EQ(Text(read), binaryDict);
  // Once deleted, a record reads as 2, and a second delete also gets 2.
  EXPECT_EQ(ResultNumber(ask("DeletePairRecord", "id")), 0);
  EXPECT_EQ(ResultNumber(ask("ReadPairRecord", "id")), 2);
  EXPECT_EQ(ResultNumber(ask("DeletePairRecord", "id")), 2);
}

TEST_F(ReplyPolicyTest, UnreadableRequestsGetNoReplyUnknownOnesGetOne) {
  // A plist with no MessageType, text that is not XML, and an empty body all get no reply bytes.
  for (const std::string& body :
       {PlistText(StringPair("Foo", "x")), std::string("not xml"), std::string()}) {
    EXPECT_TRUE(Ask(body, 4).bytes.empty()) << body;
  }
  // Version 1 with message 7 gets a binary result: length 20, version 0, message 1, tag 0x15 (21),
  // Number 1.
  EXPECT_EQ(Text(Ask(PlistText(MessageTypePair("Listen")), 21, 1, 1, 7).bytes),
            std::string("\x14\0\0\0\0\0\0\0\x01\0\0\0\x15\0\0\0\x01\0\0\0", 20));
  // Silencing is set per message type and can be undone.
  policy_.SetNeverReply("ReadBUID", true);
  EXPECT_TRUE(AskPlist(MessageTypePair("ReadBUID"), 4).bytes.empty());
  policy_.SetNeverReply("ReadBUID", false);
  EXPECT_FALSE(AskPlist(MessageTypePair("ReadBUID"), 4).bytes.empty());
}

TEST_F(ReplyPolicyTest, RestartNumbersDevicesAfreshAndForgetsListeners) {
  policy_.Attach("a", 1);
  policy_.Attach("b", 2);
  policy_.Attach("c", 3);
  // Detaching device 1 removes "a", the first one attached, leaving "b" and "c".
  ASSERT_TRUE(policy_.Detach(1));
  AskPlist(MessageTypePair("Listen"), 1, 4);
  policy_.Restart();
  std::vector<SimulatedDevice> devices = policy_.Devices();
  ASSERT_EQ(devices.size(), 2u);
  // After Restart the remaining devices are renumbered from 1 in their order, and the next Attach
  // continues from there, here at 3.
  EXPECT_EQ(devices[0].deviceId, 1);
  EXPECT_EQ(devices[0].serial, "b");
  EXPECT_EQ(devices[1].deviceId, 2);
  EXPECT_EQ(policy_.Attach("d", 4).deviceId, 3);
  // The listener on connection 4 is gone after Restart.
  EXPECT_EQ(Text(AskPlist(MessageTypePair("ListListeners"), 11).bytes),
            Sample("listlisteners-result.bin"));
}

}  // namespace
}  // namespace muxbridge::sim
