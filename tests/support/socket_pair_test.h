// A connected pair of Unix stream sockets for tests of socket code: the code
// under test works on fd(), the test plays the peer on the other end.
#ifndef MUXBRIDGE_TESTS_SUPPORT_SOCKET_PAIR_TEST_H_
#define MUXBRIDGE_TESTS_SUPPORT_SOCKET_PAIR_TEST_H_

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/stop_flag.h"

namespace muxbridge::testing {

class SocketPairTest : public ::testing::Test {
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
  // Reads exactly `count` bytes the code under test sent (fewer at its end).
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

  // The stop flag and error text handed to the code under test.
  StopFlag stop_;
  std::string error_ = "untouched";

 private:
  int fd_ = -1;
  int peer_ = -1;
};

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTS_SUPPORT_SOCKET_PAIR_TEST_H_
