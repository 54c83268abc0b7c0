// What the library costs while nothing happens: its waiting threads sleep
// until something does, and a stop still ends each of their waits.
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/mutex.h"
#include "proxy/proxy_fixture.h"
#include "testing/device_table.h"
#include "testing/platform_watch.h"
#include "testing/wait.h"
#include "usbmux/device_listener.h"

namespace muxbridge::testing {
namespace {

// The library's threads, not the simulator's.
constexpr char kLibraryThreads[] = "Usbmuxd ";

// Context switches of the library's threads so far: each wake-up of a
// sleeping thread is one.
long LibrarySwitches() {
  long switches = 0;
  for (pid_t tid : PlatformWatch::Get().ThreadIdsByPrefix(kLibraryThreads)) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        switches += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return switches;
}

// Wake-ups of the library's threads in one second of nothing happening.
// Waits that look at their stop flag in rounds made about thirty a second
// for each thread.
long WakeUpsInASecond() {
  EXPECT_TRUE(PlatformWatch::Get().WaitUntilAllWait(kLibraryThreads, WaitKind::Socket));
  const long before = LibrarySwitches();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the measured second
  return LibrarySwitches() - before;
}

TEST_F(ProxyTest, IdleThreadsDoNotWakeAndAStopEndsEachWait) {
  constexpr long kNoise = 8;  // loose: the bound must not flake
  Mutex listenerLock;
  DeviceListener listener(listenerLock, devices_);
  const int32_t deviceId = simulator_.AttachDevice("serial-1");
  listener.Start();
  // Once the daemon's announcements are over, the listener waits for events.
  ASSERT_TRUE(WaitUntil([&] { return testing::LookUpDeviceId(devices_, "iOS.Any") == deviceId; }));
  const uint16_t port = StartProxy(kEchoPort);
  TestClient client;
  ConnectForwarded(client, port);  // an open connection without traffic
  EXPECT_LE(WakeUpsInASecond(), kNoise) << "listener, proxy and connection";

  // The daemon gone: the listener waits for its socket file to come back.
  simulator_.Stop();
  ASSERT_TRUE(WaitForLine("[usbmuxd] Error: Other end closed connection"));
  EXPECT_LE(WakeUpsInASecond(), kNoise) << "listener waiting for the daemon";

  proxies_.Stop(port);
  EXPECT_TRUE(client.WaitForEnd());
  listener.Stop();
  EXPECT_TRUE(PlatformWatch::Get().ThreadIdsByPrefix(kLibraryThreads).empty())
      << "every wait ended";
}

}  // namespace
}  // namespace muxbridge::testing
