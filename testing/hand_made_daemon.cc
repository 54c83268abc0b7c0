/*
 * Sets up a Unix socket at the daemon's path that tests can make misbehave. The constructor binds
 * and listens with the given backlog and keeps the descriptor only if every step succeeds.
 * FillBacklog keeps its unaccepted connections in queued_, and the destructor closes them and the
 * listener, then removes the socket file.
 */
#include "testing/hand_made_daemon.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include "usbmux/usbmux_protocol.h"

namespace muxbridge::testing {
namespace {

sockaddr_un DaemonAddress() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", kUsbmuxdSocketPath);
  return address;
}

}  // namespace

bool LeaveStaleDaemonSocket() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = DaemonAddress();
  bool made = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // Closing leaves the bound file in place with nothing listening.
  if (fd >= 0) close(fd);
  return made;
}

HandMadeDaemon::HandMadeDaemon(int backlog) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = DaemonAddress();
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      listen(fd, backlog) == 0) {
    listenFd_ = fd;
  } else if (fd >= 0) {
    close(fd);
  }
}

HandMadeDaemon::~HandMadeDaemon() {
  for (int fd : queued_) close(fd);
  if (listenFd_ >= 0) close(listenFd_);
  unlink(kUsbmuxdSocketPath);
}

void HandMadeDaemon::FillBacklog() {
  sockaddr_un address = DaemonAddress();
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A non-blocking connect that the full backlog cannot take fails at once instead of waiting,
    // which ends the loop; a socket() failure also ends it.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return;
    }
    queued_.push_back(fd);
  }
}

}  // namespace muxbridge::testing
