/*
 * Exercises the usbmuxd wire helpers against a socket peer. Requests go out as a 16-byte header
 * plus a plist body. ReadResult picks the reply with its tag out of the stream and turns its code
 * into a text. ReadEvent sorts packets into attached, detached, ignored and failed. ReadDeviceList
 * folds entries into one row per serial. Address and socket-address parsing are tested on their
 * own. ProtocolTest builds on WireTest, where fd() is the side under test and the Peer* calls
 * drive the other side. Several checks rely on error_ reading "untouched" wherever no call wrote
 * it.
 */
#include "usbmux/usbmux_protocol.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/golden_requests.h"
#include "testing/platform_watch.h"
#include "testing/test_client.h"
#include "testing/wait.h"
#include "usbmux/network_address.h"
#include "usbmux/usbmuxd_address.h"
#include "usbmux/wire_fixture.h"

namespace muxbridge {
namespace {

using testing::DictPair;
using testing::IntegerPair;
using testing::StringPair;

// Body text of an Attached event whose Properties hold a serial and a product id but no connection
// type; callers append more pairs when a test needs them.
std::string AttachedContent(int32_t deviceId, const std::string& serial, int32_t productId) {
  return StringPair("MessageType", "Attached") + IntegerPair("DeviceID", deviceId) +
         DictPair("Properties", "\t" + StringPair("SerialNumber", serial) + "\t" +
                                    IntegerPair("ProductID", productId));
}

class ProtocolTest : public testing::WireTest {
 protected:
  // The resize keeps Decode inside 16 bytes even after a short read, which the EXPECT above has
  // already recorded as a failure.
  UsbmuxdPacket PeerReceivesHeader() {
    std::string raw = PeerReceives(16);
    EXPECT_EQ(16u, raw.size());
    raw.resize(16);
    return UsbmuxdPacket::Decode(reinterpret_cast<const unsigned char*>(raw.data()));
  }
  // Sends `request` with `tag` and returns the body as the peer read it.
  std::string SentBody(std::unique_ptr<PlistDict> request, uint32_t tag) {
    EXPECT_TRUE(SendRequest(fd(), std::move(request), tag, stop_, error_)) << error_;
    UsbmuxdPacket header = PeerReceivesHeader();
    EXPECT_EQ(1u, header.version);
    EXPECT_EQ(8u, header.message);
    EXPECT_EQ(tag, header.tag);
    // The header's length counts its own 16 bytes, so the body is the rest.
    return PeerReceives(header.length - 16);
  }
  // Tag 1 is the default because most tests answer with PeerSendsResult(1, ...).
  bool Result(uint32_t tag = 1) { return ReadResult(fd(), tag, stop_, error_); }
  // With ProductIdRule::Required, an Attached event without a ProductID is not usable.
  UsbmuxdEvent Event() { return ReadEvent(fd(), stop_, ProductIdRule::Required, error_); }
  // An ignored event must leave error_ as it was, so the caller can keep reading the same
  // connection.
  void ExpectIgnoredEvent() {
    UsbmuxdEvent event = Event();
    EXPECT_EQ(UsbmuxdEvent::Kind::Ignored, event.kind);
    EXPECT_EQ("untouched", error_);
  }
};

TEST_F(ProtocolTest, ListenRequestBytes) {
  ASSERT_TRUE(SendRequest(fd(), MakeListenRequest(), 1, stop_, error_));
  std::string header = PeerReceives(16);
  // Little-endian fields: length 0x1A4 = 420, which is 16 header bytes plus the 404-byte body read
  // next; version 1; message 8 (plist); tag 1.
  EXPECT_EQ(std::string("\xa4\x01\0\0\x01\0\0\0\x08\0\0\0\x01\0\0\0", 16), header);
  EXPECT_EQ(testing::ListenRequestBody(), PeerReceives(404));
  EXPECT_EQ(SentBody(MakeListDevicesRequest(), 7), testing::ListDevicesRequestBody());
}

TEST_F(ProtocolTest, ConnectRequestCarriesDeviceAndSwappedPort) {
  // The port goes in network byte order: 8080 = 0x1F90 swapped is 0x901F = 36895, and 1 becomes
  // 0x0100 = 256.
  EXPECT_EQ(testing::ConnectRequestBody(3, 36895), SentBody(MakeConnectRequest(3, 8080), 7));
  EXPECT_EQ(testing::ConnectRequestBody(3, 256), SentBody(MakeConnectRequest(3, 1), 8));
}

// Codes 1 to 6 have texts of their own. Codes 4, 7 and -1 share "Unknown error". Code 0 alone
// succeeds, and it writes no text.
TEST_F(ProtocolTest, ResultCodeTexts) {
  const std::pair<int32_t, const char*> cases[] = {
      {1, "Bad command"},
      {2, "Bad device"},
      {3, "Connection refused"},
      {4, "Unknown error"},
      {5, "Unknown error: probably bad message format"},
      {6, "Bad version"},
      {7, "Unknown error"},
      {-1, "Unknown error"}};
  for (const auto& [code, text] : cases) {
    PeerSendsResult(1, code);
    EXPECT_FALSE(Result());
    EXPECT_EQ(text, error_) << code;
  }
  // The failing cases above wrote texts, so error_ is reset to show that success adds none.
  error_ = "untouched";
  PeerSendsResult(1, 0);
  EXPECT_TRUE(Result());
  EXPECT_EQ("untouched", error_);
}

TEST_F(ProtocolTest, RepliesWithOtherTagsArePassedOver) {
  PeerSendsResult(0, 2);
  // Arguments are version, message, tag, then body. Tag 9 is not the one asked for, so the packet
  // is skipped and its non-XML body never counts against the read.
  PeerSendsPacket(1, 7, 9, "not xml");
  PeerSendsResult(5, 0);
  EXPECT_TRUE(Result(5)) << error_;
}

TEST_F(ProtocolTest, TaggedReplyThatIsNotAPropertyList) {
  // Message type 7 instead of 8: even a well-formed plist is refused for its framing.
  PeerSendsPacket(
      1, 7, 1, testing::PlistText(StringPair("MessageType", "Result") + IntegerPair("Number", 0)));
  EXPECT_FALSE(Result());
  EXPECT_EQ("Unexpected message format for result", error_);
}

TEST_F(ProtocolTest, OldBinaryReplyToBadVersion) {
  // A version-0 binary reply is not read as a code: its 4-byte body gives a format error, not "Bad
  // version".
  PeerSendsPacket(0, 1, 5, std::string("\x06\0\0\0", 4));
  EXPECT_FALSE(Result(5));
  EXPECT_EQ("Unexpected message format for result", error_);
}

TEST_F(ProtocolTest, MalformedResults) {
  // Each body lacks a usable 32-bit Number: it is missing, a string, in a message that is not a
  // Result, or 2^32, one past the largest unsigned 32-bit value.
  const std::string bodies[] = {
      StringPair("MessageType", "Result"),
      StringPair("MessageType", "Result") + StringPair("Number", "0"),
      AttachedContent(1, "abc", 2) + IntegerPair("Number", 0),
      // A number that does not fit 32 bits is no result code.
      StringPair("MessageType", "Result") +
          "\t<key>Number</key>\n\t<integer>4294967296</integer>\n",
  };
  for (const std::string& body : bodies) {
    error_ = "untouched";
    PeerSendsMessage(1, body);
    EXPECT_FALSE(Result());
    EXPECT_EQ("Bad message format", error_) << body;
  }
  // An empty plist packet is a bad format too, not an ignored reply.
  PeerSendsPacket(1, 8, 1, "");
  EXPECT_FALSE(Result());
  EXPECT_EQ("Bad message format", error_);
}

TEST_F(ProtocolTest, LengthOutOfRangeBreaksTheRead) {
  // A declared length of 15 cannot even hold the 16-byte header.
  PeerSendsPacket(1, 8, 1, "", 15);
  EXPECT_FALSE(Result());
  EXPECT_EQ("Invalid packet length", error_);
  error_.clear();
  PeerSendsPacket(1, 8, 0, "", kMaxUsbmuxdPacketLength + 1);
  // The close keeps the read from waiting for body bytes it must not want. An event read with a
  // bad length fails outright rather than being ignored.
  PeerCloses();
  EXPECT_EQ(UsbmuxdEvent::Kind::Failed, Event().kind);
  EXPECT_EQ("Invalid packet length", error_);
}

TEST_F(ProtocolTest, PeerClosingMidHeader) {
  // Six of the sixteen header bytes, then the end of the stream.
  PeerSendsBytes("\x20\0\0\0\x01\0");
  PeerCloses();
  EXPECT_FALSE(Result());
  EXPECT_EQ("Other end closed connection", error_);
}

TEST_F(ProtocolTest, PeerClosingMidBody) {
  // Declares 100 bytes but delivers only seven before closing.
  PeerSendsPacket(1, 8, 0, "<plist>", 100);
  PeerCloses();
  EXPECT_EQ(UsbmuxdEvent::Kind::Failed, Event().kind);
  EXPECT_EQ("Other end closed connection", error_);
}

TEST_F(ProtocolTest, StopDuringReadLeavesErrorText) {
  // The stop comes while the read sleeps in its socket wait, not before.
  const pid_t reader = gettid();
  // Waiting for the reader to block in its socket wait makes the stop interrupt a read in
  // progress.
  std::thread stopper([&] {
    testing::PlatformWatch::Get().WaitUntilThreadWaits(reader, WaitKind::Socket);
    stop_.Set();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(UsbmuxdEvent::Kind::Failed, Event().kind);
  stopper.join();
  // The flag stays set, so this read gives up at once too. The timing bound shows neither read
  // waited for data.
  EXPECT_FALSE(Result());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  // A stop is not a fault, so neither read wrote a text.
  EXPECT_EQ("untouched", error_);
}

TEST_F(ProtocolTest, AttachedAndDetachedEvents) {
  PeerSendsMessage(0, AttachedContent(3, "serial-a", 4776) + StringPair("ConnectionType", "USB"));
  // A Detached event carries only the device number.
  PeerSendsMessage(0, StringPair("MessageType", "Detached") + IntegerPair("DeviceID", 3));
  UsbmuxdEvent attached = Event();
  EXPECT_EQ(UsbmuxdEvent::Kind::Attached, attached.kind);
  EXPECT_EQ(3, attached.device.deviceId);
  EXPECT_EQ(4776, attached.device.productId);
  EXPECT_EQ("serial-a", attached.device.serial);
  UsbmuxdEvent detached = Event();
  EXPECT_EQ(UsbmuxdEvent::Kind::Detached, detached.kind);
  EXPECT_EQ(3, detached.device.deviceId);
}

// A daemon that reports network devices lists one entry per connection: a
// network one may lack "ProductID" (counted only where asked), and carries
// its address as data. An entry without a serial is left out; a refusal
// gives its text.
TEST_F(ProtocolTest, DeviceListHasAnEntryPerConnection) {
  // The NetworkAddress data is the raw socket address that the check on links[1] compares byte for
  // byte.
  const std::string network =
      "\t<dict>\n" + IntegerPair("DeviceID", 8) + StringPair("MessageType", "Attached") +
      DictPair("Properties", StringPair("ConnectionType", "Network") +
                                 StringPair("SerialNumber", "S") +
                                 "\t<key>NetworkAddress</key>\n\t<data>EAIAAMCoAQU=</data>\n") +
      "\t</dict>\n";
  // ConnectionSpeed 5000000000 exceeds 2^32 and must be kept whole.
  const std::string usb = "\t<dict>\n" + AttachedContent(3, "S", 4776) +
                          DictPair("Properties", IntegerPair("ConnectionSpeed", 5000000000)) +
                          "\t</dict>\n";
  // An entry with no serial cannot be placed in the table.
  const std::string broken = "\t<dict>\n" + IntegerPair("DeviceID", 9) + "\t</dict>\n";
  const std::string list =
      "\t<key>DeviceList</key>\n\t<array>\n" + network + usb + broken + "\t</array>\n";
  // The same list goes out under tags 5 and 6, then a refusal with code 1 under tag 7, so each
  // read takes its own reply in turn.
  PeerSendsMessage(5, list);
  PeerSendsMessage(6, list);
  PeerSendsResult(7, 1);
  DeviceTable table;
  ASSERT_TRUE(ReadDeviceList(fd(), 5, stop_, ProductIdRule::OptionalForNetwork, table, error_))
      << error_;
  ASSERT_EQ(table.size(), 1u);
  const std::vector<DeviceLink>& links = table.at("S").links;
  ASSERT_EQ(links.size(), 2u);
  // The USB link comes first here, though the network entry came first in the list.
  EXPECT_EQ(links[0].type, ConnectionType::Usb);
  EXPECT_EQ(links[0].details.connectionSpeed, 5000000000);
  EXPECT_EQ(links[1].type, ConnectionType::Network);
  EXPECT_EQ(links[1].deviceId, 8);
  // A missing product id reads as 0 under OptionalForNetwork.
  EXPECT_EQ(links[1].productId, 0);
  EXPECT_EQ(links[1].details.networkAddress,
            (std::vector<unsigned char>{0x10, 0x02, 0, 0, 192, 168, 1, 5}));
  ASSERT_TRUE(ReadDeviceList(fd(), 6, stop_, ProductIdRule::Required, table, error_)) << error_;
  // One link, not three, so this read did not add to what the first one left in the table.
  EXPECT_EQ(table.at("S").links.size(), 1u) << "the network entry has no product id";
  EXPECT_FALSE(ReadDeviceList(fd(), 7, stop_, ProductIdRule::Required, table, error_));
  // Code 1 gives its result text rather than a list.
  EXPECT_EQ(error_, "Bad command");
}

// The daemon's address as its other clients write it.
TEST(UsbmuxdAddressTest, TheGrammarOfItsOtherClients) {
  // Accepted: bare or "UNIX:"-prefixed paths (colons allowed after the prefix), host:port, and
  // bracketed IPv6 with a zone. Refused: unbracketed IPv6, port 0 or above 65535, non-digit ports,
  // an empty host, a missing colon after ']', an empty UNIX path, and empty text.
  const struct {
    const char* text;
    const char* parsed;  // ToText() of the address, or "" when refused
  } cases[] = {
      {"/var/run/usbmuxd", "/var/run/usbmuxd"},
      {"UNIX:/tmp/mux", "/tmp/mux"},
      {"UNIX:relative:with:colons", "relative:with:colons"},
      {"/tmp/a:b", "/tmp/a:b"},
      {"mux.sock", "mux.sock"},
      {"127.0.0.1:27015", "127.0.0.1:27015"},
      {"farm.example:1", "farm.example:1"},
      {"[::1]:27015", "[::1]:27015"},
      {"[fe80::1%4]:5000", "[fe80::1%4]:5000"},
      {"::1:27015", ""},
      {"host:0", ""},
      {"host:65536", ""},
      {"host:12x", ""},
      {":27015", ""},
      {"[::1]27015", ""},
      {"UNIX:", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string error;
    std::optional<UsbmuxdAddress> address = ParseUsbmuxdAddress(c.text, error);
    EXPECT_EQ(address ? address->ToText() : "", c.parsed) << c.text;
    // The error text is set exactly when parsing is refused.
    EXPECT_EQ(address.has_value(), error.empty()) << c.text << ": " << error;
  }
}

// Network addresses come in the BSD socket-address layout or the Linux one.
TEST(NetworkAddressTest, BothLayoutsReadAsText) {
  // BSD layout: byte 0 holds the length 28 and byte 1 the family. The address fills bytes 8 to 23,
  // so byte 23 is the final 1 of fe80::1.
  std::vector<unsigned char> v6bsd(28, 0);
  v6bsd[0] = 28;
  v6bsd[1] = 0x1E;
  v6bsd[8] = 0xFE;
  v6bsd[9] = 0x80;
  v6bsd[23] = 1;
  v6bsd[24] = 4;  // scope id 4, in the host's byte order
  std::vector<unsigned char> v6linux = v6bsd;
  // Linux layout: no length byte; bytes 0 and 1 hold the family 10 in little-endian.
  v6linux[0] = 10;
  v6linux[1] = 0;
  const struct {
    std::vector<unsigned char> blob;
    std::string text;
  } cases[] = {
      {{16, 0x02, 0, 0, 192, 168, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0}, "192.168.1.5"},
      {{0x02, 0x00, 0, 0, 10, 0, 0, 7}, "10.0.0.7"},
      {v6bsd, "fe80::1%4"},
      {v6linux, "fe80::1%4"},
      {{16, 0x02, 0}, ""},
      {{1, 0x07, 0, 0, 1, 2, 3, 4}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NetworkAddressText(c.blob), c.text);
}

TEST_F(ProtocolTest, UnusableEventsAreIgnoredAndConnectionStays) {
  const std::string serial = StringPair("SerialNumber", "s");
  const std::string product = IntegerPair("ProductID", 1);
  const std::string attached = StringPair("MessageType", "Attached");
  // Eleven unusable packets follow: wrong version; unknown type; no type; no Properties; no
  // ProductID; a non-string serial; DeviceID only inside Properties; DeviceID as a string; an
  // empty body; and two DeviceIDs outside 32 bits.
  PeerSendsPacket(2, 8, 0, testing::PlistText(AttachedContent(1, "s", 1)));
  PeerSendsMessage(0, StringPair("MessageType", "Paired") + IntegerPair("DeviceID", 3));
  PeerSendsMessage(0, IntegerPair("DeviceID", 3));
  PeerSendsMessage(0, attached + IntegerPair("DeviceID", 1));
  PeerSendsMessage(0, attached + IntegerPair("DeviceID", 1) + DictPair("Properties", serial));
  PeerSendsMessage(0, attached + IntegerPair("DeviceID", 1) +
                          DictPair("Properties", IntegerPair("SerialNumber", 5) + product));
  PeerSendsMessage(
      0, attached + DictPair("Properties", IntegerPair("DeviceID", 1) + serial + product));
  PeerSendsMessage(0, StringPair("MessageType", "Detached") + StringPair("DeviceID", "3"));
  PeerSendsPacket(1, 8, 0, "");
  // Numbers that do not fit 32 bits are no numbers (they once wrapped to
  // -1 and 2147483647).
  PeerSendsMessage(0, attached +
                          "\t<key>DeviceID</key>\n\t<integer>99999999999999999999</integer>\n" +
                          DictPair("Properties", serial + product));
  PeerSendsMessage(0, StringPair("MessageType", "Detached") +
                          "\t<key>DeviceID</key>\n\t<integer>-2147483649</integer>\n");
  for (int i = 0; i < 11; ++i) ExpectIgnoredEvent();
  // A good event after them still arrives, showing that none of the eleven ended the connection.
  PeerSendsMessage(0, AttachedContent(9, "t", 2));
  EXPECT_EQ(UsbmuxdEvent::Kind::Attached, Event().kind);
}

}  // namespace
}  // namespace muxbridge
