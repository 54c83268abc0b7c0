/*
 * Keeps a server's client connections, each served on its own thread by the function passed to
 * Add. Any thread may write to a Connection or shut it down, but only its serving thread closes
 * it. Writers serialize on sendLock_ and read the descriptor under stateLock_, taking sendLock_
 * first whenever both are held. Finished threads are joined on the next Add. CloseAll raises the
 * shared stop flag, shuts every connection down and joins every thread, after which the set can be
 * used again.
 */
#include "simulator/connection_set.h"

#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/socket_io.h"

namespace muxbridge::sim {

// ---- Connection ----

int Connection::fd() const {
  MutexLock lock(stateLock_);
  return fd_.get();
}

bool Connection::Send(const void* data, size_t size) {
  MutexLock sending(sendLock_);
  const int fd = this->fd();
  std::string error;
  // stop_ lets SendAll give up once the set is closing; a closed connection, whose fd is -1, fails
  // without writing.
  return fd >= 0 && SendAll(fd, data, static_cast<int32_t>(size), stop_, error);
}

bool Connection::SendOrShutdown(const void* data, size_t size, int patience) {
  {
    MutexLock sending(sendLock_);
    const int fd = this->fd();
    const char* bytes = static_cast<const char*>(data);
    std::string error;
    // Each stall may last up to patience milliseconds, and the wait starts over after any
    // progress, so a peer that is only slow is never cut off.
    while (fd >= 0 && size > 0) {
      const ssize_t sent = SendWithoutWaiting(fd, bytes, size);
      if (sent < 0) break;
      bytes += sent;
      size -= static_cast<size_t>(sent);
      if (size > 0 && WaitForSocketWithin(fd, SocketDirection::Writable, stop_, patience, error) !=
                          WaitResult::Ready) {
        break;
      }
    }
    // Only a complete write returns true; every other way out of the loop leads to Shutdown once
    // sendLock_ is released.
    if (size == 0) return true;
  }
  Shutdown();
  return false;
}

void Connection::Shutdown() {
  MutexLock lock(stateLock_);
  if (!fd_.valid()) return;
  cutOff_ = true;
  shutdown(fd_.get(), SHUT_RDWR);
}

bool Connection::cutOff() const {
  MutexLock lock(stateLock_);
  return cutOff_;
}

bool Connection::closed() const { return fd() < 0; }

void Connection::Close() {
  // Wakes a writer blocked on this client before its lock is taken. Input
  // left unread stays queued, so the close still tells the peer that data
  // was lost.
  {
    MutexLock lock(stateLock_);
    shutdown(fd_.get(), SHUT_RDWR);
  }
  MutexLock sending(sendLock_);
  // Taking sendLock_ before stateLock_, in the same order writers use, waits for any send in
  // progress without a lock-order deadlock.
  MutexLock lock(stateLock_);
  fd_.reset();
}

// ---- ConnectionSet ----

ConnectionSet::~ConnectionSet() { CloseAll(); }

void* ConnectionSet::Entry::Run(void* entry) {
  auto* self = static_cast<Entry*>(entry);
  // Close runs on the serving thread once serve returns, which makes closed() true so the next
  // JoinFinished reaps this entry.
  self->serve(self->connection);
  self->connection->Close();
  return nullptr;
}

std::shared_ptr<Connection> ConnectionSet::Add(UniqueFd fd, const ServeFunction& serve) {
  JoinFinished();
  MutexLock lock(lock_);
  auto entry = std::make_unique<Entry>();
  // The number is counted up before the thread starts, so a client refused for want of a thread
  // still uses up a number.
  entry->connection = std::make_shared<Connection>(++addedCount_, std::move(fd), stop_);
  entry->serve = serve;
  if (entry->thread.Start(&Entry::Run, entry.get(), "sim connection", kParsingThreadStackSize) !=
      0) {
    // No thread for it: only this client is refused.
    entry->connection->Close();
    return nullptr;
  }
  entries_.push_back(std::move(entry));
  return entries_.back()->connection;
}

void ConnectionSet::ShutdownAll() {
  MutexLock lock(lock_);
  for (const auto& entry : entries_) entry->connection->Shutdown();
}

void ConnectionSet::CloseAll() {
  std::vector<std::unique_ptr<Entry>> all;
  stop_.Set();
  {
    MutexLock lock(lock_);
    for (const auto& entry : entries_) entry->connection->Shutdown();
    all.swap(entries_);
  }
  // Joined outside lock_, so a serving thread that still takes the lock before it ends cannot hold
  // the join up.
  for (auto& entry : all) entry->thread.Join();
  stop_.Reset();
}

void ConnectionSet::JoinFinished() {
  std::vector<std::unique_ptr<Entry>> finished;
  {
    MutexLock lock(lock_);
    // stable_partition keeps open entries at the front in their order; the finished tail is moved
    // out and joined without the lock.
    auto open = std::stable_partition(entries_.begin(), entries_.end(), [](const auto& entry) {
      return !entry->connection->closed();
    });
    finished.assign(std::make_move_iterator(open), std::make_move_iterator(entries_.end()));
    entries_.erase(open, entries_.end());
  }
  for (auto& entry : finished) entry->thread.Join();
}

size_t ConnectionSet::OpenCount() const {
  MutexLock lock(lock_);
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [](const auto& entry) {
    return !entry->connection->closed();
  }));
}

}  // namespace muxbridge::sim
