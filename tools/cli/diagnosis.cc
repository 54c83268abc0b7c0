#include "cli/diagnosis.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/socket.h"

namespace muxbridge::cli {
namespace {

// The problem that `error` (an errno value) names, for the daemon `at` a path.
DaemonProblem ProblemOf(int error, const std::string& at) {
  switch (error) {
    case ENOENT:
      return {"no socket" + at + " (is usbmuxd running?)"};
    case ECONNREFUSED:
      return {"connection refused" + at + " (a stale socket file: is usbmuxd running?)"};
    case EAGAIN:
      return {"not accepting connections" + at + " (its queue is full: is usbmuxd hung?)"};
    case EACCES:
    case EPERM:
      return {"permission denied" + at, true};
    default:
      return {std::strerror(error) + at};
  }
}

}  // namespace

DaemonProblem FindDaemonProblem(const char* socketPath) {
  const std::string at = std::string(" at ") + socketPath;
  struct stat status;
  if (stat(socketPath, &status) != 0) return ProblemOf(errno, at);
  if (!S_ISSOCK(status.st_mode)) return {"not a socket" + at};
  // Stopped before the first wait: the program takes no stop signal while
  // it looks, so a daemon with a full queue must not hold it.
  StopFlag noWaiting;
  noWaiting.Set();
  if (!SocketConnectUnix(socketPath, noWaiting).valid()) return ProblemOf(errno, at);
  return {};
}

std::string ListenProblem(uint16_t port) {
  UniqueFd fd = SocketCreateTcp();
  if (!fd.valid()) return std::string("cannot make a socket: ") + std::strerror(errno);
  // Like the proxy's own socket, so that connections of an earlier listener
  // in TIME_WAIT do not count as the port being in use.
  SocketSetReuseAddress(fd.get());
  return SocketBindLoopback(fd.get(), port) && SocketListen(fd.get(), 1) ? ""
                                                                           : std::strerror(errno);
}

}  // namespace muxbridge::cli
