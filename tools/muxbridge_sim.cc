// muxbridge-sim: serves a simulated usbmuxd daemon with simulated devices and
// device services until SIGINT or SIGTERM.
//
//   muxbridge-sim [--socket PATH] [--device SERIAL[:PRODUCTID]]...
//                 [--echo PORT]... [--sink PORT]... [--source PORT:BYTES[:SEED]]...
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "simulator/pseudo_random_stream.h"
#include "simulator/usbmuxd_simulator.h"

namespace {

using muxbridge::sim::UsbmuxdSimulator;

struct DeviceArg {
  std::string serial;
  int32_t productId = muxbridge::sim::kDefaultProductId;
};

struct SourceArg {
  uint16_t port = 0;
  uint64_t byteCount = 0;
  uint32_t seed = 1;
};

struct Options {
  std::string socketPath = muxbridge::sim::kDefaultSocketPath;
  std::vector<DeviceArg> devices;
  std::vector<uint16_t> echoPorts;
  std::vector<uint16_t> sinkPorts;
  std::vector<SourceArg> sources;
};

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: muxbridge-sim [--socket PATH] [--device SERIAL[:PRODUCTID]]...\n"
               "                     [--echo PORT]... [--sink PORT]... "
               "[--source PORT:BYTES[:SEED]]...\n"
               "Serves a simulated usbmuxd daemon (default socket %s) until SIGINT/SIGTERM.\n",
               muxbridge::sim::kDefaultSocketPath);
}

// Parses all of `text` as an unsigned decimal number no larger than `max`.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value > max) return false;
  out = value;
  return true;
}

bool ParsePort(const std::string& text, uint16_t& port) {
  uint64_t value;
  if (!ParseNumber(text, 65535, value)) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

bool ParseDevice(const std::string& text, DeviceArg& device) {
  // A product id follows the last colon when it is a number; otherwise the
  // whole text is the serial.
  device.serial = text;
  size_t colon = text.rfind(':');
  uint64_t productId;
  if (colon != std::string::npos && ParseNumber(text.substr(colon + 1), INT32_MAX, productId)) {
    device.serial = text.substr(0, colon);
    device.productId = static_cast<int32_t>(productId);
  }
  return !device.serial.empty();
}

bool ParseSource(const std::string& text, SourceArg& source) {
  size_t first = text.find(':');
  if (first == std::string::npos) return false;
  size_t second = text.find(':', first + 1);
  std::string bytes = text.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                          : second - first - 1);
  uint64_t seed = 1;
  if (second != std::string::npos && !ParseNumber(text.substr(second + 1), UINT32_MAX, seed)) {
    return false;
  }
  source.seed = static_cast<uint32_t>(seed);
  return ParsePort(text.substr(0, first), source.port) &&
         ParseNumber(bytes, UINT64_MAX, source.byteCount);
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      Usage(stdout);
      std::exit(0);
    }
    if (flag == "--version") {
      std::printf("muxbridge-sim %s\n", MUXBRIDGE_VERSION);
      std::exit(0);
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "muxbridge-sim: %s needs a value\n", flag.c_str());
      return false;
    }
    const std::string value = argv[++i];
    bool ok = true;
    if (flag == "--socket") {
      options.socketPath = value;
      ok = !value.empty();
    } else if (flag == "--device") {
      DeviceArg device;
      ok = ParseDevice(value, device);
      options.devices.push_back(device);
    } else if (flag == "--echo" || flag == "--sink") {
      uint16_t port = 0;
      ok = ParsePort(value, port);
      (flag == "--echo" ? options.echoPorts : options.sinkPorts).push_back(port);
    } else if (flag == "--source") {
      SourceArg source;
      ok = ParseSource(value, source);
      options.sources.push_back(source);
    } else {
      std::fprintf(stderr, "muxbridge-sim: unknown option %s\n", flag.c_str());
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "muxbridge-sim: bad value for %s: %s\n", flag.c_str(), value.c_str());
      return false;
    }
  }
  return true;
}

void PrintLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    Usage(stderr);
    return 2;
  }

  // Signals are taken synchronously with sigwait; block them before any
  // thread exists so every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  UsbmuxdSimulator simulator(options.socketPath);
  simulator.SetObserver([](const std::string& line) { PrintLine(line); });
  for (uint16_t port : options.echoPorts) simulator.AddEchoService(port);
  for (uint16_t port : options.sinkPorts) simulator.AddSinkService(port);
  for (const SourceArg& source : options.sources) {
    simulator.AddSourceService(source.port, source.byteCount, source.seed);
  }
  for (const DeviceArg& device : options.devices) {
    int32_t deviceId = simulator.AttachDevice(device.serial, device.productId);
    PrintLine("device " + std::to_string(deviceId) + " serial " + device.serial + " product " +
              std::to_string(device.productId));
  }
  for (const SourceArg& source : options.sources) {
    char digest[17];
    std::snprintf(digest, sizeof(digest), "%016" PRIx64,
                  muxbridge::sim::PseudoRandomDigest(source.seed, source.byteCount));
    PrintLine("source port " + std::to_string(source.port) + ": " +
              std::to_string(source.byteCount) + " bytes, seed " + std::to_string(source.seed) +
              ", FNV-1a " + digest);
  }

  if (!simulator.Start()) {
    std::fprintf(stderr, "muxbridge-sim: cannot serve on %s: %s\n", options.socketPath.c_str(),
                 std::strerror(errno));
    return 1;
  }
  PrintLine("simulator ready on " + options.socketPath);

  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  simulator.Stop();
  PrintLine("simulator stopped (signal " + std::to_string(received) + ")");
  return 0;
}
