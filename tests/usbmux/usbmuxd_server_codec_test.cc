// A client's requests as the daemon's side reads them: bounds, a deadline
// for a request begun, and what ends the reading.
#include "usbmux/usbmuxd_server_codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "usbmux/wire_fixture.h"

namespace muxbridge::testing {
namespace {

using std::chrono::milliseconds;

// Each Read passes the fixture's socket end and its stop_ and error_ members to ReadClientRequest,
// which fills request_ when it returns Request.
class ServerCodecTest : public WireTest {
 protected:
  RequestRead Read(milliseconds completeWithin = milliseconds(0)) {
    return ReadClientRequest(fd(), stop_, completeWithin, request_, error_);
  }
  ClientRequest request_;
};

TEST_F(ServerCodecTest, ReadsWholeRequestsAndRefusesLengthsOutOfBounds) {
  const std::string body = PlistText(StringPair("MessageType", "ListDevices"));
  struct Case {
    int64_t length;  // -1: the true one
    RequestRead read;
  };
  // The header's length field counts its own 16 bytes. So 15 is one short of a header, 64 * 1024 +
  // 1 is one past 64 KiB, and 0xFFFFFFFF is the largest 32-bit field; -1 makes PeerSendsPacket
  // write 16 plus the body's size.
  const Case cases[] = {{-1, RequestRead::Request},
                        {15, RequestRead::BadLength},
                        {64 * 1024 + 1, RequestRead::BadLength},
                        {0xFFFFFFFF, RequestRead::BadLength}};
  for (const Case& c : cases) {
    PeerSendsPacket(1, 8, 5, body, c.length);
    EXPECT_EQ(Read(), c.read) << c.length;
    if (c.read == RequestRead::Request) {
      EXPECT_EQ(request_.header.tag, 5u);
      EXPECT_EQ(std::string(request_.body.begin(), request_.body.end()), body);
    } else {
      // The body, never read, is the next "request": start afresh.
      TearDown();
      SetUp();
    }
  }
}

TEST_F(ServerCodecTest, AHalfHeaderEndsAtTheDeadlineAndAnEndBetweenRequestsIsClean) {
  // Seven bytes are fewer than the 16-byte header, so the 50 ms deadline passes with a request
  // begun; closing the peer afterwards reads as Ended, not Failed.
  PeerSendsBytes(std::string(7, 'x'));
  EXPECT_EQ(Read(milliseconds(50)), RequestRead::TimedOut);
  PeerCloses();
  EXPECT_EQ(Read(), RequestRead::Ended);
}

TEST_F(ServerCodecTest, StreamEndingInsideABodyFails) {
  // The header claims 116 bytes, a 100-byte body, but only the 5 bytes of "short" follow before
  // the close.
  PeerSendsPacket(1, 8, 1, "short", 16 + 100);
  PeerCloses();
  EXPECT_EQ(Read(milliseconds(1000)), RequestRead::Failed);
}

TEST(ServerCodecBodyTest, ParsesOnlyShallowBodiesWithoutNul) {
  struct Case {
    std::string body;
    bool parsed;
  };
  std::string deep = PlistText(StringPair("MessageType", "Listen"));
  // Inserting before the first "</dict>" puts eight "<dict>" tags inside the top dict after its
  // pair; the next loop closes them before the last "</dict>", leaving nine nested dicts.
  for (int i = 0; i < 8; ++i) deep.insert(deep.find("</dict>"), "<dict>");
  for (int i = 0; i < 8; ++i) deep.insert(deep.rfind("</dict>"), "</dict>");
  const Case cases[] = {
      {PlistText(StringPair("MessageType", "Listen")), true},
      {PlistText(StringPair("MessageType", "Listen")) + std::string(1, '\0'), false},
      {deep, false},
      {"garbage", true},  // read as an empty dict: no message type
  };
  for (const Case& c : cases) {
    PlistDict request;
    EXPECT_EQ(ParseRequestBody(PacketBytes(c.body.begin(), c.body.end()), request), c.parsed)
        << c.body;
  }
}

// A failed open yields an empty byte vector, so a missing sample shows as a mismatch rather than a
// crash.
PacketBytes Sample(const std::string& name) {
  std::ifstream file(std::string(MUXBRIDGE_DAEMON_SAMPLES) + "/" + name, std::ios::binary);
  return PacketBytes(std::istreambuf_iterator<char>(file), {});
}

// The tags 4, 13 and 17 must equal those in the samples, since the tag is part of the header bytes
// compared.
TEST(ServerCodecReplyTest, ResultsInBothFormsAreTheDaemonsBytes) {
  EXPECT_EQ(ResultPacket(4, UsbmuxdResult::BadCommand), Sample("unknown-command-result.bin"));
  EXPECT_EQ(ResultPacket(13, UsbmuxdResult::BadDevice), Sample("readpairrecord-absent-result.bin"));
  EXPECT_EQ(BinaryResultPacket(17, UsbmuxdResult::BadDevice),
            Sample("v0-connect-unknown-device-result.bin"));
}

}  // namespace
}  // namespace muxbridge::testing
