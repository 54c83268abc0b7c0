// The control loop over its input and its control socket: how lines are cut,
// and that no client can hold the loop.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/mutex.h"
#include "simulator/control_commands.h"
#include "simulator/control_loop.h"
#include "simulator/usbmuxd_simulator.h"
#include "support/wait.h"

namespace muxbridge::sim {
namespace {

using ::muxbridge::testing::WaitUntil;

constexpr char kControlPath[] = "/run/control-loop-test";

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

  bool Start(const std::string& socketPath = "") {
    std::string error;
    return loop_.Start(
        input_[1],
        [this](const std::string& reply) {
          MutexLock lock(mu_);
          replies_.push_back(reply);
        },
        socketPath, error);
  }
  // Sends `text` and ends the input; the replies once `count` have come.
  std::vector<std::string> Answer(const std::string& text, size_t count) {
    send(input_[0], text.data(), text.size(), MSG_NOSIGNAL);
    shutdown(input_[0], SHUT_WR);
    WaitUntil([&] {
      MutexLock lock(mu_);
      return replies_.size() >= count;
    });
    MutexLock lock(mu_);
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
  Mutex mu_;
  std::vector<std::string> replies_ GUARDED_BY(mu_);
};

struct LineCase {
  const char* name;
  std::string input;
  std::vector<std::string> replies;
  bool quit;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class ControlLineTest : public ControlLoopTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ControlLineTest, OverLongLinesAreRefusedWholeAndTheNextLineCounts) {
  ASSERT_TRUE(Start());
  EXPECT_EQ(Answer(GetParam().input, GetParam().replies.size()), GetParam().replies);
  EXPECT_EQ(Quitted(), GetParam().quit);
}

const char kTooLong[] = "error: line too long";
const char kNone[] = "ok 0 device(s)";

INSTANTIATE_TEST_SUITE_P(
    Lines, ControlLineTest,
    ::testing::Values(
        LineCase{"LongestLineIsCarriedOut", "list" + std::string(4092, ' ') + "\n", {kNone},
                 false},
        LineCase{"OneByteLongerIsNot", "list" + std::string(4093, ' ') + "\nlist\n",
                 {kTooLong, kNone}, false},
        LineCase{"QuitAfter8192Spaces", std::string(8192, ' ') + "\nquit\n",
                 {kTooLong, "ok quitting"}, true},
        LineCase{"TailOfALongLineIsNoCommand", std::string(4200, 'x') + " quit\nlist\n",
                 {kTooLong, kNone}, false},
        LineCase{"LongLineAtTheEndOfInput", std::string(9000, 'x') + " quit", {kTooLong}, false},
        LineCase{"LastLineNeedsNoLineEnd", "list", {kNone}, false}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace muxbridge::sim
