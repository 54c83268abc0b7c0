// The program's own look at what stands in its way, for messages the
// library cannot give: whether the usbmuxd daemon can be reached, and why a
// local port cannot be listened on. Callable from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_DIAGNOSIS_H_
#define MUXBRIDGE_TOOLS_CLI_DIAGNOSIS_H_

#include <cstdint>
#include <string>

namespace muxbridge::cli {

// The daemon's socket: the library's fixed path.
inline constexpr char kDaemonSocketPath[] = "/var/run/usbmuxd";

// Why no connection to the daemon at `socketPath` can be made ("no socket at
// /var/run/usbmuxd", "connection refused at ...", "permission denied at
// ..."); empty when a connection succeeds. The trial connection is closed
// at once, without a request.
std::string DaemonProblem(const char* socketPath);

// Why 127.0.0.1:`port` cannot be listened on, as the operating system gives
// it ("Address already in use"); empty when it can.
std::string ListenProblem(uint16_t port);

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_DIAGNOSIS_H_
