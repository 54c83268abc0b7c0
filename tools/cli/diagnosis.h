// What the library saw, in the program's words: why the usbmuxd daemon
// cannot be reached. Callable from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_DIAGNOSIS_H_
#define MUXBRIDGE_TOOLS_CLI_DIAGNOSIS_H_

#include <string>

#include "platform/error.h"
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

// What kept a connection to the daemon at `address` from being made, as
// the library's connect reported it in `error`.
DaemonProblem ProblemOf(const Error& error, const UsbmuxdAddress& address);

// Whether the system has the IPv6 loopback address (IPv6 may be off).
bool HasIpv6Loopback();

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_DIAGNOSIS_H_
