#include "simulator/control_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "simulator/socket_bytes.h"

namespace muxbridge::sim {

namespace {

// A control line longer than this is answered with an error and dropped.
constexpr size_t kMaxLineLength = 4096;
// A control client with more replies than this unread is dropped: the loop
// never waits for a client to read.
constexpr size_t kMaxUnsentReplies = 64 * 1024;

void Signal(int eventFd) {
  uint64_t one = 1;
  while (write(eventFd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

// Writes what the socket takes now of a control client's replies; false
// when the client is gone.
bool Flush(int fd, std::string& output) {
  const ssize_t sent = SendWithoutWaiting(fd, output.data(), output.size());
  if (sent < 0) return false;
  output.erase(0, static_cast<size_t>(sent));
  return true;
}

}  // namespace

ControlLoop::~ControlLoop() { Stop(); }

bool ControlLoop::Start(int inputFd, AnswerFunction answerInput, const std::string& socketPath,
                        std::string& error) {
  // Only our own user may drive the simulator.
  if (!socketPath.empty() && !socket_.Open(socketPath, 0600, error)) return false;
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  quitFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0 || quitFd_ < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    Stop();
    return false;
  }
  inputFd_ = inputFd;
  answerInput_ = std::move(answerInput);
  if (!thread_.Start([this] { Run(); }, "sim control")) {
    error = "cannot start the control thread";
    Stop();
    return false;
  }
  return true;
}

void ControlLoop::Stop() {
  if (wakeFd_ >= 0) Signal(wakeFd_);
  thread_.Join();
  for (int* fd : {&wakeFd_, &quitFd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  socket_.Close();
}

void ControlLoop::ExecuteLine(std::string line, const AnswerFunction& answer) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  ControlCommands::Outcome outcome = commands_.Execute(line);
  // The quit is signalled before it is answered: whoever has the answer
  // finds the quit under way.
  if (outcome.quit) Signal(quitFd_);
  if (!outcome.reply.empty()) answer(outcome.reply);
}

bool ControlLoop::ReadLines(Stream& stream, const AnswerFunction& answer) {
  char buffer[4096];
  ssize_t n;
  do {
    n = read(stream.fd, buffer, sizeof(buffer));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // A last line without its line end still counts.
    if (n == 0 && !stream.discarding && !stream.pending.empty()) {
      ExecuteLine(std::move(stream.pending), answer);
    }
    stream.pending.clear();
    return false;
  }
  TakeBytes(stream, buffer, static_cast<size_t>(n), answer);
  return true;
}

void ControlLoop::TakeBytes(Stream& stream, const char* data, size_t size,
                            const AnswerFunction& answer) {
  while (size > 0) {
    const char* end = static_cast<const char*>(std::memchr(data, '\n', size));
    const size_t part = end != nullptr ? static_cast<size_t>(end - data) : size;
    // An over-long line is answered once, the moment it is known to be too
    // long, and then skipped up to its line end whatever the reads' sizes.
    if (!stream.discarding) {
      stream.pending.append(data, part);
      if (stream.pending.size() > kMaxLineLength) {
        stream.pending.clear();
        stream.discarding = true;
        answer("error: line too long");
      }
    }
    if (end == nullptr) return;
    if (!stream.discarding) ExecuteLine(std::move(stream.pending), answer);
    stream.pending.clear();
    stream.discarding = false;
    data += part + 1;
    size -= part + 1;
  }
}

void ControlLoop::Run() {
  Stream input;
  input.fd = inputFd_;
  std::vector<Stream> clients;
  for (;;) {
    // Fixed slots first: wake-up, input, control socket; then the clients.
    std::vector<pollfd> fds = {
        {wakeFd_, POLLIN, 0}, {input.fd, POLLIN, 0}, {socket_.fd(), POLLIN, 0}};
    for (const Stream& client : clients) {
      const short events = static_cast<short>((client.inputEnded ? 0 : POLLIN) |
                                              (client.output.empty() ? 0 : POLLOUT));
      fds.push_back({client.fd, events, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0 && !ReadLines(input, answerInput_)) input.fd = -1;  // poll skips -1
    if ((fds[2].revents & POLLIN) != 0) {
      int fd = accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        clients.emplace_back();
        clients.back().fd = fd;
      }
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      Stream& client = clients[i];
      if (i + 3 >= fds.size() || fds[i + 3].revents == 0) continue;
      // Read only when told to: the descriptor blocks.
      const bool readable = (fds[i + 3].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if (!client.inputEnded && readable &&
          !ReadLines(client, [&client](const std::string& reply) {
            client.output += reply + "\n";
          })) {
        client.inputEnded = true;  // its replies may still be on their way
      }
      if (!Flush(client.fd, client.output) || client.output.size() > kMaxUnsentReplies ||
          (client.inputEnded && client.output.empty())) {
        close(client.fd);
        client.fd = -1;
      }
    }
    std::erase_if(clients, [](const Stream& client) { return client.fd < 0; });
  }
  for (const Stream& client : clients) close(client.fd);
}

}  // namespace muxbridge::sim
