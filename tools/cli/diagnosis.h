// The program's own look at what stands in its way, for messages the
// library cannot give: why the usbmuxd daemon cannot be reached, and why a
// local port cannot be listened on. Callable from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_DIAGNOSIS_H_
#define MUXBRIDGE_TOOLS_CLI_DIAGNOSIS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/stop_flag.h"
#include "platform/unique_fd.h"
#include "usbmux/usbmuxd_address.h"

namespace muxbridge::cli {

// What keeps the daemon out of reach.
struct DaemonProblem {
  // Empty when a connection succeeds; otherwise one line: "no socket at
  // /var/run/usbmuxd (...)", "connection refused at ...", "not accepting
  // connections at ...", "permission denied at ...".
  std::string reason;
  // Waiting for the daemon cannot mend it (permission denied).
  bool lasting = false;
};

// A connection to the daemon at `address`, or none with `problem` set. A
// daemon on a Unix socket that does not accept is reported at once; a TCP
// connection is tried until `stop` is set (the reason is empty then).
UniqueFd ReachDaemon(const UsbmuxdAddress& address, const StopFlag& stop, DaemonProblem& problem);

// Why `port` cannot be listened on at one of the numeric `hosts`:
// "127.0.0.1:27015: Address already in use"; empty when it can.
std::string ListenProblem(const std::vector<std::string>& hosts, uint16_t port);

// Whether the system has the IPv6 loopback address (IPv6 may be off).
bool HasIpv6Loopback();

// "127.0.0.1:27015", "[::1]:27015".
std::string HostPortText(const std::string& host, uint16_t port);

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_DIAGNOSIS_H_
