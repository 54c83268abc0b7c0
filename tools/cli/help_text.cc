/*
 * Holds the --help texts of the devices, watch and forward commands and of the whole program as
 * fixed strings, takes those of share, serve and ctl from their own headers, and picks one by
 * command. The version line joins the program name with a build-time macro.
 */
#include "cli/help_text.h"

#include "cli/serve/help_text.h"
#include "cli/share/share_help.h"
#include "usbmux/usbmuxd_address.h"

namespace muxbridge::cli {
namespace {

// The devices help. Each option's description starts in a fixed column, with its continuation
// lines indented to match. The member names listed under --json are those DevicesJson's comment
// gives, so renaming one there calls for the same change here. Editing this text does not change
// how the command line is parsed.
constexpr char kDevicesHelp[] =
    "Usage: muxbridge devices [--json | -l] [--details] [--wait-ms N]\n"
    "List the devices the usbmuxd daemon has, a line per connection: serial\n"
    "number (24 hex digits shown dashed, 00008030-001A35E22E38802E), USB\n"
    "product id, and how it is connected (USB, or Network with its address);\n"
    "a device attached both ways shows on two lines. The daemon is asked once\n"
    "and its answer printed at once. Fails when the daemon cannot be reached,\n"
    "refuses or does not answer, and says why.\n"
    "\n"
    "  --json           print a JSON array of objects: \"udid\" (the serial as\n"
    "                   shown), \"serial\" (as the daemon gives it),\n"
    "                   \"product_id\", \"device_id\", \"connection_type\" and,\n"
    "                   where the daemon gives them, \"location_id\",\n"
    "                   \"connection_speed\" and \"network_address\"\n"
    "  -l, --list       print only the UDIDs, one per line, each device once;\n"
    "                   with none, \"no devices attached\" on standard error\n"
    "                   (exit status 0)\n"
    "  --details        also each device's name, product type, version and\n"
    "                   class, asked of the device without pairing (a second\n"
    "                   at most; what it refuses or a device that does not\n"
    "                   answer stays blank); with --json, \"name\",\n"
    "                   \"product_type\", \"product_version\", \"device_class\"\n"
    "  --wait-ms N      when no device is attached, wait up to N ms for one,\n"
    "                   and for the daemon when it is not running yet\n"
    "                   (0 to 600000, default 0)\n";

// The watch help. Its --json line points to the devices --json members rather than repeating them,
// so a member added to DevicesJson needs no change here.
constexpr char kWatchHelp[] =
    "Usage: muxbridge watch [--json]\n"
    "Print a line with the time for each device connection attached and each\n"
    "one detached, starting with those already present, until SIGINT, SIGTERM\n"
    "or SIGHUP, or until standard output is closed. When the usbmuxd daemon\n"
    "cannot be reached, or goes away, says so and waits for it.\n"
    "\n"
    "  --json           print one JSON object per line: \"time\", \"event\"\n"
    "                   (\"attached\" or \"detached\") and the members of\n"
    "                   devices --json\n";

// The forward help, giving both the LOCAL:DEVICE pair form and the positional LOCAL DEVICE [UDID]
// form in its usage. Several behaviours described here are carried out in forward.cc, so a change
// there calls for a change here: the device chosen per client, a failed pair reported while the
// others go on, failure only when none start, a warning for a non-loopback --source, and -d adding
// a line per connection.
constexpr char kForwardHelp[] =
    "Usage: muxbridge forward LOCAL:DEVICE... [-u UDID] [-n | -l] [-s ADDR]...\n"
    "       muxbridge forward LOCAL DEVICE [UDID] [OPTION]...\n"
    "Forward local TCP port LOCAL to TCP port DEVICE of a device, one proxy per\n"
    "pair, until SIGINT, SIGTERM or SIGHUP (a second one ends it at once).\n"
    "Every client gets a tunnel of its own at once, up to a limit per process\n"
    "beyond which clients are refused with a line on standard error. The\n"
    "device is chosen for each client as it connects, so a device attached\n"
    "later is served too: the one named with -u, else the first device, the\n"
    "one with the lowest serial number (in byte order) among those attached\n"
    "(with -n or -l, among those reached that way). A line on standard output\n"
    "announces each pair once it listens; a pair that cannot start is reported\n"
    "with its reason and the others go on; the command fails when none\n"
    "starts. A missing device, a refused device port and the daemon going away\n"
    "and coming back are told on standard error; with -d every connection is\n"
    "too.\n"
    "\n"
    "  -u, --udid, --device UDID\n"
    "                   the device's serial number, a 24-digit one in either\n"
    "                   form, or the name of the one attached device that has\n"
    "                   it (default: the first device)\n"
    "  -n, --network    use the device's network connection only\n"
    "  -l, --local      use the device's USB connection only\n"
    "  -s, --source ADDR\n"
    "                   listen on ADDR instead of 127.0.0.1 and ::1: a numeric\n"
    "                   address, localhost (127.0.0.1 and ::1), or a host name\n"
    "                   (its addresses); repeatable; a warning when ADDR is not\n"
    "                   a loopback address\n"
    "      --prefer usb|network\n"
    "                   without -n or -l, the connection to use for a device\n"
    "                   attached both ways (default usb)\n"
    "  -d, --debug      the same as --verbose: the library's log and a line\n"
    "                   per connection on standard error\n";

// The program help. The default socket path is spliced in by string-literal concatenation, so
// MUXBRIDGE_USBMUXD_SOCKET_PATH must expand to a string literal, and the closing parenthesis
// follows as a literal of its own. The exit statuses listed match main, which returns 2 when
// parsing or choosing the daemon address fails and otherwise 0 or 1.
constexpr char kProgramHelp[] =
    "Usage: muxbridge [OPTION]... COMMAND [ARGUMENT]...\n"
    "Reach iOS devices through the usbmuxd daemon: list and watch them, forward\n"
    "local TCP ports to their ports, share them with other machines. Results go\n"
    "to standard output, messages to standard error.\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n"
    "\n"
    "Commands:\n"
    "  devices          list the attached devices\n"
    "  watch            report devices as they are attached and detached\n"
    "  forward LOCAL:DEVICE...  forward local port LOCAL to port DEVICE of a device\n"
    "  share            serve the daemon to other machines, chosen devices only\n"
    "  serve --port DEVICEPORT...  forward those ports of every device, each on a\n"
    "                   local port of its own that it keeps\n"
    "  ctl COMMAND      ask a running serve (list, add, remove, health, events)\n"
    "\n"
    "Options (before or after the command):\n"
    "      --socket ADDR\n"
    "                   the daemon's address: UNIX:/path, /path, HOST:PORT or\n"
    "                   [IPV6]:PORT (default: $USBMUXD_SOCKET_ADDRESS, else\n"
    "                   " MUXBRIDGE_USBMUXD_SOCKET_PATH
    ")\n"
    "  -d, --debug, --verbose\n"
    "                   show the library's log, and forward's connections, on\n"
    "                   standard error\n"
    "  -h, --help       show this help (after a command: the command's) and exit\n"
    "  -v, --version    show the version and exit (for every command, as for\n"
    "                   iproxy: -v is never --verbose)\n"
    "\n"
    "Command options:\n"
    "      --json       devices, watch: print JSON\n"
    "  -l, --list       devices: print only the UDIDs, one per line\n"
    "      --details    devices: each device's name, type, version and class\n"
    "      --wait-ms N  devices: wait up to N ms for a device (and the daemon)\n"
    "  -u, --udid, --device UDID\n"
    "                   forward: the device (default: the first, the one with\n"
    "                   the lowest serial number); share: a device to share\n"
    "  -n, --network    forward: the device's network connection only\n"
    "  -l, --local      forward: the device's USB connection only\n"
    "  -s, --source ADDR\n"
    "                   forward: listen on ADDR, an address or a name\n"
    "                   (repeatable; default 127.0.0.1 and ::1)\n"
    "      --prefer usb|network\n"
    "                   forward: for a device attached both ways, the\n"
    "                   connection to use (default usb)\n"
    "      --all, --listen ADDR, --allow CIDR, --allow-pair-records,\n"
    "      --socket-mode MODE\n"
    "                   share: see 'muxbridge share --help'\n";

}  // namespace

// Each case builds a std::string: from a char array for devices, watch and forward, from a
// function call for share, and from serve's constants for serve and ctl.
std::string HelpText(Command command) {
  switch (command) {
    case Command::Devices:
      return kDevicesHelp;
    case Command::Watch:
      return kWatchHelp;
    case Command::Forward:
      return kForwardHelp;
    case Command::Share:
      return ShareHelpText();
    case Command::Serve:
      return serve::kServeHelp;
    case Command::Ctl:
      return serve::kCtlHelp;
    // Command::None breaks out rather than returning, so the program text after the switch serves
    // both it and any value with no case. Because there is no default label, a compiler's switch
    // warning can flag a Command added without a case here.
    case Command::None:
      break;
  }
  return kProgramHelp;
}

// The build-time macro is appended to "muxbridge " with no line end; main adds the newline when it
// prints.
std::string VersionText() { return std::string("muxbridge ") + MUXBRIDGE_VERSION; }

}  // namespace muxbridge::cli
