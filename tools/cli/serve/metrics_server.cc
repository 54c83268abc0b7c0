/*
 * Serves GET /metrics over HTTP with libmicrohttpd inside the event loop. Listen opens the TCP
 * listener itself, hands it to a daemon started in MHD_USE_EPOLL mode, and watches the daemon's
 * epoll descriptor. Each readiness calls Run, which lets the daemon work and re-arms a single loop
 * timer from the daemon's own timeout. Answer, the access handler, builds the whole body at once
 * from the server's text function.
 */
#include "cli/serve/metrics_server.h"

#include <microhttpd.h>

#include <cerrno>
#include <cstring>

#include "cli/serve/metrics_text.h"
#include "platform/socket.h"

namespace muxbridge::cli::serve {
namespace {

// The connection cap and the idle timeout in seconds that are passed to the daemon.
constexpr unsigned kMostClients = 64;
constexpr unsigned kClientSeconds = 10;

// At most five digits are checked before stoul, so stoul cannot throw. "99999" passes the length
// check and fails the range test. 0 is accepted and lets the system choose the port.
std::optional<uint16_t> Port(const std::string& text) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(text);
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// The daemon's access handler: one answer per request, made at once.
MHD_Result Answer(void* self, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t* uploadSize, void** state) {
  // The first call for a request only announces it.
  if (*state == nullptr) {
    *state = self;
    return MHD_YES;
  }
  // A request body is discarded by marking it consumed; the answer is sent on the call that sees
  // no more upload.
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  const bool get = std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
  const bool found = std::strcmp(url, "/metrics") == 0;
  // POST /metrics gives 405 "only GET", GET /x gives 404, and GET or HEAD /metrics gives 200 with
  // the metrics content type.
  const std::string body = !get    ? "only GET\n"
                           : found ? static_cast<const MetricsServer*>(self)->Text()
                                   : "see /metrics\n";
  // MUST_COPY is needed because body is a local string freed when Answer returns.
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type",
                          found && get ? kMetricsContentType : "text/plain; charset=utf-8");
  const unsigned status = !get    ? MHD_HTTP_METHOD_NOT_ALLOWED
                          : found ? MHD_HTTP_OK
                                  : MHD_HTTP_NOT_FOUND;
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

// The bracketed form needs "]:". Otherwise the last colon splits the text: "::1:9100" gives host
// "::1" and port 9100, and "9100" gives 127.0.0.1. A host for which SocketAddressFamily finds no
// family is refused.
std::optional<HostPort> ParseHostPort(const std::string& text) {
  std::string host = "127.0.0.1";
  std::string port = text;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto number = Port(port);
  if (!number || SocketAddressFamily(host) == AF_UNSPEC) return std::nullopt;
  return HostPort{host, *number};
}

// The watch and timer are removed before the daemon stops, so no loop callback runs Run on a
// stopped daemon.
MetricsServer::~MetricsServer() {
  loop_.Unwatch(watch_);
  loop_.Cancel(timer_);
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

bool MetricsServer::Listen(const HostPort& address, Error& error) {
  UniqueFd fd = SocketListenTcp(address.host, address.port, 16, error);
  if (!fd.valid()) return false;
  port_ = SocketLocalPort(fd.get());
  daemon_ =
      MHD_start_daemon(MHD_USE_EPOLL, 0, nullptr, nullptr, &Answer, this, MHD_OPTION_LISTEN_SOCKET,
                       fd.get(), MHD_OPTION_CONNECTION_LIMIT, kMostClients,
                       MHD_OPTION_CONNECTION_TIMEOUT, kClientSeconds, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    error =
        Error(EINVAL, HostPortText(address.host, address.port) + ": the HTTP server did not start");
    return false;
  }
  // Released only after the daemon started; on failure the descriptor is still owned by fd.
  fd.release();  // the daemon's now, closed by MHD_stop_daemon
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  // A missing info and a failed watch both leave watch_ at 0.
  watch_ = info == nullptr ? 0 : loop_.Watch(info->epoll_fd, EPOLLIN, [this](uint32_t) { Run(); });
  if (watch_ == 0) {
    error =
        Error(EINVAL, HostPortText(address.host, address.port) + ": cannot watch the HTTP server");
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    return false;
  }
  return true;
}

// Any earlier timer is cancelled, and a new one is set only when the daemon reports a timeout. The
// timer callback clears timer_ before calling Run, so Run cancels nothing stale.
void MetricsServer::Run() {
  MHD_run(daemon_);
  loop_.Cancel(timer_);
  timer_ = 0;
  MHD_UNSIGNED_LONG_LONG timeout = 0;
  if (MHD_get_timeout(daemon_, &timeout) == MHD_YES) {
    timer_ = loop_.After(std::chrono::milliseconds(timeout), [this] {
      timer_ = 0;
      Run();
    });
  }
}

}  // namespace muxbridge::cli::serve
