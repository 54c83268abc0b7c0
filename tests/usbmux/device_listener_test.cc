#include "usbmux/device_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "simulator/usbmuxd_messages.h"
#include "simulator/usbmuxd_simulator.h"
#include "testing/device_table.h"
#include "testing/hand_made_daemon.h"
#include "testing/log_capture.h"
#include "testing/platform_watch.h"
#include "testing/test_client.h"
#include "testing/wait.h"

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

class DeviceListenerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    listener_.Stop();
    simulator_.Stop();
  }

  void StartListener() { listener_.Start(); }
  void StopListener() { listener_.Stop(); }
  void StartDaemon() { ASSERT_TRUE(simulator_.Start()); }
  // Starts the daemon and the listener and waits for the listen handshake.
  void StartListening() {
    StartDaemon();
    StartListener();
    ASSERT_TRUE(simulator_.WaitForListeners(1));
  }
  bool WaitForCount(int32_t count) {
    return testing::WaitUntil([&] { return devices_.Count() == count; });
  }
  bool WaitForLineCount(const std::string& line, int count) {
    return testing::WaitUntil([&] { return log_.CountLine(line) >= count; });
  }
  // True once the listener waits on its socket. After the listener's last
  // line for what the daemon sent, that is the wait for the next event,
  // where a stop lands (an entry shows in the table before its line is
  // written, so the count alone does not tell).
  bool WaitUntilListenerWaits() {
    return testing::PlatformWatch::Get().WaitUntilWaiting("Usbmuxd Listener", WaitKind::Socket);
  }
  std::vector<std::string> Lines() { return log_.Lines(); }

  testing::LogCapture log_;
  sim::UsbmuxdSimulator simulator_;
  Mutex listenerLock_;
  Mutex devicesLock_;
  DeviceRegistry devices_{devicesLock_};
  DeviceListener listener_{listenerLock_, devices_};
};

TEST_F(DeviceListenerTest, DaemonAbsentRetriesSilentlyAndStopsWithinASecond) {
  StartListener();
  ASSERT_TRUE(log_.WaitForLine(kStarted));
  double cpuBefore = testing::OtherThreadsCpuMilliseconds();
  // Watch for 1.5 s: one or two attempts, each followed by the back-off
  // (a listener retrying without it would burn the whole time). Only the
  // listener's CPU counts, not this thread's polling of the log.
  EXPECT_FALSE(testing::WaitUntil([&] { return Lines().size() > 2; }, milliseconds(1500)));
  EXPECT_LT(testing::OtherThreadsCpuMilliseconds() - cpuBefore, 750.0);  // a spin burns ~1500
  auto stopStart = Clock::now();
  StopListener();
  EXPECT_LT(Clock::now() - stopStart, milliseconds(3000));
  EXPECT_EQ((std::vector<std::string>{kStart, kStarted, kStop, kExiting}), Lines());
}

// Watches on files this process holds (inotify descriptors).
int FileWatches() {
  int watches = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string(target) == "anon_inode:inotify") {
      ++watches;
    }
  }
  return watches;
}

// Once connected the listener holds no watch on the daemon's socket file:
// closing one takes milliseconds, which a stop must not wait for.
TEST_F(DeviceListenerTest, ConnectsOnceDaemonAppears) {
  StartListener();
  ASSERT_TRUE(log_.WaitForLine(kStarted));
  auto daemonStart = Clock::now();
  StartDaemon();
  ASSERT_TRUE(simulator_.WaitForListeners(1));
  EXPECT_LT(Clock::now() - daemonStart, milliseconds(5000));
  EXPECT_EQ((std::vector<std::string>{kStart, kStarted, kSendListen}), Lines());
  EXPECT_EQ(FileWatches(), 0);
}

TEST_F(DeviceListenerTest, AttachedDevicesAppearAndDetachedOnesGo) {
  simulator_.AttachDevice("serial-b", 11);
  simulator_.AttachDevice("serial-a", 12);
  StartListening();
  ASSERT_TRUE(WaitForCount(2));
  ASSERT_TRUE(WaitForLineCount("[usbmuxd] Attached: 2 serial-a", 1));
  EXPECT_EQ(
      (std::vector<std::string>{kStart, kStarted, kSendListen, "[usbmuxd] Attached: 1 serial-b",
                                "[usbmuxd] Attached: 2 serial-a"}),
      Lines());
  simulator_.DetachDevice(1);
  ASSERT_TRUE(WaitForCount(1));
  EXPECT_TRUE(log_.WaitForLine("[usbmuxd] Detached: 1 serial-b"));
}

TEST_F(DeviceListenerTest, DaemonRestartKeepsAndRefreshesEntries) {
  simulator_.AttachDevice("serial-a");
  simulator_.AttachDevice("serial-b");
  StartListening();
  ASSERT_TRUE(WaitForCount(2));
  std::atomic<bool> watching{true};
  std::atomic<int32_t> lowest{2};
  std::thread watcher([&] {
    while (watching) lowest = std::min(lowest.load(), devices_.Count());
  });
  simulator_.Stop();
  EXPECT_TRUE(log_.WaitForLine("[usbmuxd] Error: Other end closed connection"));
  StartDaemon();
  EXPECT_TRUE(WaitForLineCount("[usbmuxd] Attached: 2 serial-b", 2));
  watching = false;
  watcher.join();
  EXPECT_EQ(2, lowest.load());
  EXPECT_EQ(2, devices_.Count());
  EXPECT_EQ(2, log_.CountLine(kSendListen));
  EXPECT_EQ(1, log_.CountLine("[usbmuxd] Error: Other end closed connection"));
  // Each connection starts with an empty error text: the stop's line is empty.
  ASSERT_TRUE(WaitUntilListenerWaits());
  StopListener();
  std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], kStopError);
}

// The daemon's socket file comes back more than the retry delay after the
// listener's last attempt, or after the folder it was watched in went and
// came back, or behind a link whose target appears: the listener connects
// each time (it once slept for good after a late file, and lost its watch
// with the folder).
struct LateDaemonCase {
  const char* name;
  const char* socketPath;           // the listener's
  const char* simulatorPath;        // where the daemon binds
  std::vector<std::string> before;  // shell steps before the listener starts
  std::vector<std::string> after;   // and once it waits
};

void PrintTo(const LateDaemonCase& c, std::ostream* out) { *out << c.name; }

class LateDaemonTest : public ::testing::TestWithParam<LateDaemonCase> {};

TEST_P(LateDaemonTest, ListenerConnectsWhenItComes) {
  const LateDaemonCase& c = GetParam();
  for (const std::string& step : c.before) ASSERT_EQ(std::system(step.c_str()), 0) << step;
  testing::LogCapture log;
  Mutex listenerLock;
  Mutex devicesLock;
  DeviceRegistry devices(devicesLock);
  ListenerOptions options;
  options.daemon.path = c.socketPath;
  DeviceListener listener(listenerLock, devices, options);
  listener.Start();
  ASSERT_TRUE(testing::PlatformWatch::Get().WaitUntilWaiting("Usbmuxd Listener", WaitKind::Socket));
  // Part of the scenario, not a synchronisation: the file comes late.
  std::this_thread::sleep_for(milliseconds(1200));
  for (const std::string& step : c.after) ASSERT_EQ(std::system(step.c_str()), 0) << step;
  sim::UsbmuxdSimulator simulator(c.simulatorPath);
  ASSERT_TRUE(simulator.Start());
  simulator.AttachDevice("LATE");
  EXPECT_TRUE(log.WaitForLine("[usbmuxd] Attached: 1 LATE"));
  listener.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Late, LateDaemonTest,
    ::testing::Values(LateDaemonCase{"AfterTheRetryDelay", "/run/usbmuxd", "/run/usbmuxd", {}, {}},
                      LateDaemonCase{"InAFolderThatWentAndCameBack",
                                     "/run/daemon/usbmuxd",
                                     "/run/daemon/usbmuxd",
                                     {"mkdir /run/daemon"},
                                     {"rmdir /run/daemon", "mkdir /run/daemon"}},
                      LateDaemonCase{"BehindALink",
                                     "/run/link",
                                     "/run/target/usbmuxd",
                                     {"ln -s /run/target/usbmuxd /run/link"},
                                     {"mkdir /run/target"}}),
    [](const ::testing::TestParamInfo<LateDaemonCase>& info) { return info.param.name; });

// A restarted daemon numbers its devices afresh. "A" went away while it was
// down and "B" got A's old number: A must not be used for it, and once the
// daemon's first burst of announcements is over, A and "0-stale" go.
TEST_F(DeviceListenerTest, DevicesGoneWhileTheDaemonWasDownAreDroppedAfterItsBurst) {
  ASSERT_TRUE(simulator_.AttachDeviceAs(1, "A"));
  ASSERT_TRUE(simulator_.AttachDeviceAs(5, "0-stale"));
  StartListening();
  ASSERT_TRUE(WaitForCount(2));
  simulator_.Stop();
  ASSERT_TRUE(log_.WaitForLine("[usbmuxd] Error: Other end closed connection"));
  EXPECT_EQ(testing::LookUpDeviceId(devices_, "A"), std::nullopt)
      << "A's number may be another's now";
  simulator_.DetachDevice(1);
  simulator_.DetachDevice(5);
  ASSERT_TRUE(simulator_.AttachDeviceAs(1, "B"));
  StartDaemon();
  ASSERT_TRUE(log_.WaitForLine("[usbmuxd] Detached: 5 0-stale"));
  std::vector<std::string> lines = Lines();
  auto attached = std::find(lines.begin(), lines.end(), "[usbmuxd] Attached: 1 B");
  EXPECT_LT(attached, std::find(lines.begin(), lines.end(), "[usbmuxd] Detached: 1 A"));
  EXPECT_EQ(testing::LookUpDeviceId(devices_, "A"), std::nullopt);
  EXPECT_EQ(testing::LookUpDeviceId(devices_, "iOS.Any"), 1);
  EXPECT_EQ(devices_.Count(), 1);
}

// The restarted daemon announces the same two devices under each other's
// numbers: neither leaves the table for a moment.
TEST_F(DeviceListenerTest, RenumberedDevicesStayListed) {
  ASSERT_TRUE(simulator_.AttachDeviceAs(1, "A"));
  ASSERT_TRUE(simulator_.AttachDeviceAs(2, "B"));
  StartListening();
  ASSERT_TRUE(WaitForCount(2));
  simulator_.Stop();
  ASSERT_TRUE(log_.WaitForLine("[usbmuxd] Error: Other end closed connection"));
  simulator_.DetachDevice(1);
  simulator_.DetachDevice(2);
  ASSERT_TRUE(simulator_.AttachDeviceAs(1, "B"));
  ASSERT_TRUE(simulator_.AttachDeviceAs(2, "A"));
  StartDaemon();
  ASSERT_TRUE(
      testing::WaitUntil([&] { return testing::LookUpDeviceId(devices_, "iOS.Any") == 2; }));
  EXPECT_EQ(devices_.Count(), 2);
  EXPECT_EQ(log_.Text().find("Detached"), std::string::npos);
  EXPECT_EQ(testing::LookUpDeviceId(devices_, "B"), 1);
}

// A restarted daemon announces each device once it has finished talking to
// it, about a second apart: devices still attached never leave the table
// meanwhile (they once went 3, 1, 3 with lines), and nothing is swept
// after the last one either.
TEST_F(DeviceListenerTest, DevicesAnnouncedASecondApartAfterARestartStayListed) {
  for (const char* serial : {"A", "B", "C"}) simulator_.AttachDevice(serial);
  StartListening();
  ASSERT_TRUE(WaitForCount(3));
  simulator_.Stop();
  ASSERT_TRUE(log_.WaitForLine("[usbmuxd] Error: Other end closed connection"));
  for (int32_t deviceId = 1; deviceId <= 3; ++deviceId) simulator_.DetachDevice(deviceId);
  StartDaemon();
  ASSERT_TRUE(simulator_.WaitForListeners(1));
  // The daemon's pace, each wait also the check that the count holds.
  const auto staysThree = [&](milliseconds time) {
    return !testing::WaitUntil([&] { return devices_.Count() != 3; }, time);
  };
  EXPECT_TRUE(staysThree(milliseconds(1000)));
  for (const char* serial : {"A", "B", "C"}) {
    simulator_.AttachDevice(serial);
    EXPECT_TRUE(staysThree(milliseconds(serial[0] == 'C' ? 4000 : 1000))) << serial;
  }
  EXPECT_EQ(log_.Text().find("Detached"), std::string::npos) << log_.Text();
}

// "Attached" of a connection over the network, numbered `deviceId`,
// without a USB product id, as a daemon announces one.
sim::Bytes NetworkAttachedWithoutProductId(int32_t deviceId) {
  const std::string number = "<integer>" + std::to_string(deviceId) + "</integer>";
  const std::string event =
      "<plist version=\"1.0\"><dict><key>DeviceID</key>" + number +
      "<key>MessageType</key><string>Attached</string><key>Properties</key><dict>"
      "<key>ConnectionType</key><string>Network</string><key>DeviceID</key>" +
      number + "<key>SerialNumber</key><string>WIFI</string></dict></dict></plist>";
  return sim::Frame(UsbmuxdPacket{0, 1, 8, 0}, sim::Bytes(event.begin(), event.end()));
}

// A restarted daemon that keeps announcing, never quiet for long, still
// has the entries it did not announce swept, at the latest about ten
// seconds after its "Listen" result.
TEST_F(DeviceListenerTest, TheSweepComesTenSecondsAfterTheResultAtTheLatest) {
  ASSERT_TRUE(simulator_.AttachDeviceAs(1, "GONE"));
  StartListening();
  ASSERT_TRUE(WaitForCount(1));
  simulator_.Stop();
  ASSERT_TRUE(log_.WaitForLine("[usbmuxd] Error: Other end closed connection"));
  simulator_.DetachDevice(1);
  StartDaemon();
  ASSERT_TRUE(simulator_.WaitForListeners(1));
  const auto result = Clock::now();
  // A device every two seconds: never three seconds of quiet.
  bool swept = false;
  for (int i = 0; !swept && Clock::now() - result < std::chrono::seconds(15); ++i) {
    simulator_.AttachDevice("NEW-" + std::to_string(i));
    swept = testing::WaitUntil([&] { return log_.CountLine("[usbmuxd] Detached: 1 GONE") == 1; },
                               milliseconds(2000));
  }
  EXPECT_TRUE(swept);
  EXPECT_LT(Clock::now() - result, std::chrono::seconds(12));
  EXPECT_GT(Clock::now() - result, std::chrono::seconds(8)) << "swept before the cap";
}

// A daemon announces a connection over the network without a USB product
// id: the library's table leaves it out, as it does every announcement
// without one (it once showed as a row with product id 0).
TEST_F(DeviceListenerTest, ANetworkConnectionWithoutAProductIdMakesNoRow) {
  StartListening();
  simulator_.SendRawToListeners(NetworkAttachedWithoutProductId(9));
  simulator_.AttachDevice("USB-ONE");  // comes after it: once it shows, the other was read
  ASSERT_TRUE(WaitForCount(1));
  ASSERT_TRUE(WaitForLineCount("[usbmuxd] Attached: 1 USB-ONE", 1));
  EXPECT_EQ(devices_.GetByIndex(0)->serial, "USB-ONE");
  EXPECT_EQ(log_.Text().find("WIFI"), std::string::npos);
}

// The end of a connection the table never took must not take an entry of
// the table's, such as one left from before a restart under that number.
TEST_F(DeviceListenerTest, TheEndOfAConnectionTheTableNeverTookRemovesNothing) {
  ASSERT_TRUE(simulator_.AttachDeviceAs(2, "STALE"));
  StartListening();
  ASSERT_TRUE(WaitForCount(1));
  simulator_.Stop();
  ASSERT_TRUE(log_.WaitForLine("[usbmuxd] Error: Other end closed connection"));
  simulator_.DetachDevice(2);
  StartDaemon();
  ASSERT_TRUE(simulator_.WaitForListeners(1));
  sim::Bytes events = NetworkAttachedWithoutProductId(2);
  const sim::Bytes detached = sim::DetachedEventPacket(2);
  events.insert(events.end(), detached.begin(), detached.end());
  simulator_.SendRawToListeners(events);
  simulator_.AttachDevice("MARK");  // once it shows, both were read
  ASSERT_TRUE(WaitForCount(2));
  EXPECT_EQ(log_.CountLine("[usbmuxd] Detached: 2 STALE"), 0)
      << "its own end, or the sweep after the burst, takes it; not another's";
}

// A daemon that comes back at a path whose stale socket file kept refusing,
// without any event on the file (here its socket is mounted over the stale
// one), is found by the retry within seconds (it once took a minute).
TEST_F(DeviceListenerTest, ADaemonBehindAStaleSocketFileIsFoundWithinSeconds) {
  {
    UniqueFd stale(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", kUsbmuxdSocketPath);
    ASSERT_EQ(bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  sim::UsbmuxdSimulator daemon("/run/real-usbmuxd");
  ASSERT_TRUE(daemon.Start());
  StartListener();
  // Three refusals a second apart; then it waits on the file (its fourth
  // wait).
  testing::PlatformWatch& watch = testing::PlatformWatch::Get();
  ASSERT_TRUE(testing::WaitUntil([&] { return !watch.ThreadIds("Usbmuxd Listener").empty(); }));
  const pid_t listener = watch.ThreadIds("Usbmuxd Listener").front();
  ASSERT_TRUE(testing::WaitUntil([&] { return watch.WaitsBegun(listener) >= 4; }));
  ASSERT_EQ(mount("/run/real-usbmuxd", kUsbmuxdSocketPath, nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  EXPECT_TRUE(daemon.WaitForListeners(1, milliseconds(8000)));
  StopListener();
  umount(kUsbmuxdSocketPath);
}

// A link at the daemon's path that leads nowhere, or round in a loop, is
// waited on (with a retry every few seconds), not tried every second.
TEST_F(DeviceListenerTest, ALinkThatLeadsNowhereIsWaitedOn) {
  for (const char* target : {"/run/nowhere/usbmuxd", kUsbmuxdSocketPath}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(symlink(target, kUsbmuxdSocketPath), 0);
    StartListener();
    testing::PlatformWatch& watch = testing::PlatformWatch::Get();
    ASSERT_TRUE(testing::WaitUntil([&] { return !watch.ThreadIds("Usbmuxd Listener").empty(); }));
    const pid_t listener = watch.ThreadIds("Usbmuxd Listener").front();
    ASSERT_TRUE(testing::WaitUntil([&] { return watch.WaitsBegun(listener) >= 2; }));
    EXPECT_FALSE(
        testing::WaitUntil([&] { return watch.WaitsBegun(listener) >= 4; }, milliseconds(4000)))
        << "it tried again each second";
    StopListener();
    unlink(kUsbmuxdSocketPath);
  }
}

// A daemon that drops every "Listen" at once: reconnections are immediate,
// but at most about ten within one back-off time.
TEST_F(DeviceListenerTest, ReconnectionStormBacksOff) {
  simulator_.policy().SetCloseInsteadOfReply("Listen", true);
  StartDaemon();
  StartListener();
  ASSERT_TRUE(testing::WaitUntil([&] { return simulator_.AcceptTimes().size() >= 11; }));
  StopListener();
  std::vector<Clock::time_point> accepts = simulator_.AcceptTimes();
  EXPECT_GE(accepts[10] - accepts[0], milliseconds(1000));
}

// Threads take their stack size from the process's limit unless told
// otherwise; a host running with a small one must not crash on an event
// nested deeply (but within the reader's bound).
TEST_F(DeviceListenerTest, DeepEventOnASmallDefaultStack) {
  StartDaemon();
  pthread_attr_t defaults;
  ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
  pthread_attr_t small;
  ASSERT_EQ(pthread_attr_init(&small), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&small, 128 * 1024), 0);
  // Small only while the listener's thread is made: the simulator's threads
  // keep theirs.
  ASSERT_EQ(pthread_setattr_default_np(&small), 0);
  StartListener();
  ASSERT_EQ(pthread_setattr_default_np(&defaults), 0);
  pthread_attr_destroy(&small);
  pthread_attr_destroy(&defaults);
  ASSERT_TRUE(simulator_.WaitForListeners(1));
  std::string deep = "<plist><dict><key>MessageType</key><string>Attached</string>";
  for (int i = 0; i < 700; ++i) deep += "<key>k</key><dict>";
  for (int i = 0; i < 700; ++i) deep += "</dict>";
  deep += "</dict></plist>";
  simulator_.SendRawToListeners(
      sim::Frame(UsbmuxdPacket{0, 1, 8, 0}, sim::Bytes(deep.begin(), deep.end())));
  simulator_.AttachDevice("after-the-deep-one");
  EXPECT_TRUE(WaitForCount(1));
}

// Beneath the library's own listener, a front-end may ask for a pause
// after a connection that ended: it doubles while connections end at once,
// up to its longest.
TEST(ListenerReconnectTest, PausesDoubleUpToTheLongest) {
  sim::UsbmuxdSimulator simulator;
  simulator.policy().SetListenResult(UsbmuxdResult::BadCommand);
  ASSERT_TRUE(simulator.Start());
  Mutex listenerLock;
  Mutex devicesLock;
  DeviceRegistry devices(devicesLock);
  ListenerOptions options;
  options.reconnect = {milliseconds(50), milliseconds(200)};
  DeviceListener listener(listenerLock, devices, options);
  listener.Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return simulator.AcceptTimes().size() >= 6; }));
  listener.Stop();
  const std::vector<Clock::time_point> accepts = simulator.AcceptTimes();
  const milliseconds least[] = {milliseconds(50), milliseconds(100), milliseconds(200),
                                milliseconds(200), milliseconds(200)};
  for (size_t i = 0; i < std::size(least); ++i) {
    EXPECT_GE(accepts[i + 1] - accepts[i], least[i]) << "pause " << i;
  }
}

TEST_F(DeviceListenerTest, RefusedListenReconnectsAtOnce) {
  simulator_.policy().SetListenResult(UsbmuxdResult::BadCommand);
  StartDaemon();
  StartListener();
  ASSERT_TRUE(WaitForLineCount("[usbmuxd] Error: Bad command", 2));
  StopListener();
  std::vector<Clock::time_point> accepts = simulator_.AcceptTimes();
  ASSERT_GE(accepts.size(), 2u);
  EXPECT_LT(accepts[1] - accepts[0], milliseconds(900)) << "no back-off after a refused Listen";
}

TEST_F(DeviceListenerTest, StopWhileWaitingForEvents) {
  simulator_.AttachDevice("serial-a");
  StartListening();
  ASSERT_TRUE(WaitForLineCount("[usbmuxd] Attached: 1 serial-a", 1));
  ASSERT_TRUE(WaitUntilListenerWaits());
  StopListener();
  EXPECT_EQ(
      (std::vector<std::string>{kStart, kStarted, kSendListen, "[usbmuxd] Attached: 1 serial-a",
                                kStop, kStopError, kExiting}),
      Lines());
  EXPECT_EQ(1, devices_.Count());
  EXPECT_TRUE(testing::WaitUntil([&] { return simulator_.OpenConnectionCount() == 0; }));
}

TEST_F(DeviceListenerTest, StartAfterStopDiscoversAfresh) {
  StartListening();
  StopListener();
  EXPECT_TRUE(testing::PlatformWatch::Get().ThreadIds("Usbmuxd Listener").empty());
  StartListener();
  EXPECT_TRUE(testing::WaitUntil(
      [] { return testing::PlatformWatch::Get().ThreadIds("Usbmuxd Listener").size() == 1; }));
  ASSERT_TRUE(WaitForLineCount(kSendListen, 2));
  simulator_.AttachDevice("serial-a");
  EXPECT_TRUE(WaitForCount(1));
  EXPECT_EQ(2, log_.CountLine(kStart));
  EXPECT_EQ(2, log_.CountLine(kStarted));
}

TEST_F(DeviceListenerTest, SecondStartIsIgnored) {
  StartListening();
  StartListener();
  EXPECT_EQ(1, log_.CountLine(kStart));
  EXPECT_EQ(1u, simulator_.AcceptTimes().size());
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
  const int next = dup(STDERR_FILENO);
  EXPECT_GT(next, 1024) << "the listener's socket would not be above 1024";
  close(next);
  StartListener();
  ASSERT_TRUE(simulator_.WaitForListeners(1));
  simulator_.AttachDevice("serial-a");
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
