#include "cli/commands.h"

#include <algorithm>
#include <chrono>

#include "cli/device_format.h"
#include "cli/diagnosis.h"
#include "muxbridge/usbmuxd.h"

namespace muxbridge::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How often the device table is read while waiting or watching.
constexpr std::chrono::milliseconds kPollInterval{20};
// The daemon reports every attached device right after the listener's
// request, in one burst: once a device is in, a table that stays unchanged
// this long holds the whole report.
constexpr std::chrono::milliseconds kSettleTime{200};

std::string PortText(const PortPair& pair) {
  return std::to_string(pair.localPort) + ":" + std::to_string(pair.devicePort);
}

// Whether `devices` holds the device with serial number `serial`; the
// table's serials are cut to the record's bytes.
bool Holds(const std::vector<Device>& devices, const std::string& serial) {
  const std::string cut = serial.substr(0, sizeof(UsbmuxdDeviceInfo::serial));
  return std::any_of(devices.begin(), devices.end(),
                     [&](const Device& device) { return device.serial == cut; });
}

enum class DaemonState { Reachable, Awaited, Unreachable };

// Looks at the daemon before the library starts and says on standard error
// what keeps it out of reach. A command that can wait for the daemon gives
// `waiting`, the end of its message; it waits out any problem but a lasting
// one. Without `waiting` every problem ends the command.
DaemonState LookAtDaemon(const char* waiting) {
  DaemonProblem problem = FindDaemonProblem(MUXBRIDGE_USBMUXD_SOCKET_PATH);
  if (problem.reason.empty()) return DaemonState::Reachable;
  if (waiting == nullptr || problem.lasting) {
    WriteMessage("cannot reach usbmuxd: " + problem.reason);
    return DaemonState::Unreachable;
  }
  WriteMessage("usbmuxd cannot be reached yet: " + problem.reason + "; " + waiting);
  return DaemonState::Awaited;
}

}  // namespace

Commands::Commands(const Options& options, MuxbridgeLibrary& library, ResultStream& results,
                   StopSignals& signals)
    : options_(options), library_(library), results_(results), signals_(signals) {}

int Commands::Run() {
  switch (options_.command) {
    case Command::Devices:
      return Devices();
    case Command::Watch:
      return Watch();
    case Command::Forward:
      return Forward();
    case Command::None:
      break;
  }
  return 1;
}

int Commands::Devices() {
  if (LookAtDaemon(nullptr) != DaemonState::Reachable) return 1;
  library_.Start();
  std::vector<Device> devices;
  bool complete = WaitForReport(devices);
  library_.Shutdown();
  if (!complete) return 1;
  if (options_.json) return results_.WriteLine(DevicesJson(devices)) ? 0 : 1;
  for (const std::string& line : DeviceTable(devices)) {
    if (!results_.WriteLine(line)) return 1;
  }
  return 0;
}

bool Commands::WaitForReport(std::vector<Device>& devices) {
  const auto start = Clock::now();
  const auto longest = std::chrono::milliseconds(options_.waitMilliseconds);
  auto changed = start;
  devices = library_.Devices();
  for (;;) {
    auto now = Clock::now();
    if ((!devices.empty() && now - changed >= kSettleTime) || now - start >= longest) return true;
    if (signals_.Wait(kPollInterval)) return false;
    std::vector<Device> current = library_.Devices();
    if (current != devices) {
      devices = std::move(current);
      changed = Clock::now();
    }
  }
}

int Commands::Watch() {
  if (LookAtDaemon("waiting for it") == DaemonState::Unreachable) return 1;
  library_.Start();
  std::vector<Device> shown;
  bool written = true;
  do {
    std::vector<Device> current = library_.Devices();
    written = WriteEvents("detached", shown, current) && WriteEvents("attached", current, shown);
    shown = std::move(current);
  } while (written && !signals_.Wait(kPollInterval));
  library_.Shutdown();
  return written ? 0 : 1;
}

bool Commands::WriteEvents(const char* event, const std::vector<Device>& devices,
                           const std::vector<Device>& others) {
  for (const Device& device : devices) {
    if (std::find(others.begin(), others.end(), device) == others.end() &&
        !results_.WriteLine(DeviceEvent(event, device, options_.json))) {
      return false;
    }
  }
  return true;
}

int Commands::Forward() {
  const DaemonState daemon =
      LookAtDaemon("forwarding anyway, connections fail until it runs");
  if (daemon == DaemonState::Unreachable) return 1;
  library_.Start();
  std::vector<PortPair> started = StartProxies();
  // Every proxy listens already. The lines announce that clients are served:
  // a client that comes before the listener's report finds no device and is
  // closed, so they wait for the report, as `devices` does.
  std::vector<Device> devices;
  if (!started.empty() && (daemon == DaemonState::Awaited || WaitForReport(devices))) {
    const std::string target = options_.device == kAnyDevice ? "the first device"
                                                             : "device " + options_.device;
    for (const PortPair& pair : started) {
      results_.WriteLine("forwarding 127.0.0.1:" + std::to_string(pair.localPort) + " to port " +
                         std::to_string(pair.devicePort) + " of " + target);
    }
    if (daemon == DaemonState::Reachable && options_.device != kAnyDevice &&
        !Holds(devices, options_.device)) {
      WriteMessage("device " + options_.device +
                   " is not attached; clients are refused until it is");
    }
    signals_.Wait();
  }
  library_.Shutdown();
  return started.empty() ? 1 : 0;
}

std::vector<PortPair> Commands::StartProxies() {
  std::vector<PortPair> started;
  for (const PortPair& pair : options_.pairs) {
    if (library_.StartProxy(pair.localPort, pair.devicePort, options_.device)) {
      started.push_back(pair);
      continue;
    }
    std::string reason = ListenProblem(pair.localPort);
    if (reason.empty()) reason = "the library could not start it (--verbose shows its log)";
    WriteMessage("cannot forward " + PortText(pair) + ": port " +
                 std::to_string(pair.localPort) + ": " + reason);
  }
  return started;
}

}  // namespace muxbridge::cli
