// A server on listening sockets: a Unix-domain socket file and any number of
// TCP sockets, each with an accept thread that hands every client to a serve
// function running on a thread of its own (one ConnectionSet for all, so
// connections are numbered in one series whatever socket they came on). The
// socket file is bound and removed safely (UnixSocketFile). Open client
// connections are capped (each costs a thread): one over the limit is
// closed as soon as it is accepted, and a line says so.
//
// Start, StartTcp and Stop are serialised; every other method may be called
// from any thread. The serve function runs on the connections' threads and
// must not call Start, StartTcp or Stop.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_SOCKET_SERVER_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_SOCKET_SERVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/named_thread.h"
#include "platform/stop_flag.h"
#include "platform/thread_annotations.h"
#include "platform/unique_fd.h"
#include "platform/unix_socket_file.h"
#include "simulator/connection_set.h"

namespace muxbridge::sim {

// Far more clients at once than any test or benchmark opens.
inline constexpr size_t kDefaultConnectionLimit = 1024;

class SocketServer {
 public:
  using NoteFunction = std::function<void(const std::string& line)>;

  // `path` empty: no Unix socket, TCP only. `note` (may be empty) is called
  // on an accept thread with a line for each client refused.
  SocketServer(std::string path, ConnectionSet::ServeFunction serve, NoteFunction note = {});
  // Stop().
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Binds the path (anyone may connect, as to the real daemon) and starts
  // accepting there. True without doing anything when already serving it or
  // when there is no path; false with a one-line reason in `error` otherwise.
  bool Start(std::string& error) EXCLUDES(lifecycleLock_);
  // Listens on TCP `host` (an IPv4 or IPv6 address text) and `port` (0:
  // one the system picks) and starts accepting there too. False with a
  // one-line reason in `error`.
  bool StartTcp(const std::string& host, uint16_t port, std::string& error)
      EXCLUDES(lifecycleLock_);
  // Stops accepting everywhere, closes every listening socket (removing the
  // socket file), then shuts every connection down and joins its thread.
  // Idempotent; Start and StartTcp may serve again afterwards.
  void Stop() EXCLUDES(lifecycleLock_);

  const std::string& path() const { return path_; }
  // "HOST:PORT" ("[HOST]:PORT" for IPv6) of each TCP socket served, with
  // the port as bound, in order of starting.
  std::vector<std::string> TcpAddresses() const EXCLUDES(lifecycleLock_);
  // The port of the first TCP socket served; 0 when none.
  uint16_t tcpPort() const EXCLUDES(lifecycleLock_);
  ConnectionSet& connections() { return connections_; }
  // At most `limit` client connections open at once; later ones are
  // refused until one closes.
  void SetConnectionLimit(size_t limit) { limit_ = limit; }

 private:
  // One listening socket and the thread accepting on it.
  struct Listening {
    SocketServer* server = nullptr;
    UnixSocketFile file;  // the Unix socket's
    UniqueFd tcp;         // a TCP socket's
    int fd = -1;
    std::string address;  // TCP: as TcpAddresses() gives it
    uint16_t port = 0;    // TCP: as bound
    NamedThread thread;
    static void* Run(void* listening);
  };
  // Starts the accept thread of `listening` and keeps it; false (and it is
  // closed) when no thread can be had.
  bool Launch(std::unique_ptr<Listening> listening, std::string& error) REQUIRES(lifecycleLock_);
  void AcceptLoop(const Listening& listening);
  // Serves the client, or closes it when the limit is reached.
  void Admit(UniqueFd fd, bool tcp);

  const std::string path_;
  const ConnectionSet::ServeFunction serve_;
  const NoteFunction note_;
  std::atomic<size_t> limit_{kDefaultConnectionLimit};
  mutable Mutex lifecycleLock_;
  std::vector<std::unique_ptr<Listening>> listening_ GUARDED_BY(lifecycleLock_);
  // Set by Stop(): ends the accept loops.
  StopFlag stopAccepting_;
  ConnectionSet connections_;
};

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_SOCKET_SERVER_H_
