#include "cli/commands.h"

#include <algorithm>
#include <vector>

#include "cli/bridge.h"
#include "cli/daemon_messages.h"
#include "cli/daemon_query.h"
#include "cli/device_format.h"
#include "cli/device_identities.h"
#include "cli/serve/serve_command.h"
#include "cli/wait_for.h"

namespace muxbridge::cli {
namespace {

using Clock = std::chrono::steady_clock;

// The list as asked: a table, JSON, or the UDIDs alone (where none is told
// on standard error, as scripts of other tools expect).
bool WriteDevices(const CommandContext& context, const DeviceTable& table) {
  std::vector<std::string> lines;
  const Identities identities =
      context.options.details ? ReadIdentities(context.daemon, table, context.stop) : Identities{};
  if (context.options.list) {
    if (table.empty()) WriteMessage("no devices attached");
    lines = UdidLines(table);
  } else if (context.options.json) {
    lines = {DevicesJson(Rows(table, identities))};
  } else {
    lines = DeviceLines(Rows(table, identities), context.options.details);
  }
  for (const std::string& line : lines) {
    if (!context.output.WriteResult(line)) return false;
  }
  return context.output.FlushResults();
}

// The daemon's list once it holds a device: the listener's table tells when
// to ask again, and the listener waits for a daemon that is not running
// yet. At the deadline, the daemon's list as it is then.
DeviceList WaitForDevices(const CommandContext& context, DaemonMessages& messages) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(context.options.waitMilliseconds);
  Bridge bridge(context.daemon, messages.Callback());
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
  // On Debian the daemon is started with the first device plugged in: a
  // wait for a device is also one for the daemon.
  const bool daemonMayCome = list.unreachable && !list.unreachable->lasting;
  if (context.options.waitMilliseconds > 0 && (list.ok ? list.table.empty() : daemonMayCome) &&
      !context.stop.IsSet()) {
    DaemonMessages messages(context.daemon);
    if (!list.ok) messages.Missing(list.unreachable->reason, "waiting for it");
    list = WaitForDevices(context, messages);
  }
  if (!list.ok) {
    if (!list.reason.empty()) WriteMessage(list.reason);
    return 1;
  }
  return WriteDevices(context, list.table) ? 0 : 1;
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
    if (!kept && !context.output.WriteResult(DeviceEvent(time, event, row, context.options.json))) {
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
      return context.stop.IsSet() ? 0 : 1;
    }
    shown = std::move(current);
    const Woken woken =
        WaitFor(context.stop, changes.fd(), context.output.resultsFd(), std::nullopt);
    if (woken == Woken::Stop) return 0;
    if (woken == Woken::OutputGone) return 1;
  }
}

}  // namespace

int RunCommand(const CommandContext& context) {
  const bool needsOutput = context.options.command != Command::Forward &&
                           context.options.command != Command::Share &&
                           context.options.command != Command::Serve;
  if (needsOutput && context.output.resultsFd() < 0) {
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
    case Command::Share:
      return RunShare(context);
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
