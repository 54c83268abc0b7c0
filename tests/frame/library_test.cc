// The shipped library as a host drives it: loaded with dlopen, exports
// resolved by name, the interface object called through its table.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "muxbridge/muxbridge.h"
#include "simulator/usbmuxd_simulator.h"
#include "support/log_capture.h"
#include "support/test_client.h"
#include "support/wait.h"

namespace muxbridge {
namespace {

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(simulator.Start());
    baselineThreads = testing::ThreadCount();
    Load();
  }

  void TearDown() override {
    if (handle != nullptr) dlclose(handle);
  }

  void Load() {
    handle = dlopen(MUXBRIDGE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto initialize = reinterpret_cast<MuxbridgePlatformSupport* (*)()>(
        dlsym(handle, "InitializePlatformSupportNativeLibrary"));
    getDeviceCount = reinterpret_cast<int32_t (*)()>(dlsym(handle, "UsbmuxdGetDeviceCount"));
    startProxy = reinterpret_cast<bool (*)(int32_t, int32_t, const char*)>(dlsym(handle, "StartIosProxy"));
    stopProxy = reinterpret_cast<void (*)(int32_t)>(dlsym(handle, "StopIosProxy"));
    ASSERT_TRUE(initialize && getDeviceCount && startProxy && stopProxy);
    support = initialize();
  }

  void Unload() {
    dlclose(handle);
    handle = nullptr;
  }

  void Start() { support->table->Start(support); }
  void Shutdown() { support->table->Shutdown(support); }

  void StartWithDevice() {
    simulator.AttachDevice("SERIAL-A");
    simulator.policy().AddService(7777, sim::ServiceConfig::Echo());
    Start();
    ASSERT_TRUE(testing::WaitUntil([&] { return getDeviceCount() == 1; }));
  }

  bool ThreadsBackToBaseline() {
    return testing::WaitUntil([&] { return testing::ThreadCount() == baselineThreads; });
  }

  // Index of the first log line equal to `line`, or -1.
  int LineIndex(const std::string& line) {
    auto lines = log.Lines();
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
  }

  testing::LogCapture log;
  sim::UsbmuxdSimulator simulator;
  int baselineThreads = 0;
  void* handle = nullptr;
  MuxbridgePlatformSupport* support = nullptr;
  int32_t (*getDeviceCount)() = nullptr;
  bool (*startProxy)(int32_t, int32_t, const char*) = nullptr;
  void (*stopProxy)(int32_t) = nullptr;
};

TEST_F(LibraryTest, StartReturnsBeforeTheListenerLogs) {
  Start();
  ASSERT_TRUE(log.WaitForLine("[usbmuxd] Send listen message"));
  EXPECT_EQ(LineIndex("[usbmuxd] Start listen thread"), 0);
  EXPECT_EQ(LineIndex("[usbmuxd] Listen thread started"), 1);
  Shutdown();
}

TEST_F(LibraryTest, ShutdownStopsProxiesInStartOrderThenListener) {
  StartWithDevice();
  int32_t first = testing::FreeLoopbackPort();
  int32_t second = testing::FreeLoopbackPort();
  ASSERT_TRUE(startProxy(first, 7777, "iOS.Any"));
  ASSERT_TRUE(startProxy(second, 7777, "SERIAL-A"));
  Shutdown();

  int firstLine = LineIndex("[proxy] Non-closed iOS proxy on local port " + std::to_string(first));
  int secondLine = LineIndex("[proxy] Non-closed iOS proxy on local port " + std::to_string(second));
  int stopLine = LineIndex("[usbmuxd] Stop listen thread");
  ASSERT_GE(firstLine, 0);
  EXPECT_LT(firstLine, secondLine);
  EXPECT_LT(secondLine, stopLine);
  EXPECT_EQ(getDeviceCount(), 1) << "the device table survives Shutdown";
  EXPECT_TRUE(ThreadsBackToBaseline());
  testing::TestClient client;
  EXPECT_FALSE(client.Connect(static_cast<uint16_t>(first))) << "listening socket closed";

  std::string before = log.Text();
  stopProxy(first);
  EXPECT_EQ(log.Text(), before + "[proxy] Stop proxy: " + std::to_string(first) + "\n");
}

TEST_F(LibraryTest, ShutdownWithoutProxiesLogsNoProxyLine) {
  Start();
  ASSERT_TRUE(log.WaitForLine("[usbmuxd] Send listen message"));
  Shutdown();
  EXPECT_EQ(log.Text().find("[proxy]"), std::string::npos);
}

TEST_F(LibraryTest, UnloadWithoutShutdownStopsEveryThread) {
  StartWithDevice();
  int32_t port = testing::FreeLoopbackPort();
  ASSERT_TRUE(startProxy(port, 7777, "iOS.Any"));
  testing::TestClient client;
  ASSERT_TRUE(client.Connect(static_cast<uint16_t>(port)));
  ASSERT_TRUE(client.RoundTrip("ping")) << "forwarding runs";

  Unload();
  EXPECT_TRUE(ThreadsBackToBaseline());
  EXPECT_TRUE(client.WaitForEnd()) << "client connection ended";
}

TEST_F(LibraryTest, CallsOutOfOrderAreHarmless) {
  Shutdown();  // without Start
  Start();
  Start();  // second start while running
  ASSERT_TRUE(log.WaitForLine("[usbmuxd] Send listen message"));
  Shutdown();
  Shutdown();  // second shutdown
  EXPECT_EQ(log.CountLine("[usbmuxd] Listen thread started"), 1);
  EXPECT_TRUE(ThreadsBackToBaseline());

  simulator.AttachDevice("SERIAL-B");
  Start();  // after Shutdown: discovery starts afresh
  ASSERT_TRUE(testing::WaitUntil([&] { return getDeviceCount() == 1; }));
  Shutdown();
  EXPECT_EQ(log.CountLine("[usbmuxd] Listen thread exiting"), 2);
  EXPECT_TRUE(ThreadsBackToBaseline());
}

// A host that exits with discovery and a proxy running, without Shutdown.
TEST(LibraryExitTest, ExitWithoutShutdownNeitherCrashesNorHangs) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    void* handle = dlopen(MUXBRIDGE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) _exit(3);
    auto initialize = reinterpret_cast<MuxbridgePlatformSupport* (*)()>(
        dlsym(handle, "InitializePlatformSupportNativeLibrary"));
    auto startProxy = reinterpret_cast<bool (*)(int32_t, int32_t, const char*)>(dlsym(handle, "StartIosProxy"));
    MuxbridgePlatformSupport* support = initialize();
    support->table->Start(support);
    if (!startProxy(testing::FreeLoopbackPort(), 1, "iOS.Any")) _exit(4);
    exit(0);
  }
  int status = 0;
  bool exited = testing::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!exited) kill(child, SIGKILL);
  ASSERT_TRUE(exited) << "the process hung at exit";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace muxbridge
