// A server on a Unix-domain socket file: one accept thread hands each client
// to a serve function running on a thread of its own (a ConnectionSet).
// The socket file is bound and removed safely (UnixSocketFile).
//
// Start and Stop are serialised; every other method may be called from any
// thread. The serve function runs on the connections' threads and must not
// call Start or Stop.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_UNIX_SERVER_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_UNIX_SERVER_H_

#include <string>

#include "platform/mutex.h"
#include "platform/named_thread.h"
#include "platform/stop_flag.h"
#include "platform/thread_annotations.h"
#include "simulator/connection_set.h"
#include "simulator/unix_socket_file.h"

namespace muxbridge::sim {

class UnixServer {
 public:
  UnixServer(std::string path, ConnectionSet::ServeFunction serve);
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

 private:
  static void* RunAcceptLoop(void* server);
  void AcceptLoop();

  const std::string path_;
  const ConnectionSet::ServeFunction serve_;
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
