// A simulated device service on a plain Unix-domain socket, without the
// daemon's framing: a client that connects is straight in the service. It
// gives benchmarks a baseline with no proxy and no daemon in the path (and
// `socat` can relay the same traffic from TCP). There is no device: the
// serial and lockdown services tell empty texts.
//
// Thread safety as UsbmuxdSimulator: any thread, the destructor excepted.
// Threads: one accept thread while serving and one per client; Stop() joins
// them. The observer runs on them.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_UNIX_SERVICE_SERVER_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_UNIX_SERVICE_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "simulator/recording.h"
#include "simulator/service_config.h"
#include "simulator/service_runner.h"
#include "simulator/socket_server.h"

namespace muxbridge::sim {

class UnixServiceServer {
 public:
  UnixServiceServer(std::string path, ServiceConfig config);
  // Stop().
  ~UnixServiceServer();
  UnixServiceServer(const UnixServiceServer&) = delete;
  UnixServiceServer& operator=(const UnixServiceServer&) = delete;

  // Binds the path as UsbmuxdSimulator::Start does (refusing a served path)
  // and starts serving. False with a one-line reason in `error`.
  bool Start(std::string& error) { return server_.Start(error); }
  // Closes the socket (removing its own file), ends and joins every client.
  void Stop() { server_.Stop(); }
  const std::string& path() const { return server_.path(); }

  // Called with one line per finished client; must not call back in.
  void SetObserver(std::function<void(const std::string& line)> observer) EXCLUDES(observerLock_);

  // Waits until the `index`-th (0-based, in order of finishing) client has
  // finished and copies its record (port 0, device 0); false once it is
  // older than the records kept.
  bool WaitForServiceRecord(size_t index, ServiceRecord& out,
                            std::chrono::milliseconds deadline = kDefaultWait);

 private:
  void Serve(const std::shared_ptr<Connection>& connection) EXCLUDES(observerLock_);

  const ServiceConfig config_;
  Mutex observerLock_;
  std::function<void(const std::string&)> observer_ GUARDED_BY(observerLock_);
  Recording<ServiceRecord> records_;
  // Last: its threads use everything above, and it joins them first.
  SocketServer server_;
};

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_UNIX_SERVICE_SERVER_H_
