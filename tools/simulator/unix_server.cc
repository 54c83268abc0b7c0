#include "simulator/unix_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace muxbridge::sim {

UnixServer::UnixServer(std::string path, ConnectionSet::ServeFunction serve)
    : path_(std::move(path)), serve_(std::move(serve)) {}

UnixServer::~UnixServer() { Stop(); }

bool UnixServer::Start(std::string& error) {
  MutexLock lock(lifecycleMu_);
  if (socket_.open()) return true;
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  // Anyone may connect, as to the real daemon.
  if (!socket_.Open(path_, 0666, error)) {
    close(wakeFd);
    return false;
  }
  const int listenFd = socket_.fd();
  if (!acceptThread_.Start([this, listenFd, wakeFd] { AcceptLoop(listenFd, wakeFd); },
                           "sim accept")) {
    error = "cannot start the accept thread";
    socket_.Close();
    close(wakeFd);
    return false;
  }
  wakeFd_ = wakeFd;
  return true;
}

void UnixServer::Stop() {
  {
    MutexLock lock(lifecycleMu_);
    if (wakeFd_ >= 0) {
      uint64_t one = 1;
      while (write(wakeFd_, &one, sizeof(one)) < 0 && errno == EINTR) {
      }
      acceptThread_.Join();
      close(wakeFd_);
      wakeFd_ = -1;
    }
    socket_.Close();
  }
  connections_.CloseAll();
}

void UnixServer::AcceptLoop(int listenFd, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      connections_.Add(fd, serve_);
    } else if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
      // Out of descriptors or memory: back off briefly instead of spinning
      // on a listening socket that stays readable, still heeding the wake-up.
      pollfd wake{wakeFd, POLLIN, 0};
      if (poll(&wake, 1, 10) > 0) return;
    }
  }
}

}  // namespace muxbridge::sim
