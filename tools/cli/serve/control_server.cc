/*
 * Runs the control socket on the event loop. Listen creates a Unix stream socket at a path: it
 * refuses a path where a server still answers and removes a stale socket file. Accept registers
 * each client under a new id in clients_. OnClient reads bytes into the client's input, TakeLines
 * cuts them into lines for the handler and queues each reply, and Flush sends what it can without
 * waiting, switching the watched events between reading and writing. Any step that may have called
 * Drop looks the id up again before it touches the client, since erasing from clients_ leaves the
 * Client reference dangling.
 */
#include "cli/serve/control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/serve/control_protocol.h"
#include "platform/socket.h"
#include "platform/socket_io.h"
#include "platform/stop_flag.h"

namespace muxbridge::cli::serve {
namespace {

// EPOLLRDHUP is included so that a peer's half-close raises an event and reaches the recv in
// OnClient that returns 0.
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;
// How long Listen's probe connect waits for a server already at the path before it treats the file
// as stale.
constexpr std::chrono::milliseconds kProbeTime{1000};

}  // namespace

// Root always gets /run. Others get XDG_RUNTIME_DIR only when it is set and absolute; otherwise
// the path falls back to /tmp with the effective uid, so uid 1000 gets /tmp/muxbridge-1000.sock.
std::string DefaultControlPath() {
  if (geteuid() == 0) return "/run/muxbridge.sock";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/muxbridge.sock";
  return "/tmp/muxbridge-" + std::to_string(geteuid()) + ".sock";
}

// Drop erases from the map, so the loop takes begin() afresh each time instead of iterating. The
// file is unlinked only when Listen succeeded, because listener_ is set only then.
ControlServer::~ControlServer() {
  while (!clients_.empty()) Drop(clients_.begin()->first);
  if (listener_.valid()) {
    loop_.Unwatch(watch_);
    listener_.reset();
    unlink(path_.c_str());
  }
}

bool ControlServer::Listen(const std::string& path, Error& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path also needs room for the terminating NUL copied below, so a path of exactly sizeof
  // sun_path bytes is refused too.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = Error(ENAMETOOLONG, path);
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat status {};
  // lstat examines a symlink itself, so a link at the path fails the socket-type check below
  // instead of being followed.
  if (lstat(path.c_str(), &status) == 0) {
    StopFlag never;
    Error probe;
    // A connect that succeeds within kProbeTime means a live server. The stop flag is a local one
    // that nothing sets, so only the deadline ends the attempt.
    if (SocketConnectUnix(path.c_str(), never, probe, std::chrono::steady_clock::now() + kProbeTime)
            .valid()) {
      error = Error(0, path + ": another muxbridge serve answers there");
      return false;
    }
    // Only a socket file that refused the probe is unlinked; any other kind of file is left in
    // place and refused.
    if (!S_ISSOCK(status.st_mode)) {
      error = Error(EEXIST, path + " (not a socket)");
      return false;
    }
    unlink(path.c_str());  // a socket nobody serves: left by a serve that died
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Clients cannot connect before listen, so the mode is set by then.
  if (!fd.valid() ||
      bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = Error::FromErrno(path);
    return false;
  }
  // The backlog is 64. On failure the file that bind created is removed, so it does not remain as
  // a stale socket.
  if (chmod(path.c_str(), 0600) != 0 || !SocketListen(fd.get(), 64)) {
    error = Error::FromErrno(path);
    unlink(path.c_str());
    return false;
  }
  // The callback captures this; the destructor unwatches it before the server goes away. An id of
  // 0 means the watch failed.
  watch_ = loop_.Watch(fd.get(), EPOLLIN, [this](uint32_t) { Accept(); });
  if (watch_ == 0) {
    error = Error::FromErrno(path);
    unlink(path.c_str());
    return false;
  }
  path_ = path;
  listener_ = std::move(fd);
  return true;
}

// Ids are collected first because Queue may Drop a client whose output is over the limit, and
// erasing while iterating clients_ would invalidate the loop. Each id is then looked up again.
void ControlServer::Broadcast(const std::string& line) {
  std::vector<uint64_t> subscribed;
  for (auto& [id, client] : clients_) {
    if (client.subscribed && !client.closing) subscribed.push_back(id);
  }
  for (const uint64_t id : subscribed) {
    const auto found = clients_.find(id);
    if (found != clients_.end()) Queue(id, found->second, line);
  }
}

// Accepts until SocketAccept returns an invalid descriptor. The map entry exists before the watch,
// so the callback's id resolves. If the watch fails, the entry is erased again.
void ControlServer::Accept() {
  for (;;) {
    UniqueFd fd = SocketAccept(listener_.get(), SOCK_NONBLOCK);
    if (!fd.valid()) return;
    const uint64_t id = nextClient_++;
    Client& client = clients_[id];
    client.watch =
        loop_.Watch(fd.get(), kReadEvents, [this, id](uint32_t events) { OnClient(id, events); });
    client.fd = std::move(fd);
    if (client.watch == 0) clients_.erase(id);
  }
}

void ControlServer::OnClient(uint64_t id, uint32_t events) {
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  Client& client = found->second;
  // Pending output is drained first; a false from Flush means the client was dropped and must not
  // be touched.
  if ((events & EPOLLOUT) && !Flush(id, client)) return;
  // A closing client's input is ignored; only its output is still sent.
  if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) || client.closing) return;
  char buffer[16384];
  for (;;) {
    const ssize_t count = recv(client.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (count < 0) {
      Drop(id);
      return;
    }
    // End of stream. Half a line gets an error reply. A non-subscriber closes once its replies are
    // gone. A subscriber that is gone both ways is dropped. Otherwise reads stop being watched, so
    // EPOLLRDHUP does not fire again, and only EPOLLOUT stays while output is pending.
    if (count == 0) {
      // A subscriber may end its side and keep reading.
      if (!client.input.empty()) {
        Refuse(id, client, "the request has no line end");
      } else if (!client.subscribed) {
        client.closing = true;
        Flush(id, client);
      } else if (events & (EPOLLHUP | EPOLLERR)) {
        Drop(id);  // gone both ways: nobody to read the events
      } else {
        loop_.Change(client.watch, client.output.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
      }
      return;
    }
    client.input.append(buffer, static_cast<size_t>(count));
    if (!TakeLines(id, client)) return;
    // Input left over without a line end is limited too; 70000 bytes with no '\n' are refused
    // here.
    if (client.input.size() > kMaxRequestLine) {
      Refuse(id, client, "request line longer than " + std::to_string(kMaxRequestLine) + " bytes");
      return;
    }
  }
}

// Scans from start for each '\n' and hands the handler the line without a trailing CR. The
// consumed prefix is erased once at the end, and scanning stops when the client becomes closing.
// Input "list\r\nhea" gives the handler "list" and leaves "hea".
bool ControlServer::TakeLines(uint64_t id, Client& client) {
  size_t start = 0;
  for (size_t end; !client.closing && (end = client.input.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = client.input.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // One recv can bring a line longer than the limit together with its end, so complete lines are
    // checked as well.
    if (line.size() > kMaxRequestLine) {
      Refuse(id, client, "request line longer than " + std::to_string(kMaxRequestLine) + " bytes");
      return false;
    }
    const Answer answer = handler_(line);
    // The handler may have dropped clients; this one is looked up again.
    const auto found = clients_.find(id);
    if (found == clients_.end()) return false;
    // A subscription stays on once any answer asks for it.
    client.subscribed = client.subscribed || answer.subscribe;
    Queue(id, client, answer.reply);
    // Queue drops the client when its output would pass kMaxPendingOutput.
    if (clients_.count(id) == 0) return false;
    if (answer.close) {
      client.closing = true;
      if (!Flush(id, client)) return false;
    }
  }
  client.input.erase(0, start);
  return clients_.count(id) != 0;
}

// The limit counts the added newline. A client whose unread output would pass the limit is dropped
// with no error line, since nothing more can be queued to it.
void ControlServer::Queue(uint64_t id, Client& client, const std::string& line) {
  if (client.output.size() + line.size() + 1 > kMaxPendingOutput) {
    Drop(id);  // a reader that does not keep up
    return;
  }
  client.output += line;
  client.output += '\n';
  Flush(id, client);
}

// SendWithoutWaiting may send only part; the rest stays queued. Afterwards reads are watched
// unless the client is closing, and EPOLLOUT only while output is pending, so an idle client does
// not wake the loop on writability.
bool ControlServer::Flush(uint64_t id, Client& client) {
  if (!client.output.empty()) {
    const ssize_t sent =
        SendWithoutWaiting(client.fd.get(), client.output.data(), client.output.size());
    if (sent < 0) {
      Drop(id);
      return false;
    }
    client.output.erase(0, static_cast<size_t>(sent));
  }
  if (client.output.empty() && client.closing) {
    Drop(id);
    return false;
  }
  const uint32_t events = (client.closing ? 0 : kReadEvents) |
                          (client.output.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
  loop_.Change(client.watch, events);
  return true;
}

// Discards pending input and appends the error directly, bypassing Queue's limit. The client is
// marked closing, so it is dropped once that line is out.
void ControlServer::Refuse(uint64_t id, Client& client, const std::string& reason) {
  client.input.clear();
  client.closing = true;
  client.output += ErrorReply(reason) + "\n";
  Flush(id, client);
}

// The watch is removed before the entry is erased; any Client reference to it is invalid
// afterwards.
void ControlServer::Drop(uint64_t id) {
  const auto found = clients_.find(id);
  if (found == clients_.end()) return;
  loop_.Unwatch(found->second.watch);
  clients_.erase(found);
}

}  // namespace muxbridge::cli::serve
