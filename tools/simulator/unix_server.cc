/*
 * Serves clients on one Unix socket file with a single accept thread. AcceptLoop polls the
 * listening descriptor together with the stop flag's wake descriptor, and Admit either closes a
 * client at the limit or adds it to the ConnectionSet. Start and Stop take lifecycleLock_.
 */
#include "simulator/unix_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/socket.h"
#include "simulator/accept_pacer.h"

namespace muxbridge::sim {

UnixServer::UnixServer(std::string path, ConnectionSet::ServeFunction serve, NoteFunction note)
    : path_(std::move(path)), serve_(std::move(serve)), note_(std::move(note)) {}

UnixServer::~UnixServer() { Stop(); }

bool UnixServer::Start(std::string& error) {
  MutexLock lock(lifecycleLock_);
  if (socket_.open()) return true;
  // Anyone may connect, as to the real daemon.
  if (!socket_.Open(path_, 0666, error)) return false;
  listenFd_ = socket_.fd();
  // The flag and thread are reset and rearmed so a server that was stopped can start again.
  stopAccepting_.Reset();
  acceptThread_.Rearm();
  if (acceptThread_.Start(&UnixServer::RunAcceptLoop, this, "sim accept",
                          kForwardingThreadStackSize) != 0) {
    error = "cannot start the accept thread";
    // Closing here leaves socket_ closed, so a later Start tries binding again.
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
  // This runs after the accept thread is joined, so no new connection is added during CloseAll.
  connections_.CloseAll();
}

void* UnixServer::RunAcceptLoop(void* server) {
  static_cast<UnixServer*>(server)->AcceptLoop();
  return nullptr;
}

void UnixServer::AcceptLoop() {
  AcceptPacer pacer(listenFd_);
  // Without a stop descriptor the flag is looked at in rounds.
  const bool rounds = stopAccepting_.wakeFd() < 0;
  while (!stopAccepting_.IsSet()) {
    pollfd fds[2] = {{listenFd_, pacer.events(), 0}, {stopAccepting_.wakeFd(), POLLIN, 0}};
    int wait = pacer.timeoutMilliseconds();
    if (rounds && (wait < 0 || wait > kSocketWaitRoundMilliseconds)) {
      wait = kSocketWaitRoundMilliseconds;
    }
    if (poll(fds, 2, wait) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    // The flag is checked again so a client accepted as Stop begins is not served.
    if ((fds[0].revents & POLLIN) != 0 && !stopAccepting_.IsSet()) Admit(pacer.Accept());
  }
}

void UnixServer::Admit(UniqueFd fd) {
  if (!fd.valid()) return;
  const size_t open = connections_.OpenCount();
  // With 1024 open and the default limit of 1024, the client is closed and a note is written.
  if (open < limit_) {
    connections_.Add(std::move(fd), serve_);
    return;
  }
  fd.reset();
  if (note_) {
    note_("connection refused: " + std::to_string(open) + " client connections open, the limit");
  }
}

}  // namespace muxbridge::sim
