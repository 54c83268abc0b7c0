// One direction of a proxied connection on its own, between socket pairs.
#include "proxy/forwarder.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/wait.h"

namespace muxbridge {
namespace {

using Clock = std::chrono::steady_clock;

// The source's bytes wait in a socket pair, and so do the destination's.
class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, source_), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, destination_), 0);
  }
  void TearDown() override {
    for (int fd : {source_[0], source_[1], destination_[0], destination_[1]}) close(fd);
  }
  // Everything the destination's peer can read now.
  std::string Delivered() {
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = recv(destination_[1], buffer, sizeof buffer, 0)) > 0;)
      bytes.append(buffer, n);
    return bytes;
  }

  int source_[2] = {-1, -1};       // [1] is the peer that sends
  int destination_[2] = {-1, -1};  // [1] is the peer that receives
};

// The client ended its side while the device's answer was in: the answer
// is handed on whole, and nothing more is waited for.
TEST_F(ForwarderTest, DrainHandsOnWhatHasArrivedAndWaitsForNothingMore) {
  std::string queued(100000, 'x');
  for (size_t i = 0; i < queued.size(); ++i) queued[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(send(source_[1], queued.data(), queued.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(queued.size()));
  Forwarder forwarder(SourceEnd::Report);
  forwarder.FinishAs(Finish::Drain, Clock::now() + std::chrono::seconds(30));
  EXPECT_EQ(forwarder.Run(source_[0], destination_[0]), ForwardEnd::Stopped);
  EXPECT_EQ(Delivered(), queued);
  EXPECT_EQ(forwarder.bytesMoved(), queued.size());
}

// A direction whose time to finish is over ends even while bytes keep
// coming without a wait.
TEST_F(ForwarderTest, AFinishEndsAtItsDeadlineThoughBytesFlow) {
  const std::string queued(100000, 'q');
  ASSERT_EQ(send(source_[1], queued.data(), queued.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(queued.size()));
  Forwarder forwarder(SourceEnd::Report);
  forwarder.FinishAs(Finish::Deliver, Clock::now() - std::chrono::milliseconds(1));
  EXPECT_EQ(forwarder.Run(source_[0], destination_[0]), ForwardEnd::Stopped);
  EXPECT_LT(forwarder.bytesMoved(), queued.size());
}

// Told to stop while it waits for bytes that never come, it ends at once.
TEST_F(ForwarderTest, AStopEndsAnIdleWait) {
  Forwarder forwarder(SourceEnd::Report);
  ForwardEnd end = ForwardEnd::Running;
  std::thread direction([&] { end = forwarder.Run(source_[0], destination_[0]); });
  ASSERT_EQ(send(source_[1], "a", 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(testing::WaitUntil([&] { return forwarder.bytesMoved() == 1; }));
  forwarder.FinishAs(Finish::Stop);
  direction.join();
  EXPECT_EQ(end, ForwardEnd::Stopped);
}

}  // namespace
}  // namespace muxbridge
