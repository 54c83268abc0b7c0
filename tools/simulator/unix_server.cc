#include "simulator/unix_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "platform/socket.h"

namespace muxbridge::sim {

UnixServer::UnixServer(std::string path, ConnectionSet::ServeFunction serve)
    : path_(std::move(path)), serve_(std::move(serve)) {}

UnixServer::~UnixServer() { Stop(); }

bool UnixServer::Start(std::string& error) {
  MutexLock lock(lifecycleLock_);
  if (socket_.open()) return true;
  // Anyone may connect, as to the real daemon.
  if (!socket_.Open(path_, 0666, error)) return false;
  listenFd_ = socket_.fd();
  stopAccepting_.Reset();
  acceptThread_.Rearm();
  if (acceptThread_.Start(&UnixServer::RunAcceptLoop, this, "sim accept",
                          kForwardingThreadStackSize) != 0) {
    error = "cannot start the accept thread";
    socket_.Close();
    return false;
  }
  return true;
}

void UnixServer::Stop() {
  {
    MutexLock lock(lifecycleLock_);
    stopAccepting_.Set();
    acceptThread_.Join();
    socket_.Close();
  }
  connections_.CloseAll();
}

void* UnixServer::RunAcceptLoop(void* server) {
  static_cast<UnixServer*>(server)->AcceptLoop();
  return nullptr;
}

void UnixServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopAccepting_.wakeFd(), POLLIN, 0}};
    // Without a stop descriptor the flag is looked at in rounds.
    const int wait = stopAccepting_.wakeFd() < 0 ? kSocketWaitRoundMilliseconds : -1;
    if (poll(fds, 2, wait) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopAccepting_.IsSet() || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    UniqueFd fd = SocketAccept(listenFd_);
    if (fd.valid()) {
      connections_.Add(std::move(fd), serve_);
    } else if (errno != EAGAIN && errno != ECONNABORTED) {
      // Out of descriptors or memory: back off briefly instead of spinning
      // on a listening socket that stays readable, still heeding the stop.
      pollfd wake{stopAccepting_.wakeFd(), POLLIN, 0};
      if (poll(&wake, 1, 10) > 0) return;
    }
  }
}

}  // namespace muxbridge::sim
