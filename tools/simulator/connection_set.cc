#include "simulator/connection_set.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "simulator/socket_bytes.h"

namespace muxbridge::sim {

// ---- Connection ----

int Connection::fd() const {
  MutexLock lock(stateMu_);
  return fd_;
}

bool Connection::Send(const void* data, size_t size) {
  MutexLock sending(sendMu_);
  int fd = this->fd();
  return fd >= 0 && SendAllBytes(fd, data, size);
}

bool Connection::SendOrShutdown(const void* data, size_t size, int patience) {
  {
    MutexLock sending(sendMu_);
    const int fd = this->fd();
    const char* bytes = static_cast<const char*>(data);
    while (fd >= 0 && size > 0) {
      const ssize_t sent = SendWithoutWaiting(fd, bytes, size);
      if (sent < 0) break;
      bytes += sent;
      size -= static_cast<size_t>(sent);
      if (size > 0 && !WaitUntilWritable(fd, patience)) break;
    }
    if (size == 0) return true;
  }
  Shutdown();
  return false;
}

void Connection::Shutdown() {
  MutexLock lock(stateMu_);
  if (fd_ < 0) return;
  cutOff_ = true;
  shutdown(fd_, SHUT_RDWR);
}

bool Connection::cutOff() const {
  MutexLock lock(stateMu_);
  return cutOff_;
}

bool Connection::closed() const { return fd() < 0; }

void Connection::Close() {
  // Wakes a writer blocked on this client before its lock is taken. Input
  // left unread stays queued, so the close still tells the peer that data
  // was lost.
  {
    MutexLock lock(stateMu_);
    shutdown(fd_, SHUT_RDWR);
  }
  MutexLock sending(sendMu_);
  MutexLock lock(stateMu_);
  close(fd_);
  fd_ = -1;
}

// ---- ConnectionSet ----

ConnectionSet::~ConnectionSet() { CloseAll(); }

std::shared_ptr<Connection> ConnectionSet::Add(int fd, ServeFunction serve) {
  JoinFinished();
  MutexLock lock(mu_);
  auto connection = std::make_shared<Connection>(++addedCount_, fd);
  auto thread = std::make_unique<WorkerThread>();
  if (!thread->Start(
          [connection, serve = std::move(serve)] {
            serve(connection);
            connection->Close();
          },
          "sim connection")) {
    // No thread for it: only this client is refused.
    connection->Close();
    return nullptr;
  }
  entries_.push_back(Entry{connection, std::move(thread)});
  return connection;
}

void ConnectionSet::ShutdownAll() {
  MutexLock lock(mu_);
  for (const Entry& entry : entries_) entry.connection->Shutdown();
}

void ConnectionSet::CloseAll() {
  std::vector<Entry> all;
  {
    MutexLock lock(mu_);
    for (const Entry& entry : entries_) entry.connection->Shutdown();
    all.swap(entries_);
  }
  for (Entry& entry : all) entry.thread->Join();
}

void ConnectionSet::JoinFinished() {
  std::vector<Entry> finished;
  {
    MutexLock lock(mu_);
    auto open = std::stable_partition(entries_.begin(), entries_.end(), [](const Entry& entry) {
      return !entry.connection->closed();
    });
    finished.assign(std::make_move_iterator(open), std::make_move_iterator(entries_.end()));
    entries_.erase(open, entries_.end());
  }
  for (Entry& entry : finished) entry.thread->Join();
}

size_t ConnectionSet::OpenCount() const {
  MutexLock lock(mu_);
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(),
                    [](const Entry& entry) { return !entry.connection->closed(); }));
}

}  // namespace muxbridge::sim
