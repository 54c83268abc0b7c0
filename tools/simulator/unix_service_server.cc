/*
 * Serves a simulated device service straight on a Unix-domain socket, with no daemon framing in
 * front of it. The SocketServer member accepts clients and runs Serve on a thread per client.
 * Serve connects a relay server first when the config asks for one, then runs the service on the
 * client's socket. It appends the finished run to records_ and hands one summary line to the
 * observer. WaitForServiceRecord blocks on records_ until the wanted run, counted in finishing
 * order, is there.
 */
#include "simulator/unix_service_server.h"

#include <deque>
#include <utility>
#include <vector>

namespace muxbridge::sim {

UnixServiceServer::UnixServiceServer(std::string path, ServiceConfig config)
    : config_(std::move(config)),
      server_(std::move(path),
              [this](const std::shared_ptr<Connection>& connection) { Serve(connection); }) {}

UnixServiceServer::~UnixServiceServer() { Stop(); }

void UnixServiceServer::SetObserver(std::function<void(const std::string& line)> observer) {
  MutexLock lock(observerLock_);
  observer_ = std::move(observer);
}

void UnixServiceServer::Serve(const std::shared_ptr<Connection>& connection) {
  std::string line = path() + " client " + std::to_string(connection->number()) + ": ";
  UniqueFd server;
  if (config_.kind == ServiceKind::Relay) {
    std::string error;
    server = ConnectRelayServer(config_, connection->stop(), error);
    if (!server.valid()) line += "relay failed, " + error;
  }
  if (config_.kind != ServiceKind::Relay || server.valid()) {
    ServiceRecord record =
        RunService(connection->fd(), config_, connection->stop(), {}, std::move(server));
    // The server's own shutdown looks to the service like the peer's end of stream, so a run that
    // was cut off is never counted as completed.
    if (connection->cutOff()) record.completed = false;
    record.connection = connection->number();
    records_.Append(record);
    line += ServiceRecordText(record);
  }
  MutexLock lock(observerLock_);
  if (observer_) observer_(line);
}

bool UnixServiceServer::WaitForServiceRecord(size_t index, ServiceRecord& out,
                                             std::chrono::milliseconds deadline) {
  return records_.WaitFor(
      [&](const std::deque<ServiceRecord>& records, size_t dropped) {
        // Records older than the kept window were dropped from the front, so indices are shifted:
        // with 5 dropped, index 7 is records[2], and any index below 5 is never found.
        if (index < dropped || records.size() <= index - dropped) return false;
        out = records[index - dropped];
        return true;
      },
      deadline);
}

}  // namespace muxbridge::sim
