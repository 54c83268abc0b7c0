#include "simulator/unix_socket_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace muxbridge::sim {

namespace {

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// 0 when something accepts (or queues) a connection on `path`; otherwise the
// errno of the attempt: ECONNREFUSED for a socket file nobody serves,
// ENOENT for no file at all.
int ProbeSocketPath(const std::string& path) {
  sockaddr_un address;
  if (!MakeAddress(path, address)) return ENAMETOOLONG;
  // Non-blocking, so a server that never accepts cannot hold us: its full
  // backlog (EAGAIN) still means it is there.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  int result;
  do {
    result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  const int error = result == 0 || errno == EAGAIN || errno == EINPROGRESS ? 0 : errno;
  close(fd);
  return error;
}

}  // namespace

bool SomethingServes(const std::string& path) { return ProbeSocketPath(path) == 0; }

UnixSocketFile::~UnixSocketFile() { Close(); }

bool UnixSocketFile::Open(const std::string& path, std::string& error) {
  Close();
  sockaddr_un address;
  if (!MakeAddress(path, address)) {
    error = "not a usable socket path: " + path;
    return false;
  }
  const int probe = ProbeSocketPath(path);
  if (probe == 0) {
    error = "a daemon is already serving " + path;
    return false;
  }
  struct stat existing;
  if (probe != ENOENT && lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      error = path + " exists and is not a socket";
      return false;
    }
    // Only a socket file that refuses connections is known to be stale:
    // one we may not connect to could still be served.
    if (probe != ECONNREFUSED) {
      error = "cannot tell whether " + path + " is served: " + std::strerror(probe);
      return false;
    }
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  struct stat created;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    error = "cannot bind " + path + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  // Anyone may connect, as to the real daemon.
  if (chmod(path.c_str(), 0666) != 0 || listen(fd, SOMAXCONN) != 0 ||
      stat(path.c_str(), &created) != 0) {
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    close(fd);
    unlink(path.c_str());  // bound a moment ago by us
    return false;
  }
  path_ = path;
  fd_ = fd;
  device_ = created.st_dev;
  inode_ = created.st_ino;
  return true;
}

void UnixSocketFile::Close() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  struct stat now;
  if (lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_) {
    unlink(path_.c_str());
  }
}

}  // namespace muxbridge::sim
