#include "simulator/control_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/socket_io.h"
#include "simulator/accept_pacer.h"
#include "simulator/safe_text.h"

namespace muxbridge::sim {

namespace {

// A control line longer than this is answered with an error and dropped.
constexpr size_t kMaxLineLength = 4096;
// A control client with more replies than this unread is dropped: the loop
// never waits for a client to read.
constexpr size_t kMaxUnsentReplies = 64 * 1024;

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
  if (stop_.wakeFd() < 0 || !quit_.valid()) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  // Only our own user may drive the simulator.
  if (!socketPath.empty() && !socket_.Open(socketPath, 0600, error)) return false;
  inputFd_ = inputFd;
  answerInput_ = std::move(answerInput);
  stop_.Reset();
  thread_.Rearm();
  if (thread_.Start(&ControlLoop::RunLoop, this, "sim control", kParsingThreadStackSize) != 0) {
    error = "cannot start the control thread";
    Stop();
    return false;
  }
  return true;
}

void ControlLoop::Stop() {
  stop_.Set();
  thread_.Join();
  socket_.Close();
}

void ControlLoop::ExecuteLine(std::string line, const AnswerFunction& answer) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  ControlCommands::Outcome outcome = commands_.Execute(line);
  // The quit is signalled before it is answered: whoever has the answer
  // finds the quit under way.
  if (outcome.quit) quit_.Signal();
  // Replies quote serials and whole lines: control characters in them must
  // not reach a terminal or forge a line, nor stray bytes break its UTF-8.
  if (!outcome.reply.empty()) answer(EscapedText(outcome.reply));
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

void* ControlLoop::RunLoop(void* loop) {
  static_cast<ControlLoop*>(loop)->Run();
  return nullptr;
}

void ControlLoop::Run() {
  Stream input;
  input.fd = inputFd_;
  std::vector<Stream> clients;
  AcceptPacer pacer(socket_.fd());
  while (!stop_.IsSet()) {
    // Fixed slots first: stop, input, control socket; then the clients.
    std::vector<pollfd> fds = {
        {stop_.wakeFd(), POLLIN, 0}, {input.fd, POLLIN, 0}, {socket_.fd(), pacer.events(), 0}};
    for (const Stream& client : clients) {
      const short events = static_cast<short>((client.inputEnded ? 0 : POLLIN) |
                                              (client.output.empty() ? 0 : POLLOUT));
      fds.push_back({client.fd, events, 0});
    }
    if (poll(fds.data(), fds.size(), pacer.timeoutMilliseconds()) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0 && !ReadLines(input, answerInput_)) input.fd = -1;  // poll skips -1
    if ((fds[2].revents & POLLIN) != 0) AcceptClient(pacer, clients);
    for (size_t i = 0; i + 3 < fds.size(); ++i) {
      if (fds[i + 3].revents != 0 && !ServeClient(clients[i], fds[i + 3].revents)) {
        clients[i].owned.reset();
        clients[i].fd = -1;
      }
    }
    std::erase_if(clients, [](const Stream& client) { return client.fd < 0; });
  }
}

void ControlLoop::AcceptClient(AcceptPacer& pacer, std::vector<Stream>& clients) {
  UniqueFd fd = pacer.Accept();
  if (!fd.valid()) return;
  clients.emplace_back();
  clients.back().fd = fd.get();
  clients.back().owned = std::move(fd);
}

bool ControlLoop::ServeClient(Stream& client, short revents) {
  // Read only when told to: the descriptor blocks.
  const bool readable = (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  if (!client.inputEnded && readable &&
      !ReadLines(client, [&client](const std::string& reply) { client.output += reply + "\n"; })) {
    client.inputEnded = true;  // its replies may still be on their way
  }
  return Flush(client.fd, client.output) && client.output.size() <= kMaxUnsentReplies &&
         !(client.inputEnded && client.output.empty());
}

}  // namespace muxbridge::sim
