// A connected socket pair for wire-level tests: the code under test works on
// fd(), the test plays the daemon on the other end with the helper verbs.
#ifndef MUXBRIDGE_TESTS_USBMUX_WIRE_FIXTURE_H_
#define MUXBRIDGE_TESTS_USBMUX_WIRE_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "usbmux/usbmux_packet.h"

namespace muxbridge::testing {

// XML body pieces in the daemon's property-list format.
inline std::string PlistText(const std::string& dictContent) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" +
         dictContent + "</dict>\n</plist>\n";
}
inline std::string StringPair(const std::string& key, const std::string& value) {
  return "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
}
inline std::string IntegerPair(const std::string& key, int64_t value) {
  return "\t<key>" + key + "</key>\n\t<integer>" + std::to_string(value) + "</integer>\n";
}
inline std::string DictPair(const std::string& key, const std::string& content) {
  return "\t<key>" + key + "</key>\n\t<dict>\n" + content + "\t</dict>\n";
}

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    fd_ = pair[0];
    peer_ = pair[1];
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    PeerCloses();
  }

  int fd() const { return fd_; }
  int peer() const { return peer_; }

  void PeerSendsBytes(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }
  // A header whose length field is `length` (default: the true length).
  void PeerSendsPacket(uint32_t version, uint32_t message, uint32_t tag, const std::string& body,
                       int64_t length = -1) {
    UsbmuxdPacket header{static_cast<uint32_t>(length < 0 ? 16 + body.size() : length), version,
                         message, tag};
    unsigned char raw[16];
    header.Encode(raw);
    PeerSendsBytes(std::string(reinterpret_cast<char*>(raw), 16) + body);
  }
  void PeerSendsMessage(uint32_t tag, const std::string& dictContent) {
    PeerSendsPacket(1, 8, tag, PlistText(dictContent));
  }
  void PeerSendsResult(uint32_t tag, int32_t number) {
    PeerSendsMessage(tag, StringPair("MessageType", "Result") + IntegerPair("Number", number));
  }
  // Reads exactly `count` bytes the code under test sent.
  std::string PeerReceives(size_t count) {
    std::string data(count, '\0');
    size_t done = 0;
    while (done < count) {
      ssize_t n = recv(peer_, data.data() + done, count - done, 0);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    data.resize(done);
    return data;
  }
  void PeerCloses() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }

  std::atomic<bool> stop_{false};
  std::string error_ = "untouched";

 private:
  int fd_ = -1;
  int peer_ = -1;
};

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTS_USBMUX_WIRE_FIXTURE_H_
