// The control loop over its input and its control socket: how lines are cut,
// and that no client can hold the loop.
#include "simulator/control_loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/socket.h"
#include "simulator/control_commands.h"
#include "simulator/usbmuxd_simulator.h"
#include "testing/test_client.h"
#include "testing/wait.h"

namespace muxbridge::sim {
namespace {

using ::muxbridge::testing::WaitUntil;

constexpr char kControlPath[] = "/run/control-loop-test";

std::string Converse(const std::string& lines) {
  return testing::ConverseOnUnixSocket(kControlPath, lines);
}

// A control loop of a simulator that is not serving, with its standard
// input on a socket pair and the replies to it collected.
class ControlLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input_), 0);
  }
  void TearDown() override {
    loop_.Stop();
    for (int fd : input_) close(fd);
  }

  bool Start() {
    std::string error;
    return loop_.Start(
        input_[1],
        [this](const std::string& reply) {
          MutexLock lock(lock_);
          replies_.push_back(reply);
        },
        kControlPath, error);
  }
  // Sends `text`, ends the input, and returns every reply once the loop
  // has carried out all of it, its end included.
  std::vector<std::string> Answer(const std::string& text) {
    send(input_[0], text.data(), text.size(), MSG_NOSIGNAL);
    shutdown(input_[0], SHUT_WR);
    // Each read is carried out before the loop waits again, and the end of
    // the input, readable from now on, is taken up in the same turn as any
    // later control line or before it: a control line answered after the
    // last byte was read is a barrier.
    EXPECT_TRUE(WaitUntil([&] {
      int unread = -1;
      return ioctl(input_[1], FIONREAD, &unread) == 0 && unread == 0;
    }));
    EXPECT_EQ(Converse("list\n"), "ok 0 device(s)\n");
    MutexLock lock(lock_);
    return replies_;
  }
  bool Quitted() {
    pollfd entry{loop_.quitFd(), POLLIN, 0};
    return poll(&entry, 1, 0) == 1;
  }

  int input_[2] = {-1, -1};  // [0] the test writes, [1] the loop reads
  UsbmuxdSimulator simulator_{"/run/control-loop-test-daemon"};
  ControlCommands commands_{simulator_};
  ControlLoop loop_{commands_};
  Mutex lock_;
  std::vector<std::string> replies_ GUARDED_BY(lock_);
};

struct LineCase {
  const char* name;
  std::string input;
  std::vector<std::string> replies;
  bool quit;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class ControlLineTest : public ControlLoopTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ControlLineTest, EachLineGetsItsReply) {
  ASSERT_TRUE(Start());
  EXPECT_EQ(Answer(GetParam().input), GetParam().replies);
  EXPECT_EQ(Quitted(), GetParam().quit);
}

const char kTooLong[] = "error: line too long";
const char kNone[] = "ok 0 device(s)";

INSTANTIATE_TEST_SUITE_P(
    Lines, ControlLineTest,
    ::testing::Values(
        LineCase{"LongestLineIsCarriedOut", "list" + std::string(4092, ' ') + "\n", {kNone}, false},
        LineCase{"OneByteLongerIsNot",
                 "list" + std::string(4093, ' ') + "\nlist\n",
                 {kTooLong, kNone},
                 false},
        LineCase{"QuitAfter8192Spaces",
                 std::string(8192, ' ') + "\nquit\n",
                 {kTooLong, "ok quitting"},
                 true},
        LineCase{"TailOfALongLineIsNoCommand",
                 std::string(4200, 'x') + " quit\nlist\n",
                 {kTooLong, kNone},
                 false},
        LineCase{"LongLineAtTheEndOfInput", std::string(9000, 'x') + " quit", {kTooLong}, false},
        LineCase{"LastLineNeedsNoLineEnd", "list", {kNone}, false},
        LineCase{"BlankLinesGetNoReply", "\n   \n\t\r\n\r\nlist\n", {kNone}, false},
        LineCase{"ControlCharactersInRepliesAreEscaped",
                 "detach A\x1b[2J\\B\n",
                 {"error: no device A\\x1B[2J\\x5CB"},
                 false},
        LineCase{"BadSerialsAreQuotedEscaped",
                 "attach \"A\x01\xFF\\\\\"\n",
                 {"error: serial \"A\\x01\\xFF\\x5C\": holds a control character or is not "
                  "UTF-8"},
                 false},
        LineCase{"BadProductIdsAreNamed",
                 "attach X:abc\nattach Y:99999\n",
                 {"error: product id \"abc\" is not 0-65535 in decimal or 0x hexadecimal",
                  "error: product id \"99999\" is not 0-65535 in decimal or 0x hexadecimal"},
                 false},
        LineCase{
            "DetachByConnectionType",
            "attach S\nattach S network\ndetach S network\nlist\n"
            "attach S:0x12a9 network ::1\ndetach S\n",
            {"ok attached 1 S 4776 usb", "ok attached 2 S 4776 network 192.0.2.2",
             "ok detached 2 S 4776 network 192.0.2.2", "ok 1 device(s): 1 S 4776 usb",
             "ok attached 3 S 4777 network ::1", "ok detached 1 S 4776 usb, 3 S 4777 network ::1"},
            false},
        LineCase{"BadConnectionsAreRefused",
                 "attach S network 300.1.1.1\nattach S wifi\nattach S usb 192.0.2.1\n"
                 "detach S network\n",
                 {"error: bad network address \"300.1.1.1\" (IPv4, or IPv6 with an optional "
                  "%SCOPE number)",
                  "error: unknown connection type wifi (usb or network)",
                  "error: only a network connection has an address", "error: no network device S"},
                 false}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST_F(ControlLoopTest, AClientThatNeverReadsIsDroppedAndCannotHoldTheLoop) {
  ASSERT_TRUE(Start());
  const int flooder = testing::ConnectUnix(kControlPath).release();
  ASSERT_GE(flooder, 0);
  std::string commands;
  for (int i = 0; i < 1000; ++i) commands += "list\n";
  // Far more replies than any socket buffers hold, until the loop hangs up.
  bool dropped = false;
  for (size_t sent = 0; sent < (size_t{16} << 20);) {
    ssize_t n = send(flooder, commands.data(), commands.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd entry{flooder, POLLOUT, 0};
      if (poll(&entry, 1, 5000) != 1) break;  // the loop stopped reading
    } else if (errno != EINTR) {
      dropped = true;
      break;
    }
  }
  EXPECT_TRUE(dropped);
  EXPECT_EQ(Converse("quit\n"), "ok quitting\n");
  EXPECT_TRUE(Quitted());

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    loop_.Stop();
    stopped = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }, std::chrono::seconds(5)));
  close(flooder);  // frees a loop stuck writing to it, so a failure ends
  stopper.join();
}

}  // namespace
}  // namespace muxbridge::sim
