// Serves the metrics over HTTP (GET /metrics) with libmicrohttpd, driven
// by the event loop: the daemon's epoll descriptor is watched there and
// its time-outs set as loop timers, so it adds no thread and, with no
// client, no wake-up. Used on the loop thread only; the loop outlives it.
#ifndef MUXBRIDGE_TOOLS_CLI_SERVE_METRICS_SERVER_H_
#define MUXBRIDGE_TOOLS_CLI_SERVE_METRICS_SERVER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/event_loop.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace muxbridge::cli::serve {

struct HostPort {
  std::string host;  // numeric
  uint16_t port = 0;
};

// "ADDR:PORT", "[V6ADDR]:PORT" or "PORT" (then on 127.0.0.1), the address
// numeric; nothing for others.
std::optional<HostPort> ParseHostPort(const std::string& text);

class MetricsServer {
 public:
  // `text` makes the body of each answer, on the loop thread.
  MetricsServer(EventLoop& loop, std::function<std::string()> text)
      : loop_(loop), text_(std::move(text)) {}
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  bool Listen(const HostPort& address, Error& error);
  // The port listened on (the one the system chose for port 0).
  uint16_t port() const { return port_; }
  // The body of an answer to GET /metrics.
  std::string Text() const { return text_(); }

 private:
  // Runs the daemon, then sets the timer it asks for.
  void Run();

  EventLoop& loop_;
  std::function<std::string()> text_;
  MHD_Daemon* daemon_ = nullptr;
  EventLoop::Id watch_ = 0;
  EventLoop::Id timer_ = 0;
  uint16_t port_ = 0;
};

}  // namespace muxbridge::cli::serve

#endif  // MUXBRIDGE_TOOLS_CLI_SERVE_METRICS_SERVER_H_
