#include "cli/diagnosis.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/socket.h"

namespace muxbridge::cli {
namespace {

// The problem that `error` (an errno value) names, for the daemon `at` an
// address.
DaemonProblem ProblemOf(int error, const UsbmuxdAddress& address) {
  const std::string at = " at " + address.ToText();
  const bool unix = address.kind == UsbmuxdAddress::Kind::Unix;
  switch (error) {
    case ENOENT:
      return {"no socket" + at + " (is usbmuxd running?)"};
    case ECONNREFUSED:
      return {"connection refused" + at +
              (unix ? " (a stale socket file: is usbmuxd running?)" : " (is usbmuxd listening?)")};
    case EAGAIN:
      return {"not accepting connections" + at + " (its queue is full: is usbmuxd hung?)"};
    case EACCES:
    case EPERM:
      return {"permission denied" + at, true};
    default:
      return {std::strerror(error) + at};
  }
}

UniqueFd ReachUnixDaemon(const UsbmuxdAddress& address, DaemonProblem& problem) {
  struct stat status;
  if (stat(address.path.c_str(), &status) != 0) {
    problem = ProblemOf(errno, address);
    return UniqueFd();
  }
  if (!S_ISSOCK(status.st_mode)) {
    problem = {"not a socket at " + address.path};
    return UniqueFd();
  }
  // Stopped before the first wait: a daemon with a full queue is reported
  // rather than waited for.
  StopFlag noWaiting;
  noWaiting.Set();
  UniqueFd fd = SocketConnectUnix(address.path.c_str(), noWaiting);
  if (!fd.valid()) problem = ProblemOf(errno, address);
  return fd;
}

}  // namespace

UniqueFd ReachDaemon(const UsbmuxdAddress& address, const StopFlag& stop, DaemonProblem& problem) {
  problem = {};
  if (address.kind == UsbmuxdAddress::Kind::Unix) return ReachUnixDaemon(address, problem);
  UniqueFd fd = SocketConnectTcp(address.host, address.port, stop);
  if (!fd.valid() && !stop.IsSet()) problem = ProblemOf(errno, address);
  return fd;
}

bool HasIpv6Loopback() {
  UniqueFd fd = SocketCreateTcp(AF_INET6);
  return fd.valid() && SocketBindAddress(fd.get(), "::1", 0);
}

std::string HostPortText(const std::string& host, uint16_t port) {
  UsbmuxdAddress address;
  address.kind = UsbmuxdAddress::Kind::Tcp;
  address.host = host;
  address.port = port;
  return address.ToText();
}

std::string ListenProblem(const std::vector<std::string>& hosts, uint16_t port) {
  for (const std::string& host : hosts) {
    UniqueFd fd = SocketCreateTcp(SocketAddressFamily(host));
    if (!fd.valid()) return HostPortText(host, port) + ": " + std::strerror(errno);
    // Like the proxy's own socket, so that connections of an earlier listener
    // in TIME_WAIT do not count as the port being in use.
    SocketSetReuseAddress(fd.get());
    if (!SocketBindAddress(fd.get(), host, port) || !SocketListen(fd.get(), 1)) {
      return HostPortText(host, port) + ": " + std::strerror(errno);
    }
  }
  return "";
}

}  // namespace muxbridge::cli
