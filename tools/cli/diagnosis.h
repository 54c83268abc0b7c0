// The program's own look at what stands in its way, for messages the
// library cannot give: whether the usbmuxd daemon can be reached, and why a
// local port cannot be listened on. Callable from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_DIAGNOSIS_H_
#define MUXBRIDGE_TOOLS_CLI_DIAGNOSIS_H_

#include <cstdint>
#include <string>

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

// Tries one connection to the daemon at `socketPath`, without waiting: a
// daemon that does not accept is reported at once. The trial connection is
// closed at once, without a request.
DaemonProblem FindDaemonProblem(const char* socketPath);

// Why 127.0.0.1:`port` cannot be listened on, as the operating system gives
// it ("Address already in use"); empty when it can.
std::string ListenProblem(uint16_t port);

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_DIAGNOSIS_H_
