// A listening Unix-domain socket bound at a file path, made safe for a
// machine where a real daemon may serve the same path: it refuses a path on
// which something answers, replaces only a stale socket file (one nobody
// answers on), and removes only the file it created itself. It holds an
// flock on "PATH.lock" from before its look at the path until it is closed,
// so two of them started together on one path cannot both take it.
//
// Owned by one server; Open and Close are called by its owner's thread (the
// descriptor may be polled and accepted on by any thread meanwhile).
#ifndef MUXBRIDGE_PLATFORM_UNIX_SOCKET_FILE_H_
#define MUXBRIDGE_PLATFORM_UNIX_SOCKET_FILE_H_

#include <sys/types.h>

#include <string>

#include "platform/unique_fd.h"

namespace muxbridge {

class UnixSocketFile {
 public:
  UnixSocketFile() = default;
  // Closes (see Close()).
  ~UnixSocketFile();
  UnixSocketFile(const UnixSocketFile&) = delete;
  UnixSocketFile& operator=(const UnixSocketFile&) = delete;

  // Binds `path` and listens on a non-blocking, close-on-exec socket whose
  // file has permissions `mode`. False with a one-line reason in `error`
  // (and nothing left open or removed) when the path is served already ("a
  // daemon is already serving PATH"), another server holds its lock, it is
  // some other kind of file, or it cannot be bound.
  bool Open(const std::string& path, mode_t mode, std::string& error);
  // Closes the socket and removes the file, but only while the path still
  // names the socket this object created; then removes and releases the
  // lock file. Idempotent.
  void Close();

  bool open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

 private:
  std::string LockPath() const { return path_ + ".lock"; }
  // Takes LockPath(), or says in `error` why not.
  bool Lock(std::string& error);
  // Removes a stale socket file at the path; false (saying why) when the
  // path is served, or may be, or is some other kind of file.
  bool ClearPath(std::string& error);
  bool Bind(mode_t mode, std::string& error);
  void Unlock();

  std::string path_;
  UniqueFd fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  UniqueFd lockFd_;
};

// True when something accepts (or queues) a connection on the Unix socket at
// `path` right now.
bool SomethingServes(const std::string& path);

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_UNIX_SOCKET_FILE_H_
