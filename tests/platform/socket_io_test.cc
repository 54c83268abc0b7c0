/*
 * Tests the socket helpers ReceiveAll, SendAll, WaitForSocket, ReceiveSome and SendWithoutWaiting
 * on a connected pair from SocketPairTest, whose fd(), peer(), stop_ and error_ each test uses.
 * error_ starts as "untouched", so a test can tell a failure that wrote error text from one that
 * did not. Setting stop_ makes waits return false without touching error_; a closed peer, a
 * hang-up or a failed send returns false with error text. The signalled transfer runs reader,
 * sender and a signalling thread together and checks that interrupted calls are retried until
 * every byte arrives in order.
 */
#include "platform/socket_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "support/socket_pair_test.h"
#include "testing/platform_watch.h"
#include "testing/test_client.h"
#include "testing/wait.h"

namespace muxbridge {
namespace {

using Clock = std::chrono::steady_clock;

class SocketIoTest : public testing::SocketPairTest {
 protected:
  // Sends `size` bytes from fd() to the peer, both ends read and written with
  // the functions under test, while a third thread keeps interrupting both
  // with a signal whose handler does not restart system calls.
  void TransferWhileSignalled(size_t size, bool nonBlocking) {
    struct sigaction action {};
    // The handler only counts; with sa_flags zero there is no SA_RESTART, so blocking calls fail
    // with EINTR and the helpers must retry them themselves.
    action.sa_handler = [](int) { signalsDelivered_.fetch_add(1); };
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, nullptr));
    if (nonBlocking) {
      // F_SETFL replaces the status flags with O_NONBLOCK alone, so both ends then return EAGAIN
      // instead of blocking when a buffer is full or empty.
      ASSERT_EQ(0, fcntl(fd(), F_SETFL, O_NONBLOCK));
      ASSERT_EQ(0, fcntl(peer(), F_SETFL, O_NONBLOCK));
    }
    std::vector<char> sent(size), received(size);
    // The pattern i * 7 repeats only every 256 bytes, so lost, doubled or reordered chunks make
    // the final comparison fail.
    for (size_t i = 0; i < size; ++i) sent[i] = static_cast<char>(i * 7);
    std::atomic<bool> done{false};
    bool receiveOk = false;
    std::string receiveError;
    std::thread reader([&] {
      // The reader writes to its own receiveError, leaving error_ to show only what the sender
      // reported.
      receiveOk =
          ReceiveAll(peer(), received.data(), static_cast<int32_t>(size), stop_, receiveError);
    });
    pthread_t sender = pthread_self();
    pthread_t readerHandle = reader.native_handle();
    // The reader is interrupted in its wait many times before any data
    // comes; then both ends are, throughout the transfer.
    std::atomic<int> readerSignals{0};
    std::atomic<bool> sending{false};
    std::thread signaller([&] {
      while (!done.load()) {
        // The sender is the test thread itself, whose handle was taken above, and is signalled
        // only once sending is set.
        if (sending.load()) pthread_kill(sender, SIGUSR1);
        pthread_kill(readerHandle, SIGUSR1);
        readerSignals.fetch_add(1);
        std::this_thread::yield();
      }
    });
    // At least 100 signals reach the reader while it waits with no data, before any byte is sent.
    EXPECT_TRUE(testing::WaitUntil([&] { return readerSignals.load() >= 100; }));
    sending = true;
    EXPECT_TRUE(SendAll(fd(), sent.data(), static_cast<int32_t>(size), stop_, error_));
    done = true;
    signaller.join();
    reader.join();
    EXPECT_TRUE(receiveOk) << receiveError;
    // error_ still untouched shows that no EINTR or EAGAIN was reported as an error.
    EXPECT_EQ("untouched", error_);
    EXPECT_TRUE(sent == received);
  }

  // Static so that the captureless lambda used as the signal handler can reach it.
  static inline std::atomic<int> signalsDelivered_{0};
};

TEST_F(SocketIoTest, StopEndsWaitWithinARoundAndKeepsErrorText) {
  // Stop is set before either call, so both return false at once, well under 500 ms, without
  // writing error text.
  stop_.Set();
  char byte;
  auto start = Clock::now();
  EXPECT_FALSE(ReceiveAll(fd(), &byte, 1, stop_, error_));
  EXPECT_FALSE(WaitForSocket(fd(), SocketDirection::Writable, stop_, error_));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ("untouched", error_);
}

TEST_F(SocketIoTest, StopFromAnotherThreadEndsWait) {
  // The stop comes while the wait sleeps, not before it starts.
  const pid_t waiter = gettid();
  std::thread stopper([&] {
    // The stopper sets stop only after the watch sees this thread sleeping on the socket, so the
    // wait is ended while under way.
    testing::PlatformWatch::Get().WaitUntilThreadWaits(waiter, WaitKind::Socket);
    stop_.Set();
  });
  char byte;
  EXPECT_FALSE(ReceiveAll(fd(), &byte, 1, stop_, error_));
  stopper.join();
  EXPECT_EQ("untouched", error_);
}

TEST_F(SocketIoTest, ZeroLengthNeedsNoData) {
  // A zero length returns true without touching the null buffer, and SendAll also returns true for
  // a length of -1.
  EXPECT_TRUE(ReceiveAll(fd(), nullptr, 0, stop_, error_));
  EXPECT_TRUE(SendAll(fd(), nullptr, -1, stop_, error_));
}

TEST_F(SocketIoTest, ClosedPeerIsReadyAndReportsClosedConnection) {
  PeerSendsBytes("ab");
  PeerCloses();
  EXPECT_TRUE(WaitForSocket(fd(), SocketDirection::Readable, stop_, error_));
  char buffer[4];
  // Two bytes arrive, then end of stream, so asking for 4 fails with the closed-connection text;
  // the wait before it counts the closed peer as readable.
  EXPECT_FALSE(ReceiveAll(fd(), buffer, 4, stop_, error_));
  EXPECT_EQ("Other end closed connection", error_);
}

TEST_F(SocketIoTest, HangUpAloneCountsAsReady) {
  int unconnected = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // polls as POLLHUP only
  char byte;
  EXPECT_FALSE(ReceiveAll(unconnected, &byte, 1, stop_, error_));
  // The unconnected socket fails the receive with the general receive error instead of waiting
  // forever.
  EXPECT_EQ("Error while receiving data", error_);
  close(unconnected);
}

TEST_F(SocketIoTest, SendToClosedPeerFailsWithEpipeInsteadOfSignal) {
  signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would kill this test
  PeerCloses();
  EXPECT_FALSE(SendAll(fd(), "hello", 5, stop_, error_));
  // errno 32 is EPIPE on Linux: the send fails with an error instead of killing the process with
  // SIGPIPE.
  EXPECT_EQ("Error while trying to send data. errno: 32", error_);
}

// Checks the helpers with a descriptor above 1024, the size of a select fd_set.
TEST_F(SocketIoTest, DescriptorAbove1024) {
  rlimit limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  // The soft limit is raised to 4096 only when the hard limit allows it; otherwise a limit at or
  // below 2000 skips the test.
  if (limit.rlim_cur < 4096 && limit.rlim_max >= 4096) {
    limit.rlim_cur = 4096;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  }
  if (limit.rlim_cur <= 2000) GTEST_SKIP() << "descriptor limit too low";
  // F_DUPFD_CLOEXEC gives the lowest free descriptor at or above 2000, referring to the same
  // socket as fd().
  int high = fcntl(fd(), F_DUPFD_CLOEXEC, 2000);
  ASSERT_GE(high, 2000);
  PeerSendsBytes("xyz");
  char buffer[3];
  EXPECT_TRUE(ReceiveAll(high, buffer, 3, stop_, error_)) << error_;
  EXPECT_EQ("xyz", std::string(buffer, 3));
  EXPECT_TRUE(SendAll(high, "ok", 2, stop_, error_)) << error_;
  EXPECT_EQ("ok", PeerReceives(2));
  close(high);
}

TEST_F(SocketIoTest, InterruptedBlockingTransferCompletes) {
  TransferWhileSignalled(4 << 20, false);
}

TEST_F(SocketIoTest, NonBlockingTransferWaitsOutFullBuffers) {
  TransferWhileSignalled(4 << 20, true);
}

TEST_F(SocketIoTest, SendWithoutWaitingTakesWhatFitsAndNeverBlocks) {
  signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would kill this test
  // With a 4096-byte send buffer, a 1 MiB send takes only part; the next call returns 0 at once,
  // and after the peer closes it returns -1 with errno EPIPE.
  ASSERT_TRUE(SocketSetSendBufferSize(fd(), 4096));
  const std::vector<char> bytes(1 << 20, 'x');
  const ssize_t first = SendWithoutWaiting(fd(), bytes.data(), bytes.size());
  EXPECT_GT(first, 0);
  EXPECT_LT(first, static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(SendWithoutWaiting(fd(), bytes.data(), bytes.size()), 0);  // full: nothing, at once
  PeerCloses();
  EXPECT_EQ(SendWithoutWaiting(fd(), bytes.data(), 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST_F(SocketIoTest, ReceiveSomeTakesWhatIsThereThenTellsTheEnd) {
  PeerSendsBytes("abc");
  char buffer[16];
  // ReceiveSome returns what is there (3 bytes), not the buffer size, then 0 at end of stream, and
  // -1 once stop is set, without writing error text.
  EXPECT_EQ(ReceiveSome(fd(), buffer, sizeof(buffer), stop_, error_), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  PeerCloses();
  EXPECT_EQ(ReceiveSome(fd(), buffer, sizeof(buffer), stop_, error_), 0);
  stop_.Set();
  EXPECT_EQ(ReceiveSome(fd(), buffer, sizeof(buffer), stop_, error_), -1);
  EXPECT_EQ("untouched", error_);
}

}  // namespace
}  // namespace muxbridge
