// The share command: the daemon's protocol served on the --listen
// addresses, showing and reaching only the devices shared, until the first
// stop signal.
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/daemon_messages.h"
#include "cli/share/share_server.h"
#include "cli/wait_for.h"
#include "usbmux/device_entry.h"

namespace muxbridge::cli {
namespace {

// "every device", "device A", "devices A and B".
std::string DevicesText(const ShareOptions& options) {
  if (options.all) return "every device";
  std::string text = options.serials.size() == 1 ? "device " : "devices ";
  for (size_t i = 0; i < options.serials.size(); ++i) {
    if (i > 0) text += i + 1 == options.serials.size() ? " and " : ", ";
    text += options.serials[i];
  }
  return text;
}

std::string AddressesText(const std::vector<std::string>& addresses) {
  std::string text;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) text += i + 1 == addresses.size() ? " and " : ", ";
    text += addresses[i];
  }
  return text;
}

// Says at the start which devices named are not attached.
void CheckDevices(const ShareOptions& options, const DeviceList& list) {
  if (!list.ok) return;
  for (const std::string& serial : options.serials) {
    const bool attached = std::any_of(list.table.begin(), list.table.end(), [&](const auto& entry) {
      return SerialsMatch(serial, entry.first);
    });
    if (!attached) WriteMessage("device " + serial + " is not attached; it is shared once it is");
  }
}

}  // namespace

int RunShare(const CommandContext& context) {
  const ShareOptions& options = context.options.share;
  DaemonMessages daemonMessages(context.daemon);
  const std::optional<DeviceList> probe =
      LookAtDaemon(context.daemon, context.stop, daemonMessages,
                   "sharing anyway; clients are closed until it runs");
  if (!probe) return 1;
  CheckDevices(options, *probe);

  ShareSettings settings;
  settings.rules = ShareRules{options.serials, options.all, options.allowPairRecords};
  settings.daemon = context.daemon;
  settings.listen = options.listen;
  settings.socketMode = options.socketMode;
  settings.networks = options.networks;
  settings.maxClients = context.clientLimit;
  settings.note = [](const std::string& line) { WriteMessage(line); };
  ShareServer server(std::move(settings));
  std::string error;
  if (!server.Start(error)) {
    WriteMessage("cannot share: " + error);
    return 1;
  }
  context.output.WriteResult("sharing " + DevicesText(options) + " on " +
                             AddressesText(server.addresses()));
  // Until a stop signal, or the share can no longer take clients.
  while (WaitFor(context.stop, server.failedFd(), -1, std::nullopt) == Woken::Change) {
    if (server.failed()) return 1;
  }
  return 0;
}

}  // namespace muxbridge::cli
