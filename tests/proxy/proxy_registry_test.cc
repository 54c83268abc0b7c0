// Starting and stopping proxies: the registry, the listening socket and the
// exports' log lines.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy_fixture.h"
#include "testing/platform_watch.h"
#include "testing/wait.h"

extern char** environ;

namespace muxbridge::testing {
namespace {

using ProxyRegistryTest = ProxyTest;

std::string Text(uint16_t port) { return std::to_string(port); }

// The sockets among the open descriptors of process `pid`.
int SocketsOf(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  int sockets = 0;
  DIR* descriptors = opendir(folder.c_str());
  if (descriptors == nullptr) return -1;
  while (dirent* entry = readdir(descriptors)) {
    char target[64] = {};
    std::string path = folder + "/" + entry->d_name;
    if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
        std::string(target).rfind("socket:", 0) == 0) {
      ++sockets;
    }
  }
  closedir(descriptors);
  return sockets;
}

TEST_F(ProxyRegistryTest, NullAndEmptySelectorsAreRefusedAfterTheStartLine) {
  MarkResources();
  uint16_t port = FreeLoopbackPort();
  EXPECT_FALSE(proxies_.Start(port, kEchoPort, nullptr));
  EXPECT_FALSE(proxies_.Start(port, kEchoPort, ""));
  std::string startLine = "[proxy] Start proxy:  " + Text(port) + "->7000";
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{startLine, startLine}));
  TestClient client;
  EXPECT_FALSE(client.Connect(port));
  ResourcesBackToMark();
}

TEST_F(ProxyRegistryTest, SecondStartOnARunningPortFailsAndTheFirstKeepsServing) {
  AttachDevice("serial-1");
  uint16_t port = StartProxy(kEchoPort);
  EXPECT_FALSE(proxies_.Start(port, kSinkPort, "serial-1"));
  EXPECT_EQ(
      log_.CountLine("[proxy] Startup failed: Proxy on port " + Text(port) + " already launched"),
      1);
  TestClient client;
  ConnectForwarded(client, port);
}

TEST_F(ProxyRegistryTest, PortHeldByAnotherSocketFailsAndRegistersNothing) {
  HeldPort holder;
  const uint16_t port = holder.port();
  ASSERT_NE(port, 0);
  MarkResources();

  EXPECT_FALSE(proxies_.Start(port, kEchoPort, "iOS.Any"));
  EXPECT_EQ(log_.CountLine("[proxy] Setup listen port failed"), 1);
  EXPECT_EQ(log_.CountLine("[proxy] Startup failed: Couldn't open listen port: " + Text(port)), 1);
  ResourcesBackToMark();
  holder.Release();
  // Nothing was registered: the port can be started now.
  EXPECT_TRUE(proxies_.Start(port, kEchoPort, "iOS.Any"));
}

TEST_F(ProxyRegistryTest, PortsAreTakenAsTheirLow16Bits) {
  AttachDevice("serial-1");
  ASSERT_TRUE(proxies_.Start(70000, kEchoPort, "iOS.Any"));
  EXPECT_EQ(log_.CountLine("[proxy] Start proxy: iOS.Any 70000->7000"), 1);
  TestClient client;
  ConnectForwarded(client, 4464);
  EXPECT_FALSE(proxies_.Start(70000, kEchoPort, "iOS.Any"));
  EXPECT_EQ(log_.CountLine("[proxy] Startup failed: Proxy on port 70000 already launched"), 1);

  proxies_.Stop(4464);
  EXPECT_TRUE(client.WaitForEnd());
  TestClient late;
  EXPECT_FALSE(late.Connect(4464));
  EXPECT_EQ(log_.CountLine("[proxy] Stop proxy: 4464"), 1);
}

// Port 0 would listen on a port the system picks, which the host never
// learns; 65536 is port 0 in its low 16 bits.
TEST_F(ProxyRegistryTest, LocalPortZeroIsRefused) {
  MarkResources();
  for (int32_t port : {0, 65536}) {
    EXPECT_FALSE(proxies_.Start(port, kEchoPort, "iOS.Any")) << port;
  }
  EXPECT_EQ(log_.CountLine("[proxy] Startup failed: Couldn't open listen port: 0"), 2);
  EXPECT_EQ(log_.CountLine("[proxy] Setup listen port failed"), 2);
  ResourcesBackToMark();
}

// The selector comes from the host; shown escaped like every outside text.
TEST_F(ProxyRegistryTest, ControlCharactersInTheSelectorAreEscaped) {
  uint16_t port = FreeLoopbackPort();
  ASSERT_TRUE(proxies_.Start(port, kEchoPort, "a\nb\x1b"));
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"[proxy] Start proxy: a\\x0Ab\\x1B " + Text(port) + "->7000"});
}

// Once closed (the process is ending) it starts nothing more.
TEST_F(ProxyRegistryTest, ClosedRegistryRefusesStarts) {
  uint16_t port = StartProxy(kEchoPort);
  proxies_.Close();
  EXPECT_FALSE(proxies_.Start(port, kEchoPort, "iOS.Any"));
  EXPECT_EQ(log_.CountLine("[proxy] Startup failed: Library is shutting down"), 1);
  TestClient client;
  EXPECT_FALSE(client.Connect(port));
}

TEST_F(ProxyRegistryTest, StopOfAnUnknownPortLogsOnlyTheStopLine) {
  proxies_.Stop(1);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"[proxy] Stop proxy: 1"});
}

TEST_F(ProxyRegistryTest, StopWhileWaitingForAClientFreesEverythingAndThePortAtOnce) {
  MarkResources();
  uint16_t port = StartProxy(kEchoPort);
  proxies_.Stop(port);
  ResourcesBackToMark();
  EXPECT_TRUE(proxies_.Start(port, kEchoPort, "iOS.Any"));
}

TEST_F(ProxyRegistryTest, StopAllLogsEachProxyInStartOrderAndEmptiesTheRegistry) {
  uint16_t first = StartProxy(kEchoPort);
  uint16_t second = StartProxy(kEchoPort);
  size_t before = log_.Lines().size();
  proxies_.StopAll();
  std::vector<std::string> lines = log_.Lines();
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(lines[before], "[proxy] Non-closed iOS proxy on local port " + Text(first));
  EXPECT_EQ(lines[before + 1], "[proxy] Non-closed iOS proxy on local port " + Text(second));
  EXPECT_TRUE(proxies_.Start(first, kEchoPort, "iOS.Any"));
  proxies_.StopAll();
  proxies_.StopAll();
  EXPECT_EQ(log_.Lines().size(), before + 4);
}

// Every "Non-closed" line comes before any line the stops write, here the
// failure lines of two clients whose "Connect" is never answered.
TEST_F(ProxyRegistryTest, StopAllWritesEveryNonClosedLineBeforeTheStopsOwn) {
  AttachDevice("serial-1");
  simulator_.policy().SetNeverReply("Connect", true);
  const uint16_t first = StartProxy(kEchoPort);
  const uint16_t second = StartProxy(kEchoPort);
  TestClient clients[2];
  ASSERT_TRUE(clients[0].Connect(first) && clients[1].Connect(second));
  ASSERT_TRUE(WaitUntil([&] { return ConnectPackets().size() == 2; }));
  const size_t before = log_.Lines().size();
  proxies_.StopAll();
  const std::vector<std::string> lines = log_.Lines();
  ASSERT_EQ(lines.size(), before + 4);
  EXPECT_EQ(lines[before], "[proxy] Non-closed iOS proxy on local port " + Text(first));
  EXPECT_EQ(lines[before + 1], "[proxy] Non-closed iOS proxy on local port " + Text(second));
  EXPECT_EQ(lines[before + 2], "[proxy] Failed to connect to device: ");
  EXPECT_EQ(lines[before + 3], "[proxy] Failed to connect to device: ");
}

TEST_F(ProxyRegistryTest, StartsAndStopsFromManyThreadsAtOnce) {
  MarkResources();
  std::vector<uint16_t> ports;
  // Ports probed one after another may come back twice.
  while (ports.size() < 8) {
    uint16_t port = FreeLoopbackPort();
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  std::vector<std::thread> hosts;
  for (uint16_t port : ports) {
    hosts.emplace_back([this, port] {
      for (int round = 0; round < 5; ++round) {
        if (proxies_.Start(port, 7000, "iOS.Any")) proxies_.Stop(port);
      }
    });
  }
  for (auto& host : hosts) host.join();
  EXPECT_GE(log_.CountLine("[proxy] Stop proxy: " + Text(ports[0])), 1);
  EXPECT_TRUE(ResourcesBackToMark());
  for (uint16_t port : ports) EXPECT_TRUE(proxies_.Start(port, 7000, "iOS.Any")) << port;
}

// A host thread stopping a proxy while another runs Shutdown: each record
// is stopped, joined and freed exactly once.
TEST_F(ProxyRegistryTest, StopRacingShutdownNeitherHangsNorFreesTwice) {
  MarkResources();
  for (int round = 0; round < 20; ++round) {
    uint16_t port = StartProxy(kEchoPort);
    std::thread host([this, port] { proxies_.Stop(port); });
    proxies_.StopAll();
    host.join();
  }
  EXPECT_TRUE(ResourcesBackToMark());
}

// A stop in flight on another thread: Shutdown returns only once that
// proxy's threads have been joined too, and a start on its port meanwhile is
// refused as a duplicate, not by a failing bind.
TEST_F(ProxyRegistryTest, StopAllWaitsForAStopInFlight) {
  PlatformWatch& watch = PlatformWatch::Get();
  uint16_t port = StartProxy(kEchoPort);
  const std::string instance = "Usbmuxd Proxy Instance " + Text(port);
  ASSERT_TRUE(watch.WaitUntilWaiting(instance, WaitKind::Socket));
  watch.Hold(watch.ThreadIds(instance).at(0));  // its next wait blocks
  std::thread stopper([&] { proxies_.Stop(port); });
  ASSERT_TRUE(watch.WaitUntilHeld()) << "the stop woke the instance thread";
  EXPECT_FALSE(proxies_.Start(port, kEchoPort, "iOS.Any"));
  EXPECT_EQ(
      log_.CountLine("[proxy] Startup failed: Proxy on port " + Text(port) + " already launched"),
      1);
  std::atomic<bool> returned{false};
  std::atomic<pid_t> shutdownTid{0};
  std::thread shutdown([&] {
    shutdownTid = gettid();
    proxies_.StopAll();
    returned = true;
  });
  ASSERT_TRUE(WaitForLine("[proxy] Non-closed iOS proxy on local port " + Text(port)));
  // It waits for the stop in flight, rather than returning.
  EXPECT_TRUE(watch.WaitUntilThreadWaits(shutdownTid, WaitKind::Condition));
  EXPECT_FALSE(returned) << "Shutdown returned while the proxy's thread ran";
  watch.Release();
  shutdown.join();
  stopper.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(proxies_.Start(port, kEchoPort, "iOS.Any")) << "the port is free again";
}

// A child started by the host while a proxy runs must not inherit the
// proxy's sockets: it would keep the port bound and the client connected.
TEST_F(ProxyRegistryTest, ChildProcessesInheritNoProxySocket) {
  AttachDevice("serial-1");
  uint16_t port = StartProxy(kEchoPort);
  TestClient client;
  ConnectForwarded(client, port);
  pid_t child = 0;
  char sleepPath[] = "/bin/sleep";
  char seconds[] = "30";
  char* arguments[] = {sleepPath, seconds, nullptr};
  ASSERT_EQ(posix_spawn(&child, sleepPath, nullptr, nullptr, arguments, environ), 0);
  // The spawn returns once the child runs the new program, which can be a
  // moment before the kernel has closed its close-on-exec descriptors.
  EXPECT_TRUE(WaitUntil([&] { return SocketsOf(child) == 0; })) << "the child kept a socket";

  proxies_.Stop(port);
  EXPECT_TRUE(client.WaitForEnd());
  EXPECT_TRUE(proxies_.Start(port, kEchoPort, "iOS.Any"));
  EXPECT_TRUE(WaitUntil([&] { return simulator_.OpenConnectionCount() == 0; }));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace muxbridge::testing
