// The shipped library as a host drives it: loaded with dlopen, exports
// resolved by name, the interface object called through its table.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "muxbridge/muxbridge.h"
#include "simulator/usbmuxd_simulator.h"
#include "testing/log_capture.h"
#include "testing/test_client.h"
#include "testing/wait.h"

namespace muxbridge {
namespace {

// Each test gets its own dlopen of the library after the simulator is up; TearDown closes it
// unless a test already did through Unload.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(simulator_.Start());
    // The baseline is taken after the simulator starts and before the library loads, so
    // ThreadsBackToBaseline measures only threads the library made.
    baselineThreads_ = testing::ThreadCount();
    Load();
  }

  void TearDown() override {
    // handle_ is null after Unload, which prevents a second dlclose.
    if (handle_ != nullptr) dlclose(handle_);
  }

  void Load() {
    // RTLD_NOW binds every symbol at load, so a missing one fails here; RTLD_LOCAL keeps the
    // library's symbols out of the global scope, so only dlsym reaches them.
    handle_ = dlopen(MUXBRIDGE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    auto initialize = reinterpret_cast<MuxbridgePlatformSupport* (*)()>(
        dlsym(handle_, "InitializePlatformSupportNativeLibrary"));
    getDeviceCount_ = reinterpret_cast<int32_t (*)()>(dlsym(handle_, "UsbmuxdGetDeviceCount"));
    startProxy_ =
        reinterpret_cast<bool (*)(int32_t, int32_t, const char*)>(dlsym(handle_, "StartIosProxy"));
    stopProxy_ = reinterpret_cast<void (*)(int32_t)>(dlsym(handle_, "StopIosProxy"));
    // All four exports must resolve before any is called; a fatal assert here returns from Load
    // and fails the test in SetUp.
    ASSERT_TRUE(initialize && getDeviceCount_ && startProxy_ && stopProxy_);
    // The support object holds the table whose Start and Shutdown each take the object itself as
    // their first argument.
    support_ = initialize();
  }

  void Unload() {
    dlclose(handle_);
    handle_ = nullptr;
  }

  void Start() { support_->table->Start(support_); }
  void Shutdown() { support_->table->Shutdown(support_); }

  // The device and its echo service on port 7777 are in place before Start, and the wait for a
  // count of 1 means discovery has reported the device before any proxy starts.
  void StartWithDevice() {
    simulator_.AttachDevice("SERIAL-A");
    simulator_.policy().AddService(7777, sim::ServiceConfig::Echo());
    Start();
    ASSERT_TRUE(testing::WaitUntil([&] { return getDeviceCount_() == 1; }));
  }

  bool ThreadsBackToBaseline() {
    return testing::WaitUntil([&] { return testing::ThreadCount() == baselineThreads_; });
  }

  // Index of the first log line equal to `line`, or -1.
  int LineIndex(const std::string& line) {
    // Copies the captured lines on each call; -1 for a missing line makes the ordering checks
    // fail.
    auto lines = log_.Lines();
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
  }

  // Declared first, so capturing begins before the simulator or library exists and covers
  // everything they log.
  testing::LogCapture log_;
  sim::UsbmuxdSimulator simulator_;
  int baselineThreads_ = 0;
  void* handle_ = nullptr;
  MuxbridgePlatformSupport* support_ = nullptr;
  int32_t (*getDeviceCount_)() = nullptr;
  bool (*startProxy_)(int32_t, int32_t, const char*) = nullptr;
  void (*stopProxy_)(int32_t) = nullptr;
};

TEST_F(LibraryTest, StartReturnsBeforeTheListenerLogs) {
  Start();
  ASSERT_TRUE(log_.WaitForLine("[usbmuxd] Send listen message"));
  // Index 0 and 1 show Start logs its line before the listener thread logs that it started;
  // waiting for the later line ensures both are present.
  EXPECT_EQ(LineIndex("[usbmuxd] Start listen thread"), 0);
  EXPECT_EQ(LineIndex("[usbmuxd] Listen thread started"), 1);
  Shutdown();
}

TEST_F(LibraryTest, ShutdownStopsProxiesInStartOrderThenListener) {
  StartWithDevice();
  int32_t first = testing::FreeLoopbackPort();
  int32_t second = testing::FreeLoopbackPort();
  ASSERT_TRUE(startProxy_(first, 7777, "iOS.Any"));
  ASSERT_TRUE(startProxy_(second, 7777, "SERIAL-A"));
  Shutdown();

  // Shutdown logs one non-closed line per running proxy, in the order they started, before
  // stopping the listener.
  int firstLine = LineIndex("[proxy] Non-closed iOS proxy on local port " + std::to_string(first));
  int secondLine =
      LineIndex("[proxy] Non-closed iOS proxy on local port " + std::to_string(second));
  int stopLine = LineIndex("[usbmuxd] Stop listen thread");
  ASSERT_GE(firstLine, 0);
  EXPECT_LT(firstLine, secondLine);
  EXPECT_LT(secondLine, stopLine);
  // The device table survives Shutdown, as the message on this check states.
  EXPECT_EQ(getDeviceCount_(), 1) << "the device table survives Shutdown";
  EXPECT_TRUE(ThreadsBackToBaseline());
  testing::TestClient client;
  // Refused connection shows Shutdown closed the proxy's listening socket.
  EXPECT_FALSE(client.Connect(static_cast<uint16_t>(first))) << "listening socket closed";

  std::string before = log_.Text();
  stopProxy_(first);
  // Comparing whole texts proves stopping an already shut down proxy adds exactly this one line
  // and nothing else.
  EXPECT_EQ(log_.Text(), before + "[proxy] Stop proxy: " + std::to_string(first) + "\n");
}

TEST_F(LibraryTest, ShutdownWithoutProxiesLogsNoProxyLine) {
  Start();
  ASSERT_TRUE(log_.WaitForLine("[usbmuxd] Send listen message"));
  Shutdown();
  // With no proxies running, Shutdown writes no line with the proxy prefix at all.
  EXPECT_EQ(log_.Text().find("[proxy]"), std::string::npos);
}

TEST_F(LibraryTest, UnloadWithoutShutdownStopsEveryThread) {
  StartWithDevice();
  int32_t port = testing::FreeLoopbackPort();
  ASSERT_TRUE(startProxy_(port, 7777, "iOS.Any"));
  testing::TestClient client;
  ASSERT_TRUE(client.Connect(static_cast<uint16_t>(port)));
  ASSERT_TRUE(client.RoundTrip("ping")) << "forwarding runs";

  // The library is closed with discovery and a forwarding proxy running and no Shutdown; the
  // checks below require every library thread gone and the client connection ended.
  Unload();
  EXPECT_TRUE(ThreadsBackToBaseline());
  EXPECT_TRUE(client.WaitForEnd()) << "client connection ended";
}

TEST_F(LibraryTest, CallsOutOfOrderAreHarmless) {
  Shutdown();  // without Start
  Start();
  Start();  // second start while running
  ASSERT_TRUE(log_.WaitForLine("[usbmuxd] Send listen message"));
  Shutdown();
  Shutdown();  // second shutdown
  // The extra Shutdown and Start calls start no second listener: only one started line appears.
  EXPECT_EQ(log_.CountLine("[usbmuxd] Listen thread started"), 1);
  EXPECT_TRUE(ThreadsBackToBaseline());

  // No device was attached before, so a count of 1 after the new Start is SERIAL-B found by fresh
  // discovery.
  simulator_.AttachDevice("SERIAL-B");
  Start();  // after Shutdown: discovery starts afresh
  ASSERT_TRUE(testing::WaitUntil([&] { return getDeviceCount_() == 1; }));
  Shutdown();
  // Two exiting lines, one for each real start.
  EXPECT_EQ(log_.CountLine("[usbmuxd] Listen thread exiting"), 2);
  EXPECT_TRUE(ThreadsBackToBaseline());
}

// A host that exits with discovery and a proxy running, without Shutdown.
TEST(LibraryExitTest, ExitWithoutShutdownNeitherCrashesNorHangs) {
  // The exit runs in a child so the parent can detect a crash, a nonzero status or a hang from
  // outside.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    void* handle = dlopen(MUXBRIDGE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    // Exit codes 3 and 4 mark a load failure and a refused proxy, told apart from a fault during
    // exit.
    if (handle == nullptr) _exit(3);
    auto initialize = reinterpret_cast<MuxbridgePlatformSupport* (*)()>(
        dlsym(handle, "InitializePlatformSupportNativeLibrary"));
    auto startProxy =
        reinterpret_cast<bool (*)(int32_t, int32_t, const char*)>(dlsym(handle, "StartIosProxy"));
    MuxbridgePlatformSupport* support = initialize();
    support->table->Start(support);
    if (!startProxy(testing::FreeLoopbackPort(), 1, "iOS.Any")) _exit(4);
    // exit, not _exit, runs the process's exit handlers and static destructors, which is the path
    // under test.
    exit(0);
  }
  int status = 0;
  // WNOHANG polls, so a hung child does not block the parent; one still running when WaitUntil
  // gives up is killed.
  bool exited = testing::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!exited) kill(child, SIGKILL);
  ASSERT_TRUE(exited) << "the process hung at exit";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A host's background thread calls in while its main thread ends the
// process: the process-wide objects go while that thread may hold their
// locks, or find them gone. Reading the table, starting and stopping
// discovery and starting and stopping proxies must neither abort nor touch
// freed memory.
TEST(LibraryExitTest, ExitWhileAnotherThreadCallsIn) {
  const std::vector<std::string> calls = {"count", "listener", "proxy"};
  for (const std::string& call : calls) {
    // Each kind of call is tried 15 times because where the host thread is when exit begins varies
    // from run to run.
    for (int round = 0; round < 15; ++round) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        void* handle = dlopen(MUXBRIDGE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) _exit(3);
        auto count = reinterpret_cast<int32_t (*)()>(dlsym(handle, "UsbmuxdGetDeviceCount"));
        auto startListener =
            reinterpret_cast<void (*)()>(dlsym(handle, "StartUsbmuxdListenThread"));
        auto stopListener = reinterpret_cast<void (*)()>(dlsym(handle, "StopUsbmuxdListenThread"));
        auto startProxy = reinterpret_cast<bool (*)(int32_t, int32_t, const char*)>(
            dlsym(handle, "StartIosProxy"));
        auto stopProxy = reinterpret_cast<void (*)(int32_t)>(dlsym(handle, "StopIosProxy"));
        const int port = testing::FreeLoopbackPort();
        // The host thread calls in without end, so it is somewhere inside the library when the
        // main thread exits.
        std::thread host([&] {
          for (;;) {
            if (call == "count") {
              count();
            } else if (call == "listener") {
              startListener();
              stopListener();
            } else {
              startProxy(port, 1, "iOS.Any");
              stopProxy(port);
            }
          }
        });
        // Detached, so exit does not wait for it and the process-wide objects are torn down while
        // it still runs.
        host.detach();
        exit(0);
      }
      int status = 0;
      bool exited = testing::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
      if (!exited) kill(child, SIGKILL);
      ASSERT_TRUE(exited) << call << ": the process hung at exit";
      // The first failing round stops the test, and the message names the call and round.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << call << ", round " << round << ": " << status;
    }
  }
}

}  // namespace
}  // namespace muxbridge
