// Talks to Debian's usbmuxd daemon, run as a child inside this test's private
// /run (it creates /var/run/usbmuxd there). Skipped when it is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "support/required_tool.h"
#include "testing/log_capture.h"
#include "testing/platform_watch.h"
#include "testing/test_client.h"
#include "testing/wait.h"
#include "usbmux/device_listener.h"
#include "usbmux/device_registry.h"
#include "usbmux/usbmux_protocol.h"

namespace muxbridge {
namespace {

const char kDaemonPath[] = "/usr/sbin/usbmuxd";

// In the child: becomes the daemon, which dies with the test process and
// holds none of its descriptors (ctest waits for its output pipes to close).
[[noreturn]] void RunDaemon() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  dup2(devNull, STDIN_FILENO);
  dup2(devNull, STDOUT_FILENO);
  dup2(devNull, STDERR_FILENO);
  close_range(3, ~0U, 0);
  // In our namespace uid 0 is mapped to the test's user.
  execl(kDaemonPath, kDaemonPath, "-f", "-U", "root", static_cast<char*>(nullptr));
  _exit(127);
}

class RealDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MUXBRIDGE_REQUIRE_TOOL(kDaemonPath);
    unlink(kUsbmuxdSocketPath);  // a socket file left by an earlier daemon
    daemon_ = fork();
    ASSERT_GE(daemon_, 0);
    if (daemon_ == 0) RunDaemon();
    // Ready once it accepts a connection: the socket file exists before the
    // daemon listens on it.
    bool exited = false;
    bool ready = testing::WaitUntil([&] {
      const bool accepted = testing::ConnectUnix(kUsbmuxdSocketPath).valid();
      exited = !accepted && waitpid(daemon_, nullptr, WNOHANG) == daemon_;
      return accepted || exited;
    });
    if (exited) {
      daemon_ = -1;
      if (testing::RunningInCi()) FAIL() << "usbmuxd could not start here";
      GTEST_SKIP() << "usbmuxd could not start here";
    }
    ASSERT_TRUE(ready) << "usbmuxd did not accept connections";
  }

  void TearDown() override {
    listener_.Stop();
    if (daemon_ <= 0) return;
    kill(daemon_, SIGTERM);
    if (!testing::WaitUntil([&] { return waitpid(daemon_, nullptr, WNOHANG) == daemon_; })) {
      kill(daemon_, SIGKILL);
      waitpid(daemon_, nullptr, 0);
    }
  }

  testing::LogCapture log_;
  pid_t daemon_ = -1;
  Mutex listenerLock_;
  Mutex devicesLock_;
  DeviceRegistry devices_{devicesLock_};
  DeviceListener listener_{listenerLock_, devices_};
};

TEST_F(RealDaemonTest, ListenIsAccepted) {
  listener_.Start();
  EXPECT_TRUE(log_.WaitForLine("[usbmuxd] Send listen message"));
  // A "Listen" of our own shows the daemon's answer directly: result 0.
  std::string error = "untouched";
  StopFlag stop;
  UniqueFd fd = testing::ConnectUnix(kUsbmuxdSocketPath);
  ASSERT_TRUE(fd.valid());
  EXPECT_TRUE(SendRequest(fd.get(), MakeListenRequest(), 1, stop, error) &&
              ReadResult(fd.get(), 1, stop, error))
      << error;
  fd.reset();
  // The stop lands in the listener's wait on its socket, for the daemon's
  // answer or for events: the same lines either way.
  EXPECT_TRUE(testing::PlatformWatch::Get().WaitUntilWaiting("Usbmuxd Listener", WaitKind::Socket));
  listener_.Stop();
  EXPECT_EQ(
      (std::vector<std::string>{"[usbmuxd] Start listen thread", "[usbmuxd] Listen thread started",
                                "[usbmuxd] Send listen message", "[usbmuxd] Stop listen thread",
                                "[usbmuxd] Error: ", "[usbmuxd] Listen thread exiting"}),
      log_.Lines());
}

TEST_F(RealDaemonTest, ConnectToUnknownDeviceIsRefused) {
  std::string error;
  StopFlag stop;
  UniqueFd fd = testing::ConnectUnix(kUsbmuxdSocketPath);
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(SendRequest(fd.get(), MakeConnectRequest(3, 8080), 7, stop, error)) << error;
  EXPECT_FALSE(ReadResult(fd.get(), 7, stop, error));
  EXPECT_EQ("Bad device", error);
}

}  // namespace
}  // namespace muxbridge
