// The lockdown framing over a socket pair: what goes on the wire, and how a
// reader meets streams that end or lie about their length.
#include "usbmux/lockdown_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "plist/xml_plist_writer.h"
#include "support/socket_pair_test.h"

namespace muxbridge {
namespace {

using LockdownFrameTest = testing::SocketPairTest;

// 4-byte big-endian `length` followed by `body`.
std::string Framed(uint32_t length, const std::string& body) {
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(length >> shift);
  return bytes + body;
}

std::string DocumentOf(const PlistDict& dict) {
  std::vector<unsigned char> xml;
  WriteXmlPlist(dict, xml);
  return std::string(xml.begin(), xml.end());
}

TEST_F(LockdownFrameTest, AMessageIsItsLengthThenItsDocumentAndReadsBack) {
  PlistDict request;
  request.SetString("Request", "GetValue");
  request.SetString("Key", "DeviceName");
  ASSERT_TRUE(SendLockdownMessage(fd(), request, stop_, error_)) << error_;
  const std::string document = DocumentOf(request);
  const std::string sent = PeerReceives(4 + document.size());
  EXPECT_EQ(sent, Framed(static_cast<uint32_t>(document.size()), document));

  // Two messages back to back, then the end of the stream.
  PeerSendsBytes(sent + sent);
  PeerCloses();
  for (int i = 0; i < 2; ++i) {
    PlistDict read;
    ASSERT_TRUE(ReadLockdownMessage(fd(), read, stop_, error_)) << error_;
    std::string key;
    EXPECT_TRUE(read.GetString("Key", key));
    EXPECT_EQ(key, "DeviceName");
  }
  PlistDict none;
  EXPECT_FALSE(ReadLockdownMessage(fd(), none, stop_, error_));
  EXPECT_EQ(error_, "");  // ended between messages: no fault
}

TEST_F(LockdownFrameTest, BrokenStreamsAreFaults) {
  const std::string body = DocumentOf(PlistDict());
  const struct {
    const char* name;
    std::string bytes;  // sent, then the peer closes
    const char* error;
  } cases[] = {
      {"zero length", Framed(0, ""), "lockdown message length 0 out of range"},
      {"over the limit", Framed(kMaxLockdownMessageLength + 1, body),
       "lockdown message length 1048577 out of range"},
      {"ends inside the length", std::string("\0\0", 2), "Other end closed connection"},
      {"ends inside the body",
       Framed(static_cast<uint32_t>(body.size()), body.substr(0, body.size() - 1)),
       "Other end closed connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    PeerSendsBytes(c.bytes);
    PeerCloses();
    PlistDict read;
    EXPECT_FALSE(ReadLockdownMessage(fd(), read, stop_, error_));
    EXPECT_EQ(error_, c.error);
  }
}

TEST_F(LockdownFrameTest, AMessageOverTheLimitIsNotSent) {
  PlistDict huge;
  huge.SetString("Value", std::string(kMaxLockdownMessageLength, 'x').c_str());
  EXPECT_TRUE(EncodeLockdownMessage(huge).empty());
  EXPECT_FALSE(SendLockdownMessage(fd(), huge, stop_, error_));
  EXPECT_EQ(error_, "lockdown message longer than 1048576 bytes");
}

}  // namespace
}  // namespace muxbridge
