#include "cli/diagnosis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace muxbridge::cli {
namespace {

// Closes the descriptor and keeps errno as it was.
void CloseKeepingErrno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

}  // namespace

std::string DaemonProblem(const char* socketPath) {
  const std::string at = std::string(" at ") + socketPath;
  struct stat status;
  if (stat(socketPath, &status) != 0) {
    if (errno == ENOENT) return "no socket" + at + " (is usbmuxd running?)";
    return std::strerror(errno) + at;
  }
  if (!S_ISSOCK(status.st_mode)) return "not a socket" + at;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(socketPath) >= sizeof address.sun_path) return "path too long" + at;
  std::strcpy(address.sun_path, socketPath);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("cannot make a socket: ") + std::strerror(errno);
  int result;
  do {
    result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    close(fd);
    return "";
  }
  CloseKeepingErrno(fd);
  switch (errno) {
    case ECONNREFUSED:
      return "connection refused" + at + " (a stale socket file: is usbmuxd running?)";
    case EACCES:
    case EPERM:
      return "permission denied" + at;
    default:
      return std::strerror(errno) + at;
  }
}

std::string ListenProblem(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("cannot make a socket: ") + std::strerror(errno);
  // Like the proxy's own socket, so that connections of an earlier listener
  // in TIME_WAIT do not count as the port being in use.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            listen(fd, 1) == 0;
  std::string problem = ok ? "" : std::strerror(errno);
  close(fd);
  return problem;
}

}  // namespace muxbridge::cli
