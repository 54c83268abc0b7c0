#include "usbmux/device_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "frame/process_objects.h"
#include "muxbridge/muxbridge.h"
#include "simulator/usbmuxd_simulator.h"
#include "support/hand_made_daemon.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace muxbridge {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char kStart[] = "[usbmuxd] Start listen thread";
const char kStarted[] = "[usbmuxd] Listen thread started";
const char kSendListen[] = "[usbmuxd] Send listen message";
const char kStop[] = "[usbmuxd] Stop listen thread";
const char kExiting[] = "[usbmuxd] Listen thread exiting";
const char kStopError[] = "[usbmuxd] Error: ";

double ProcessCpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

class DeviceListenerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    StopUsbmuxdListenThread();
    sim_.Stop();
  }

  void StartListener() { StartUsbmuxdListenThread(); }
  void StopListener() { StopUsbmuxdListenThread(); }
  void StartDaemon() { ASSERT_TRUE(sim_.Start()); }
  // Starts the daemon and the listener and waits for the listen handshake.
  void StartListening() {
    StartDaemon();
    StartListener();
    ASSERT_TRUE(sim_.WaitForListeners(1));
  }
  bool WaitForCount(int32_t count) {
    return testing::WaitUntil([&] { return UsbmuxdGetDeviceCount() == count; });
  }
  bool WaitForLineCount(const std::string& line, int count) {
    return testing::WaitUntil([&] { return log_.CountLine(line) >= count; });
  }
  std::vector<std::string> Lines() { return log_.Lines(); }

  testing::LogCapture log_;
  sim::UsbmuxdSimulator sim_;
};

TEST_F(DeviceListenerTest, DaemonAbsentRetriesSilentlyAndStopsWithinASecond) {
  StartListener();
  ASSERT_TRUE(log_.WaitForLine(kStarted));
  double cpuBefore = ProcessCpuMilliseconds();
  // Watch for 1.5 s: one or two attempts, each followed by the back-off
  // (a listener retrying without it would burn the whole time).
  EXPECT_FALSE(testing::WaitUntil([&] { return Lines().size() > 2; }, milliseconds(1500)));
  EXPECT_LT(ProcessCpuMilliseconds() - cpuBefore, 750.0);  // spinning would burn ~1500
  auto stopStart = Clock::now();
  StopListener();
  EXPECT_LT(Clock::now() - stopStart, milliseconds(3000));
  EXPECT_EQ((std::vector<std::string>{kStart, kStarted, kStop, kExiting}), Lines());
}

TEST_F(DeviceListenerTest, ConnectsOnceDaemonAppears) {
  StartListener();
  ASSERT_TRUE(log_.WaitForLine(kStarted));
  auto daemonStart = Clock::now();
  StartDaemon();
  ASSERT_TRUE(sim_.WaitForListeners(1));
  EXPECT_LT(Clock::now() - daemonStart, milliseconds(5000));
  EXPECT_EQ((std::vector<std::string>{kStart, kStarted, kSendListen}), Lines());
}

TEST_F(DeviceListenerTest, AttachedDevicesAppearAndDetachedOnesGo) {
  sim_.AttachDevice("serial-b", 11);
  sim_.AttachDevice("serial-a", 12);
  StartListening();
  ASSERT_TRUE(WaitForCount(2));
  EXPECT_EQ((std::vector<std::string>{kStart, kStarted, kSendListen,
                                      "[usbmuxd] Attached: 1 serial-b",
                                      "[usbmuxd] Attached: 2 serial-a"}),
            Lines());
  sim_.DetachDevice(1);
  ASSERT_TRUE(WaitForCount(1));
  EXPECT_TRUE(log_.WaitForLine("[usbmuxd] Detached: 1 serial-b"));
}

TEST_F(DeviceListenerTest, DaemonRestartKeepsAndRefreshesEntries) {
  sim_.AttachDevice("serial-a");
  sim_.AttachDevice("serial-b");
  StartListening();
  ASSERT_TRUE(WaitForCount(2));
  std::atomic<bool> watching{true};
  std::atomic<int32_t> lowest{2};
  std::thread watcher([&] {
    while (watching) lowest = std::min(lowest.load(), UsbmuxdGetDeviceCount());
  });
  sim_.Stop();
  EXPECT_TRUE(log_.WaitForLine("[usbmuxd] Error: Other end closed connection"));
  StartDaemon();
  EXPECT_TRUE(WaitForLineCount("[usbmuxd] Attached: 2 serial-b", 2));
  watching = false;
  watcher.join();
  EXPECT_EQ(2, lowest.load());
  EXPECT_EQ(2, UsbmuxdGetDeviceCount());
  EXPECT_EQ(2, log_.CountLine(kSendListen));
  EXPECT_EQ(1, log_.CountLine("[usbmuxd] Error: Other end closed connection"));
  // Each connection starts with an empty error text: the stop's line is empty.
  StopListener();
  std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], kStopError);
}

TEST_F(DeviceListenerTest, RefusedListenReconnectsAtOnce) {
  sim_.policy().SetListenResult(UsbmuxdResult::BadCommand);
  StartDaemon();
  StartListener();
  ASSERT_TRUE(WaitForLineCount("[usbmuxd] Error: Bad command", 2));
  StopListener();
  std::vector<Clock::time_point> accepts = sim_.AcceptTimes();
  ASSERT_GE(accepts.size(), 2u);
  EXPECT_LT(accepts[1] - accepts[0], milliseconds(900)) << "no back-off after a refused Listen";
}

TEST_F(DeviceListenerTest, StopWhileWaitingForEvents) {
  sim_.AttachDevice("serial-a");
  StartListening();
  ASSERT_TRUE(WaitForCount(1));
  StopListener();
  EXPECT_EQ((std::vector<std::string>{kStart, kStarted, kSendListen,
                                      "[usbmuxd] Attached: 1 serial-a", kStop, kStopError,
                                      kExiting}),
            Lines());
  EXPECT_EQ(1, UsbmuxdGetDeviceCount());
  EXPECT_TRUE(testing::WaitUntil([&] { return sim_.OpenConnectionCount() == 0; }));
}

TEST_F(DeviceListenerTest, StartAfterStopDiscoversAfresh) {
  StartListening();
  StopListener();
  EXPECT_FALSE(DeviceListenerRunning());
  StartListener();
  EXPECT_TRUE(DeviceListenerRunning());
  ASSERT_TRUE(WaitForLineCount(kSendListen, 2));
  sim_.AttachDevice("serial-a");
  EXPECT_TRUE(WaitForCount(1));
  EXPECT_EQ(2, log_.CountLine(kStart));
  EXPECT_EQ(2, log_.CountLine(kStarted));
}

TEST_F(DeviceListenerTest, SecondStartIsIgnored) {
  StartListening();
  StartListener();
  EXPECT_EQ(1, log_.CountLine(kStart));
  EXPECT_EQ(1u, sim_.AcceptTimes().size());
  StopListener();
  EXPECT_EQ(1, log_.CountLine(kExiting));
}

TEST_F(DeviceListenerTest, StopWithoutStartDoesNothing) {
  StopListener();
  StartListening();
  StopListener();
  StopListener();
  EXPECT_EQ(1, log_.CountLine(kStop));
  EXPECT_EQ(1, log_.CountLine(kExiting));
}

TEST_F(DeviceListenerTest, SocketAboveDescriptor1024) {
  rlimit limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  if (limit.rlim_cur <= 1100) GTEST_SKIP() << "descriptor limit too low";
  StartDaemon();
  std::vector<int> dummies;
  while (dummies.empty() || dummies.back() < 1030) dummies.push_back(dup(STDERR_FILENO));
  StartListener();
  ASSERT_TRUE(sim_.WaitForListeners(1));
  {
    MutexLock lock(listenerLock);
    EXPECT_GT(listenerSocket, 1024);
  }
  sim_.AttachDevice("serial-a");
  EXPECT_TRUE(WaitForCount(1));
  StopListener();
  for (int fd : dummies) close(fd);
}

// A daemon that hangs up on every client at once, so sends hit a closed peer.
TEST_F(DeviceListenerTest, DaemonClosingWhileWeSendRaisesNoSignal) {
  signal(SIGPIPE, SIG_DFL);
  testing::HandMadeDaemon daemon(16);
  ASSERT_TRUE(daemon.ok());
  std::atomic<bool> serving{true};
  std::thread hangUp([&] {
    while (serving) {
      int client = accept4(daemon.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) close(client);
    }
  });
  StartListener();
  EXPECT_TRUE(testing::WaitUntil([&] {
    return log_.Text().find("[usbmuxd] Error: Error while trying to send data. errno: 32\n") !=
           std::string::npos;
  }));
  StopListener();
  serving = false;
  shutdown(daemon.fd(), SHUT_RDWR);
  hangUp.join();
}

// A hung daemon: its socket exists but it never accepts, and its backlog is
// full. Connecting must not hold the listener (and so its stop) for ever.
TEST_F(DeviceListenerTest, StopReturnsWhileDaemonNeverAccepts) {
  testing::HandMadeDaemon daemon(0);
  ASSERT_TRUE(daemon.ok());
  daemon.FillBacklog();
  StartListener();
  ASSERT_TRUE(log_.WaitForLine(kStarted));
  auto stopStart = Clock::now();
  StopListener();
  EXPECT_LT(Clock::now() - stopStart, milliseconds(3000));
  EXPECT_EQ(Lines(), (std::vector<std::string>{kStart, kStarted, kStop, kExiting}));
}

}  // namespace
}  // namespace muxbridge
