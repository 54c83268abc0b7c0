// A server on a Unix-domain socket file: one accept thread hands each client
// to a serve function running on a thread of its own (a ConnectionSet).
// The socket file is bound and removed safely (UnixSocketFile). Open client
// connections are capped (each costs a thread): one over the limit is
// closed as soon as it is accepted, and a line says so.
//
// Start and Stop are serialised; every other method may be called from any
// thread. The serve function runs on the connections' threads and must not
// call Start or Stop.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_UNIX_SERVER_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_UNIX_SERVER_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/mutex.h"
#include "platform/named_thread.h"
#include "platform/stop_flag.h"
#include "platform/thread_annotations.h"
#include "simulator/connection_set.h"
#include "simulator/unix_socket_file.h"

namespace muxbridge::sim {

// Far more clients at once than any test or benchmark opens.
inline constexpr size_t kDefaultConnectionLimit = 1024;

class UnixServer {
 public:
  using NoteFunction = std::function<void(const std::string& line)>;

  // `note` (may be empty) is called on the accept thread with a line for
  // each client refused.
  UnixServer(std::string path, ConnectionSet::ServeFunction serve, NoteFunction note = {});
  // Stop().
  ~UnixServer();
  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;

  // Binds the path and starts accepting. True without doing anything when
  // already serving; false with a one-line reason in `error` otherwise.
  bool Start(std::string& error) EXCLUDES(lifecycleLock_);
  // Stops accepting, removes the socket file, then shuts every connection
  // down and joins its thread. Idempotent.
  void Stop() EXCLUDES(lifecycleLock_);

  const std::string& path() const { return path_; }
  ConnectionSet& connections() { return connections_; }
  // At most `limit` client connections open at once; later ones are
  // refused until one closes.
  void SetConnectionLimit(size_t limit) { limit_ = limit; }

 private:
  static void* RunAcceptLoop(void* server);
  void AcceptLoop();
  // Serves the client, or closes it when the limit is reached.
  void Admit(UniqueFd fd);

  const std::string path_;
  const ConnectionSet::ServeFunction serve_;
  const NoteFunction note_;
  std::atomic<size_t> limit_{kDefaultConnectionLimit};
  Mutex lifecycleLock_;
  UnixSocketFile socket_ GUARDED_BY(lifecycleLock_);
  // Set by Stop(): ends the accept loop.
  StopFlag stopAccepting_;
  // The accept loop's copy of the listening descriptor, which stays open
  // until the loop is joined.
  int listenFd_ = -1;
  NamedThread acceptThread_ GUARDED_BY(lifecycleLock_);
  ConnectionSet connections_;
};

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_UNIX_SERVER_H_
