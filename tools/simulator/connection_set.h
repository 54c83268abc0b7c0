// The client connections of one server, each served on a thread of its own.
//
// A Connection is owned jointly by its set and by whoever holds a pointer to
// it; its descriptor is closed only by its own serving thread, after the
// serve function returns. Any thread may Send to it or shut it down. The set
// joins every thread it started: finished ones whenever a connection is
// added, all of them in CloseAll() and the destructor. Callable from any
// thread except the serving threads themselves, which must not call
// CloseAll().
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_CONNECTION_SET_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_CONNECTION_SET_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/named_thread.h"
#include "platform/stop_flag.h"
#include "platform/thread_annotations.h"
#include "platform/unique_fd.h"

namespace muxbridge::sim {

class Connection {
 public:
  // `stop` (the set's) must outlive the connection.
  Connection(uint64_t number, UniqueFd fd, const StopFlag& stop)
      : number_(number), stop_(stop), fd_(std::move(fd)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // 1-based, in order of acceptance.
  uint64_t number() const { return number_; }
  // The descriptor, for the serving thread only (-1 once closed).
  int fd() const EXCLUDES(stateLock_);
  // Set when the set closes every connection: waits on the connection end.
  const StopFlag& stop() const { return stop_; }
  // Writes all of `data` (never raising SIGPIPE); writers on other threads
  // never interleave inside one call. False once closed or on error.
  bool Send(const void* data, size_t size) EXCLUDES(sendLock_, stateLock_);
  // Writes all of `data` unless the peer leaves it untaken for `patience`
  // milliseconds at a stretch; then shuts the connection down (the peer may
  // hold a partial message) and returns false. A peer that reads, however
  // slowly, is served; one that has stopped reading holds the caller for
  // no longer than `patience`.
  bool SendOrShutdown(const void* data, size_t size, int patience) EXCLUDES(sendLock_, stateLock_);
  // Shuts both directions down: the serving thread sees end of stream and a
  // blocked Send returns. Marks the connection as cut off by us.
  void Shutdown() EXCLUDES(stateLock_);
  // True when Shutdown() ended it rather than the peer.
  bool cutOff() const EXCLUDES(stateLock_);
  bool closed() const EXCLUDES(stateLock_);

 private:
  friend class ConnectionSet;
  void Close() EXCLUDES(sendLock_, stateLock_);

  const uint64_t number_;
  const StopFlag& stop_;
  // Close() holds both locks, so a writer holding sendLock_ sees a stable fd_.
  Mutex sendLock_;
  mutable Mutex stateLock_;
  UniqueFd fd_ GUARDED_BY(stateLock_);
  bool cutOff_ GUARDED_BY(stateLock_) = false;
};

class ConnectionSet {
 public:
  using ServeFunction = std::function<void(const std::shared_ptr<Connection>&)>;

  ConnectionSet() = default;
  // CloseAll().
  ~ConnectionSet();
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  // Takes ownership of the accepted `fd` and runs `serve` on a new thread;
  // the descriptor is closed when `serve` returns. Null (and `fd` closed)
  // when no thread can be started.
  std::shared_ptr<Connection> Add(UniqueFd fd, const ServeFunction& serve) EXCLUDES(lock_);
  // Shuts every open connection down; their threads end on their own.
  void ShutdownAll() EXCLUDES(lock_);
  // Shuts every connection down and joins every thread; the set then takes
  // connections again.
  void CloseAll() EXCLUDES(lock_);
  // Connections not closed yet.
  size_t OpenCount() const EXCLUDES(lock_);

 private:
  // One connection and the thread serving it; on the heap, so the thread
  // can keep a pointer to it while the list changes.
  struct Entry {
    std::shared_ptr<Connection> connection;
    ServeFunction serve;
    NamedThread thread;
    static void* Run(void* entry);
  };
  void JoinFinished() EXCLUDES(lock_);

  StopFlag stop_;
  mutable Mutex lock_;
  std::vector<std::unique_ptr<Entry>> entries_ GUARDED_BY(lock_);
  uint64_t addedCount_ GUARDED_BY(lock_) = 0;
};

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_CONNECTION_SET_H_
