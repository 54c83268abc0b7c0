// The control socket of serve: a Unix socket (mode 0600) served on the
// event loop, a JSON request per line in, JSON lines out. Each client has
// a bounded input line and output queue; one that sends a line too long,
// half a line before its end, or more than its queue holds is answered
// with an error where it can be and closed, without touching the others.
// Used on the loop thread only; the loop outlives it.
#ifndef MUXBRIDGE_TOOLS_CLI_SERVE_CONTROL_SERVER_H_
#define MUXBRIDGE_TOOLS_CLI_SERVE_CONTROL_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/error.h"
#include "platform/event_loop.h"
#include "platform/unique_fd.h"

namespace muxbridge::cli::serve {

// $XDG_RUNTIME_DIR/muxbridge.sock, or /run/muxbridge.sock for root.
std::string DefaultControlPath();

// The longest request line, and the most output a client may leave unread.
inline constexpr size_t kMaxRequestLine = 64 * 1024;
inline constexpr size_t kMaxPendingOutput = 4 * 1024 * 1024;

class ControlServer {
 public:
  // What to do with a request line.
  struct Answer {
    std::string reply;       // lines, without the last one's end
    bool subscribe = false;  // the client gets every Broadcast from now on
    bool close = false;      // closed once the reply has gone
  };
  using Handler = std::function<Answer(const std::string& line)>;

  ControlServer(EventLoop& loop, Handler handler) : loop_(loop), handler_(std::move(handler)) {}
  // Closes every client and the socket, and removes its file.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on `path`. A path where a server answers is refused (another
  // serve runs there); a stale socket file is replaced.
  bool Listen(const std::string& path, Error& error);
  // Sends `line` to every subscribed client.
  void Broadcast(const std::string& line);

  size_t clientCount() const { return clients_.size(); }

 private:
  struct Client {
    UniqueFd fd;
    EventLoop::Id watch = 0;
    std::string input;
    std::string output;
    bool subscribed = false;
    bool closing = false;  // closed once its output is gone
  };

  void Accept();
  void OnClient(uint64_t id, uint32_t events);
  // Takes the complete lines of the client's input; false when it closed.
  bool TakeLines(uint64_t id, Client& client);
  void Queue(uint64_t id, Client& client, const std::string& line);
  // Sends what it can; false when the client closed.
  bool Flush(uint64_t id, Client& client);
  void Refuse(uint64_t id, Client& client, const std::string& reason);
  void Drop(uint64_t id);

  EventLoop& loop_;
  Handler handler_;
  std::string path_;
  UniqueFd listener_;
  EventLoop::Id watch_ = 0;
  uint64_t nextClient_ = 1;
  std::map<uint64_t, Client> clients_;
};

}  // namespace muxbridge::cli::serve

#endif  // MUXBRIDGE_TOOLS_CLI_SERVE_CONTROL_SERVER_H_
