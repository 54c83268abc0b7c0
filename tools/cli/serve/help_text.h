// The --help texts of serve and ctl, after their usage lines; the
// program's help table holds them.
#ifndef MUXBRIDGE_TOOLS_CLI_SERVE_HELP_TEXT_H_
#define MUXBRIDGE_TOOLS_CLI_SERVE_HELP_TEXT_H_

namespace muxbridge::cli::serve {

inline constexpr char kServeHelp[] =
    "Usage: muxbridge serve --port DEVICEPORT[,DEVICEPORT...] [--range FIRST-LAST]\n"
    "                       [-u UDID]... [--prefer usb|network] [--state FILE]\n"
    "                       [--control PATH] [--metrics ADDR:PORT] [-s ADDR]...\n"
    "                       [--close-when-detached] [--config FILE]\n"
    "Forward each DEVICEPORT of every attached device (or of those named with\n"
    "-u) on a local port of its own, all from one process, until SIGINT or\n"
    "SIGTERM; SIGHUP reads the config file again, open tunnels kept. A device\n"
    "keeps its local ports across unplugs, daemon restarts and restarts of\n"
    "serve: the state file holds them. A detached device's ports stay its own;\n"
    "only when the range is full does the device seen least recently give one\n"
    "up. Every client of a port is served at once; a detach ends that device's\n"
    "tunnels, and its ports refuse clients until it is back (or close, with\n"
    "--close-when-detached). A line on standard output announces each forward\n"
    "once it listens.\n"
    "\n"
    "  --port DEVICEPORT[,DEVICEPORT...]\n"
    "                   the device ports to forward (repeatable)\n"
    "  --range FIRST-LAST\n"
    "                   the local ports to hand out (default 20000-29999); a\n"
    "                   port another program holds is skipped\n"
    "  -u, --udid, --device UDID\n"
    "                   only this device (repeatable; default: every device)\n"
    "  --prefer usb|network\n"
    "                   for a device attached both ways (default usb)\n"
    "  --state FILE     the port map (default $XDG_STATE_HOME/muxbridge/ports.json,\n"
    "                   /var/lib/muxbridge/ports.json for root); a second serve\n"
    "                   on the same file refuses to start\n"
    "  --control PATH   the control socket, mode 0600 (default\n"
    "                   $XDG_RUNTIME_DIR/muxbridge.sock, /run/muxbridge.sock for\n"
    "                   root); see 'muxbridge ctl --help'\n"
    "  --metrics ADDR:PORT\n"
    "                   serve Prometheus metrics at http://ADDR:PORT/metrics\n"
    "                   (PORT alone: on 127.0.0.1)\n"
    "  -s, --source ADDR\n"
    "                   listen on ADDR instead of 127.0.0.1 and ::1, as forward\n"
    "                   takes it: an address, localhost, or a host name\n"
    "                   (repeatable)\n"
    "  --close-when-detached\n"
    "                   close a device's ports while it is away\n"
    "  --config FILE    settings in TOML: ports = [22, 8100], range =\n"
    "                   \"20000-29999\", udids = [...], prefer, state, control,\n"
    "                   metrics, sources = [...], close_when_detached; flags win\n";

// Help for ctl. The commands are the five ControlRequest kinds and follow the word forms
// RequestFromWords takes: add needs a UDID or "any" and LOCAL:DEVICE, and remove needs LOCAL.
// events makes the server subscribe the client, so from then on it receives every Broadcast line.
// --control defaults, like serve's, to DefaultControlPath.
inline constexpr char kCtlHelp[] =
    "Usage: muxbridge ctl [--control PATH] [--json] COMMAND\n"
    "Ask a running serve over its control socket.\n"
    "\n"
    "Commands:\n"
    "  list             each forward: udid, connection, device port, local\n"
    "                   addresses and port, state (up, waiting, closed,\n"
    "                   failed), clients now, connections and bytes each way\n"
    "  add UDID|any LOCAL:DEVICE\n"
    "                   forward local port LOCAL to port DEVICE of a device\n"
    "                   (any: the first attached) while serve runs\n"
    "  remove LOCAL     stop forwarding local port LOCAL while serve runs\n"
    "  health           exit 0 when the daemon is reached and every forward of\n"
    "                   an attached device listens; 1 with the reasons otherwise\n"
    "  events           a JSON line per event (device attached or detached,\n"
    "                   forward up or down, client refused or failed, daemon\n"
    "                   lost or reached), until SIGINT\n"
    "\n"
    "  --control PATH   the control socket (default as serve's)\n"
    "  --json           list, health, add, remove: print serve's JSON answer\n";

}  // namespace muxbridge::cli::serve

#endif  // MUXBRIDGE_TOOLS_CLI_SERVE_HELP_TEXT_H_
