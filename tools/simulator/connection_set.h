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
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "simulator/worker_thread.h"

namespace muxbridge::sim {

class Connection {
 public:
  Connection(uint64_t number, int fd) : number_(number), fd_(fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // 1-based, in order of acceptance.
  uint64_t number() const { return number_; }
  // The descriptor, for the serving thread only (-1 once closed).
  int fd() const EXCLUDES(stateMu_);
  // Writes all of `data` (never raising SIGPIPE); writers on other threads
  // never interleave inside one call. False once closed or on error.
  bool Send(const void* data, size_t size) EXCLUDES(sendMu_, stateMu_);
  // Writes all of `data` unless the peer leaves it untaken for `patience`
  // milliseconds at a stretch; then shuts the connection down (the peer may
  // hold a partial message) and returns false. A peer that reads, however
  // slowly, is served; one that has stopped reading holds the caller for
  // no longer than `patience`.
  bool SendOrShutdown(const void* data, size_t size, int patience)
      EXCLUDES(sendMu_, stateMu_);
  // Shuts both directions down: the serving thread sees end of stream and a
  // blocked Send returns. Marks the connection as cut off by us.
  void Shutdown() EXCLUDES(stateMu_);
  // True when Shutdown() ended it rather than the peer.
  bool cutOff() const EXCLUDES(stateMu_);
  bool closed() const EXCLUDES(stateMu_);

 private:
  friend class ConnectionSet;
  void Close() EXCLUDES(sendMu_, stateMu_);

  const uint64_t number_;
  // Close() holds both locks, so a writer holding sendMu_ sees a stable fd_.
  Mutex sendMu_;
  mutable Mutex stateMu_;
  int fd_ GUARDED_BY(stateMu_);
  bool cutOff_ GUARDED_BY(stateMu_) = false;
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
  std::shared_ptr<Connection> Add(int fd, ServeFunction serve) EXCLUDES(mu_);
  // Shuts every open connection down; their threads end on their own.
  void ShutdownAll() EXCLUDES(mu_);
  // Shuts every connection down and joins every thread.
  void CloseAll() EXCLUDES(mu_);
  // Connections not closed yet.
  size_t OpenCount() const EXCLUDES(mu_);

 private:
  struct Entry {
    std::shared_ptr<Connection> connection;
    std::unique_ptr<WorkerThread> thread;
  };
  void JoinFinished() EXCLUDES(mu_);

  mutable Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  uint64_t addedCount_ GUARDED_BY(mu_) = 0;
};

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_CONNECTION_SET_H_
