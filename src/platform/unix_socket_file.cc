#include "platform/unix_socket_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace muxbridge {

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
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return errno;
  int result;
  do {
    result = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  return result == 0 || errno == EAGAIN || errno == EINPROGRESS ? 0 : errno;
}

// True while `path` names the very file open on `fd`, not one put in its
// place since.
bool NamesOpenFile(const std::string& path, int fd) {
  struct stat held;
  struct stat named;
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

bool SomethingServes(const std::string& path) { return ProbeSocketPath(path) == 0; }

UnixSocketFile::~UnixSocketFile() { Close(); }

bool UnixSocketFile::Open(const std::string& path, mode_t mode, std::string& error) {
  Close();
  sockaddr_un address;
  if (!MakeAddress(path, address)) {
    error = "not a usable socket path: " + path;
    return false;
  }
  path_ = path;
  if (!Lock(error)) {
    // Where we may not lock, or another holds the lock, a daemon that
    // answers is the reason to give.
    if (SomethingServes(path_)) error = "a daemon is already serving " + path_;
    return false;
  }
  if (!Bind(mode, error)) {
    Unlock();
    return false;
  }
  return true;
}

bool UnixSocketFile::Lock(std::string& error) {
  const std::string lockPath = LockPath();
  // A holder removes the file before it lets go of it, so a file locked
  // after that is no longer the path's: then the new one is tried.
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Not through a link, and never waiting on a FIFO someone put there.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    UniqueFd fd(::open(lockPath.c_str(), flags));
    if (!fd.valid() && errno == ENOENT) {
      fd.reset(::open(lockPath.c_str(), flags | O_CREAT | O_EXCL, 0644));
    }
    if (!fd.valid() && errno == EEXIST) continue;  // made by another meanwhile
    if (!fd.valid()) {
      error = "cannot open " + lockPath + ": " + std::strerror(errno);
      return false;
    }
    struct stat opened;
    if (fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
      error = lockPath + " is not a lock file";
      return false;
    }
    int locked;
    do {
      locked = flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      error = errno == EWOULDBLOCK ? "another server holds " + lockPath
                                   : "cannot lock " + lockPath + ": " + std::strerror(errno);
      return false;
    }
    if (NamesOpenFile(lockPath, fd.get())) {
      lockFd_ = std::move(fd);
      return true;
    }
  }
  error = "cannot lock " + lockPath + ": it keeps being replaced";
  return false;
}

bool UnixSocketFile::ClearPath(std::string& error) {
  const int probe = ProbeSocketPath(path_);
  if (probe == 0) {
    error = "a daemon is already serving " + path_;
    return false;
  }
  struct stat existing;
  if (probe == ENOENT || lstat(path_.c_str(), &existing) != 0) return true;
  if (!S_ISSOCK(existing.st_mode)) {
    error = path_ + " exists and is not a socket";
    return false;
  }
  // Only a socket file that refuses connections is known to be stale: one
  // we may not connect to could still be served.
  if (probe != ECONNREFUSED) {
    error = "cannot tell whether " + path_ + " is served: " + std::strerror(probe);
    return false;
  }
  unlink(path_.c_str());
  return true;
}

bool UnixSocketFile::Bind(mode_t mode, std::string& error) {
  sockaddr_un address;
  MakeAddress(path_, address);
  if (!ClearPath(error)) return false;
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  struct stat created;
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    error = "cannot bind " + path_ + ": " + std::strerror(errno);
    return false;
  }
  // The mode is set before listen(), so nobody it keeps out can connect.
  if (chmod(path_.c_str(), mode) != 0 || listen(fd.get(), SOMAXCONN) != 0 ||
      stat(path_.c_str(), &created) != 0) {
    error = "cannot listen on " + path_ + ": " + std::strerror(errno);
    unlink(path_.c_str());  // bound a moment ago by us
    return false;
  }
  fd_ = std::move(fd);
  device_ = created.st_dev;
  inode_ = created.st_ino;
  return true;
}

void UnixSocketFile::Close() {
  if (fd_.valid()) {
    fd_.reset();
    struct stat now;
    if (lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_) {
      unlink(path_.c_str());
    }
  }
  Unlock();
}

void UnixSocketFile::Unlock() {
  if (!lockFd_.valid()) return;
  // Removed while still held: whoever locks this file later sees that it
  // is gone and takes a new one.
  if (NamesOpenFile(LockPath(), lockFd_.get())) unlink(LockPath().c_str());
  lockFd_.reset();
}

}  // namespace muxbridge
