/*
 * Times the library's stop calls in a child process that loads the library with dlopen and calls
 * its exports. MeasureStopTimes starts this program again with --stop-times and reads back the
 * file it writes. In that process, RunStopTimes resolves the exports and runs TimeEachStop
 * `repeats` times, then writes the median of each metric. Each round stops, in order, an idle
 * proxy, a proxy carrying a connection, the listener, and finally everything through Shutdown.
 * Every stop is preceded by a fresh start, because the one before removed what it needs.
 */
#include "stop_times.h"

#include <dlfcn.h>
#include <muxbridge/muxbridge.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "bench_client.h"
#include "log_folder.h"
#include "testing/child_process.h"
#include "testing/wait.h"

namespace muxbridge::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Every round reuses this loopback port, so each proxy must be stopped before the next is started
// on it.
constexpr int32_t kLocalPort = 31000;
constexpr int32_t kDevicePort = 7000;  // the simulated device's echo service

// The exports the stops need, found by name.
struct Exports {
  MuxbridgePlatformSupport* (*initialize)();
  void (*startListener)();
  void (*stopListener)();
  int32_t (*deviceCount)();
  bool (*startProxy)(int32_t, int32_t, const char*);
  void (*stopProxy)(int32_t);

  // True only when all six exports are found; a missing symbol leaves its pointer null.
  bool Resolve(void* handle) {
    initialize = reinterpret_cast<decltype(initialize)>(
        dlsym(handle, "InitializePlatformSupportNativeLibrary"));
    startListener =
        reinterpret_cast<decltype(startListener)>(dlsym(handle, "StartUsbmuxdListenThread"));
    stopListener =
        reinterpret_cast<decltype(stopListener)>(dlsym(handle, "StopUsbmuxdListenThread"));
    deviceCount = reinterpret_cast<decltype(deviceCount)>(dlsym(handle, "UsbmuxdGetDeviceCount"));
    startProxy = reinterpret_cast<decltype(startProxy)>(dlsym(handle, "StartIosProxy"));
    stopProxy = reinterpret_cast<decltype(stopProxy)>(dlsym(handle, "StopIosProxy"));
    return initialize && startListener && stopListener && deviceCount && startProxy && stopProxy;
  }
};

// Uses the steady clock, so a wall-clock change cannot skew a sample; 1.5 ms comes back as 1500.0.
double MicrosecondsOf(const std::function<void()>& call) {
  const auto start = Clock::now();
  call();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The listener has its device: it now waits for the daemon's next event.
bool WaitForDevice(const Exports& exports) {
  return testing::WaitUntil([&] { return exports.deviceCount() > 0; });
}

// Whether a thread of a proxied connection is left: "Usbmuxd Proxy
// Forward ...", as the system keeps it (15 bytes).
bool Forwarding() {
  for (const std::filesystem::directory_entry& task :
       std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // rfind from position 0 tests for a prefix, which is all the 15-byte thread name keeps.
    if (name.rfind("Usbmuxd Proxy F", 0) == 0) return true;
  }
  return false;
}

// A proxy whose first client came and went; it waits for the next.
bool StartEchoingProxy(const Exports& exports) {
  // Waiting until no forwarding thread is left keeps the echo client's connection out of the next
  // idle-stop sample.
  return exports.startProxy(kLocalPort, kDevicePort, MUXBRIDGE_ANY_DEVICE) &&
         WaitForEcho(Endpoint{kLocalPort, ""}) && testing::WaitUntil([] { return !Forwarding(); });
}

// One of each stop; false when the library did not get ready for it.
bool TimeEachStop(const Exports& exports, std::map<std::string, std::vector<double>>& times) {
  exports.startListener();
  if (!WaitForDevice(exports) || !StartEchoingProxy(exports)) return false;
  times["stop_proxy_us"].push_back(MicrosecondsOf([&] { exports.stopProxy(kLocalPort); }));
  if (!StartEchoingProxy(exports)) return false;
  // The client stays open across the timed stop, so the proxy has a live forward to end.
  UniqueFd client = Connect(Endpoint{kLocalPort, ""});
  char byte = 'c';
  if (!SendAllBytes(client.get(), &byte, 1) || !ReceiveExactly(client.get(), &byte, 1)) {
    return false;
  }
  times["stop_proxy_connection_us"].push_back(
      MicrosecondsOf([&] { exports.stopProxy(kLocalPort); }));
  times["stop_listener_us"].push_back(MicrosecondsOf(exports.stopListener));
  // Restarts discovery through the interface object, so Shutdown is timed with the listener and
  // one idle proxy running.
  MuxbridgePlatformSupport* support = exports.initialize();
  support->table->Start(support);
  if (!WaitForDevice(exports) || !StartEchoingProxy(exports)) return false;
  times["shutdown_us"].push_back(MicrosecondsOf([&] { support->table->Shutdown(support); }));
  return true;
}

}  // namespace

// One failed round returns 1 before anything is written; metrics come out in name order, each as
// the median of its samples.
int RunStopTimes(const std::string& library, int repeats, const std::string& output) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  Exports exports{};
  if (handle == nullptr || !exports.Resolve(handle)) {
    std::fprintf(stderr, "forwarding_bench: cannot use %s\n", library.c_str());
    return 1;
  }
  std::map<std::string, std::vector<double>> times;
  for (int i = 0; i < repeats; ++i) {
    if (!TimeEachStop(exports, times)) return 1;
  }
  std::ofstream out(output);
  for (const auto& [metric, samples] : times)
    out << metric << '\t' << Percentile(samples, 0.5) << '\n';
  return out ? 0 : 1;
}

std::map<std::string, double> MeasureStopTimes(const std::string& self, const std::string& library,
                                               int repeats) {
  const std::string output = "/run/bench-stop-times.tsv";
  // Removing an earlier file keeps values from a previous run from being read when the child fails
  // to write.
  std::remove(output.c_str());
  testing::ChildOptions options;
  options.pipeInput = false;
  options.outputFile = LogPath("stop-times");
  testing::ChildProcess child;
  // The child must exit with status 0 within two minutes; otherwise the map stays empty.
  const bool ran = child.Start({self, "--stop-times", library, "--repeats", std::to_string(repeats),
                                "--output", output},
                               options) &&
                   child.Wait(std::chrono::minutes(2)) == 0;
  std::map<std::string, double> medians;
  std::ifstream in(output);
  std::string metric;
  double value;
  while (ran && in >> metric >> value) medians[metric] = value;
  return medians;
}

}  // namespace muxbridge::bench
