#include "cli/commands.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "cli/bridge.h"
#include "cli/daemon_messages.h"
#include "cli/daemon_query.h"
#include "cli/device_format.h"
#include "cli/serve/serve_command.h"
#include "platform/socket.h"

namespace muxbridge::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds for poll until `deadline` (-1: none), rounded up so that a
// wait never ends just before it.
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

bool WriteRows(const CommandContext& context, const std::vector<DeviceRow>& rows) {
  if (context.options.json) return context.results.WriteLine(DevicesJson(rows));
  for (const std::string& line : DeviceLines(rows)) {
    if (!context.results.WriteLine(line)) return false;
  }
  return true;
}

// The daemon's list once it holds a device: the listener's table tells when
// to ask again. At the deadline, the daemon's list as it is then.
DeviceList WaitForDevices(const CommandContext& context) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(context.options.waitMilliseconds);
  Bridge bridge(context.daemon, nullptr);
  bridge.StartListener();
  ChangeSignal& changes = bridge.devices().changes();
  for (;;) {
    changes.ClearFd();
    if (bridge.devices().Count() > 0) {
      DeviceList list = AskForDevices(context.daemon, context.stop);
      if (!list.ok || !list.table.empty()) return list;
    }
    const Woken woken = WaitFor(context.stop, changes.fd(), -1, deadline);
    if (woken == Woken::Stop) return DeviceList{};
    if (woken == Woken::Deadline) return AskForDevices(context.daemon, context.stop);
  }
}

int Devices(const CommandContext& context) {
  DeviceList list = AskForDevices(context.daemon, context.stop);
  if (list.ok && list.table.empty() && context.options.waitMilliseconds > 0) {
    list = WaitForDevices(context);
  }
  if (!list.ok) {
    if (!list.reason.empty()) WriteMessage(list.reason);
    return 1;
  }
  return WriteRows(context, Rows(list.table)) ? 0 : 1;
}

// Connections are told apart by serial and connection type.
bool SameConnection(const DeviceRow& a, const DeviceRow& b) {
  return a.serial == b.serial && a.link.type == b.link.type;
}

// Writes an `event` line for each row of `rows` that `others` lacks.
bool WriteEvents(const CommandContext& context, const std::string& time, const char* event,
                 const std::vector<DeviceRow>& rows, const std::vector<DeviceRow>& others) {
  for (const DeviceRow& row : rows) {
    const bool kept = std::any_of(others.begin(), others.end(), [&](const DeviceRow& other) {
      return SameConnection(row, other);
    });
    if (!kept && !context.results.WriteLine(DeviceEvent(time, event, row, context.options.json))) {
      return false;
    }
  }
  return true;
}

int Watch(const CommandContext& context) {
  DaemonMessages messages(context.daemon);
  if (!LookAtDaemon(context.daemon, context.stop, messages, "waiting for it")) return 1;
  Bridge bridge(context.daemon, messages.Callback());
  bridge.StartListener();
  ChangeSignal& changes = bridge.devices().changes();
  std::vector<DeviceRow> shown;
  for (;;) {
    changes.ClearFd();
    std::vector<DeviceRow> current = Rows(bridge.devices().Snapshot());
    const std::string time = TimeText(std::chrono::system_clock::now());
    if (!WriteEvents(context, time, "detached", shown, current) ||
        !WriteEvents(context, time, "attached", current, shown)) {
      return 1;
    }
    shown = std::move(current);
    const Woken woken = WaitFor(context.stop, changes.fd(), context.results.fd(), std::nullopt);
    if (woken == Woken::Stop) return 0;
    if (woken == Woken::OutputGone) return 1;
  }
}

}  // namespace

Woken WaitFor(const StopFlag& stop, std::optional<int> changeFd, int outputFd,
              std::optional<Clock::time_point> deadline) {
  // An output descriptor is watched for no event: poll reports its error
  // or hang-up all the same.
  pollfd entries[3] = {
      {stop.wakeFd(), POLLIN, 0}, {changeFd.value_or(-1), POLLIN, 0}, {outputFd, 0, 0}};
  const bool rounds = stop.wakeFd() < 0 || changeFd == -1;
  for (;;) {
    int timeout = PollTimeout(deadline);
    if (rounds && (timeout < 0 || timeout > kSocketWaitRoundMilliseconds)) {
      timeout = kSocketWaitRoundMilliseconds;
    }
    const int ready = poll(entries, 3, timeout);
    if (stop.IsSet() || (ready < 0 && errno != EINTR)) return Woken::Stop;
    if (ready > 0 && entries[2].revents != 0) return Woken::OutputGone;
    if (ready > 0 && entries[1].revents != 0) return Woken::Change;
    if (deadline && Clock::now() >= *deadline) return Woken::Deadline;
    if (changeFd == -1) return Woken::Change;
  }
}

int RunCommand(const CommandContext& context) {
  const bool needsOutput =
      context.options.command != Command::Forward && context.options.command != Command::Serve;
  if (needsOutput && context.results.fd() < 0) {
    WriteMessage("standard output is closed: there is nowhere to write the results");
    return 1;
  }
  switch (context.options.command) {
    case Command::Devices:
      return Devices(context);
    case Command::Watch:
      return Watch(context);
    case Command::Forward:
      return RunForward(context);
    case Command::Serve:
      return serve::RunServe(context);
    case Command::Ctl:
      return serve::RunCtl(context);
    case Command::None:
      break;
  }
  return 1;
}

}  // namespace muxbridge::cli
