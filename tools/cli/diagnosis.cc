/*
 * Turns the errno of a failed connect to the usbmuxd daemon into a one-line reason, checking a
 * Unix path's file type first, and tells whether the IPv6 loopback address can be bound.
 */
#include "cli/diagnosis.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/socket.h"

namespace muxbridge::cli {

DaemonProblem ProblemOf(const Error& error, const UsbmuxdAddress& address) {
  const std::string at = " at " + address.ToText();
  const bool unix = address.kind == UsbmuxdAddress::Kind::Unix;
  struct stat status;
  // A refused connect to a path whose file exists but is no socket is told as such, before the
  // switch below would call it a stale socket file.
  if (unix && error.code() == ECONNREFUSED && stat(address.path.c_str(), &status) == 0 &&
      !S_ISSOCK(status.st_mode)) {
    return {"not a socket at " + address.path};
  }
  switch (error.code()) {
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
    case 0:
      return {error.what()};  // a name that does not resolve, say
    default:
      return {std::strerror(error.code()) + at};
  }
}

bool HasIpv6Loopback() {
  UniqueFd fd = SocketCreateTcp(AF_INET6);
  return fd.valid() && SocketBindAddress(fd.get(), "::1", 0);
}

}  // namespace muxbridge::cli
