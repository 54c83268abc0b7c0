// muxbridge: a command-line host for libmuxbridge.so. It loads the library the
// way a host application does (dlopen, exports resolved by name, the
// interface object driven through its table) and offers two jobs:
//
//   muxbridge [--library PATH] devices [--wait-ms N]
//       start discovery, wait up to N ms (default 3000) for a first device,
//       print the device table, shut down.
//   muxbridge [--library PATH] forward LOCAL_PORT DEVICE_PORT [SELECTOR] [--seconds N]
//       forward 127.0.0.1:LOCAL_PORT to DEVICE_PORT on the device named by
//       SELECTOR (a serial, default "iOS.Any") until SIGINT/SIGTERM, or N seconds.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "muxbridge/muxbridge.h"

#ifndef MUXBRIDGE_DEFAULT_LIBRARY
#define MUXBRIDGE_DEFAULT_LIBRARY "libmuxbridge.so"
#endif

namespace {

constexpr long kDeviceWaitMilliseconds = 3000;

struct Library {
  void* handle = nullptr;
  MuxbridgePlatformSupport* (*initialize)() = nullptr;
  int32_t (*getDeviceCount)() = nullptr;
  int32_t (*getDevice)(int32_t, UsbmuxdDeviceInfo*) = nullptr;
  bool (*startProxy)(int32_t, int32_t, const char*) = nullptr;
  void (*stopProxy)(int32_t) = nullptr;

  template <typename Function>
  bool Resolve(Function& function, const char* name) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (function == nullptr) std::fprintf(stderr, "muxbridge: missing export %s\n", name);
    return function != nullptr;
  }

  bool Load(const char* path) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "muxbridge: cannot load %s: %s\n", path, dlerror());
      return false;
    }
    if (Resolve(initialize, "InitializePlatformSupportNativeLibrary") &&
        Resolve(getDeviceCount, "UsbmuxdGetDeviceCount") && Resolve(getDevice, "UsbmuxdGetDevice") &&
        Resolve(startProxy, "StartIosProxy") && Resolve(stopProxy, "StopIosProxy")) {
      return true;
    }
    Unload();
    return false;
  }

  void Unload() {
    if (handle != nullptr) dlclose(handle);
    handle = nullptr;
  }

  // True when `selector` ("iOS.Any" or a serial) names an attached device.
  bool HasDevice(const char* selector) {
    int32_t count = getDeviceCount();
    if (std::strcmp(selector, "iOS.Any") == 0) return count > 0;
    for (int32_t i = 0; i < count; ++i) {
      UsbmuxdDeviceInfo info;
      if (getDevice(i, &info) == 1 && std::strncmp(info.serial, selector, sizeof info.serial) == 0 &&
          std::strlen(selector) <= sizeof info.serial) {
        return true;
      }
    }
    return false;
  }

  // Polls the device table until `selector` names an attached device or
  // `waitMs` pass; discovery runs on the library's own thread meanwhile.
  bool WaitForDevice(const char* selector, long waitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!HasDevice(selector)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

int Usage() {
  std::fprintf(stderr,
               "usage: muxbridge [--library PATH] devices [--wait-ms N]\n"
               "       muxbridge [--library PATH] forward LOCAL_PORT DEVICE_PORT [SELECTOR] [--seconds N]\n");
  return 2;
}

bool ParseInt(const char* text, long minimum, long maximum, long& out) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < minimum || value > maximum) return false;
  out = value;
  return true;
}

void PrintDevices(Library& library) {
  int32_t count = library.getDeviceCount();
  std::printf("%d device(s)\n", count);
  for (int32_t i = 0; i < count; ++i) {
    UsbmuxdDeviceInfo info;
    if (library.getDevice(i, &info) == 0) continue;
    char serial[sizeof info.serial + 1] = {};
    std::memcpy(serial, info.serial, sizeof info.serial);
    std::printf("  %d: serial %s, product id %d\n", i, serial, info.productId);
  }
  std::fflush(stdout);
}

int RunDevices(Library& library, long waitMs) {
  MuxbridgePlatformSupport* support = library.initialize();
  support->table->Start(support);
  library.WaitForDevice("iOS.Any", waitMs);
  PrintDevices(library);
  support->table->Shutdown(support);
  return 0;
}

int RunForward(Library& library, long localPort, long devicePort, const char* selector, long seconds) {
  // Block the stop signals in every thread (the library's inherit the mask)
  // and collect them here.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  MuxbridgePlatformSupport* support = library.initialize();
  support->table->Start(support);
  // The proxy chooses the device per client; give discovery a moment so the
  // first client does not arrive before the device is known.
  if (!library.WaitForDevice(selector, kDeviceWaitMilliseconds)) {
    std::printf("no device %s yet; forwarding starts anyway\n", selector);
  }
  if (!library.startProxy(static_cast<int32_t>(localPort), static_cast<int32_t>(devicePort), selector)) {
    support->table->Shutdown(support);
    return 1;
  }
  std::printf("forwarding 127.0.0.1:%ld to device port %ld of %s\n", localPort, devicePort, selector);
  std::fflush(stdout);
  if (seconds > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                       static_cast<long>(left.count() % 1000000000)};
      if (sigtimedwait(&stopSignals, nullptr, &timeout) >= 0 || errno != EINTR) break;
    }
  } else {
    int signal = 0;
    sigwait(&stopSignals, &signal);
  }
  PrintDevices(library);
  library.stopProxy(static_cast<int32_t>(localPort));
  support->table->Shutdown(support);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> args(argv + 1, argv + argc);
  const char* libraryPath = MUXBRIDGE_DEFAULT_LIBRARY;
  if (args.size() >= 2 && std::strcmp(args[0], "--library") == 0) {
    libraryPath = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();

  Library library;
  std::string command = args[0];
  if (command == "devices") {
    long waitMs = 3000;
    if (args.size() == 3 && std::strcmp(args[1], "--wait-ms") == 0) {
      if (!ParseInt(args[2], 0, 3600000, waitMs)) return Usage();
    } else if (args.size() != 1) {
      return Usage();
    }
    if (!library.Load(libraryPath)) return 1;
    int status = RunDevices(library, waitMs);
    library.Unload();
    return status;
  }
  if (command == "forward") {
    long seconds = 0;
    if (args.size() >= 2 && std::strcmp(args[args.size() - 2], "--seconds") == 0) {
      if (!ParseInt(args.back(), 1, 86400, seconds)) return Usage();
      args.resize(args.size() - 2);
    }
    for (const char* arg : args) {
      if (std::strncmp(arg, "--", 2) == 0) return Usage();  // a stray option
    }
    long localPort = 0;
    long devicePort = 0;
    if (args.size() < 3 || args.size() > 4 || !ParseInt(args[1], 1, 65535, localPort) ||
        !ParseInt(args[2], 1, 65535, devicePort)) {
      return Usage();
    }
    const char* selector = args.size() == 4 ? args[3] : "iOS.Any";
    if (!library.Load(libraryPath)) return 1;
    int status = RunForward(library, localPort, devicePort, selector, seconds);
    library.Unload();
    return status;
  }
  return Usage();
}
