#include "proxy/forwarder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "platform/socket_io.h"

namespace muxbridge {
namespace {

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Waits until `fd` is ready in `direction`; false once the direction is to
// end (its stop, or a failed wait).
bool Wait(Forwarder& forwarder, int fd, SocketDirection direction) {
  std::string error;  // gathered by the socket calls, never logged
  return WaitForSocket(fd, direction, forwarder.stopRequested, error);
}

// The source ended its stream. A stop shuts the daemon socket down, which
// also reads as an end here: that one is not passed on, the stopping
// thread ends the connection its own way.
ForwardEnd SourceEnded(Forwarder& forwarder) {
  if (forwarder.sourceEnd == SourceEnd::PassOn && !forwarder.stopRequested.IsSet()) {
    shutdown(forwarder.toSocket, SHUT_WR);
  }
  return ForwardEnd::SourceEnded;
}

// The end of a direction whose loop was left without a verdict of its own.
ForwardEnd StoppedOr(Forwarder& forwarder, ForwardEnd otherwise) {
  return forwarder.stopRequested.IsSet() ? ForwardEnd::Stopped : otherwise;
}

// Sends all `length` bytes to `toSocket`, trying first and waiting only when
// the socket takes nothing. False when the destination failed or a stop came.
bool SendAllNow(Forwarder& forwarder, const char* data, size_t length) {
  while (length > 0 && !forwarder.stopRequested.IsSet()) {
    ssize_t sent = send(forwarder.toSocket, data, length, MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      length -= static_cast<size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && WouldBlock(errno)) {
      if (!Wait(forwarder, forwarder.toSocket, SocketDirection::Writable)) return false;
    } else {
      return false;
    }
  }
  return length == 0;
}

// The loop of a direction: `receive` takes what the source has (a count, 0
// at its end of stream, or -1 with errno), `deliver` passes `count` bytes on
// (false when the destination failed or a stop came). It receives first and
// waits only when nothing is there. Nothing when the source refuses this way
// of receiving (the caller then tries another).
template <typename Receive, typename Deliver>
std::optional<ForwardEnd> MoveUntilEnd(Forwarder& forwarder, Receive receive, Deliver deliver) {
  while (!forwarder.stopRequested.IsSet()) {
    ssize_t count = receive();
    if (count > 0) {
      if (!deliver(static_cast<size_t>(count))) {
        return StoppedOr(forwarder, ForwardEnd::DestinationFailed);
      }
    } else if (count == 0) {
      return SourceEnded(forwarder);
    } else if (errno == EINTR) {
      continue;
    } else if (WouldBlock(errno)) {
      if (!Wait(forwarder, forwarder.fromSocket, SocketDirection::Readable)) break;
    } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      return std::nullopt;
    } else {
      return ForwardEnd::SourceEnded;
    }
  }
  return StoppedOr(forwarder, ForwardEnd::SourceEnded);  // else the wait itself failed
}

// Receives into a buffer and sends from it.
ForwardEnd CopyUntilEnd(Forwarder& forwarder) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kForwardBufferSize);
  return MoveUntilEnd(
             forwarder,
             [&] { return recv(forwarder.fromSocket, buffer.get(), kForwardBufferSize, 0); },
             [&](size_t count) { return SendAllNow(forwarder, buffer.get(), count); })
      .value_or(ForwardEnd::SourceEnded);
}

// A splice into a socket whose peer is gone raises SIGPIPE on the calling
// thread: there is no flag to refuse it, as send has. The thread blocks the
// signal, and takes it back here once a move has failed, so it never reaches
// the host.
void BlockBrokenPipeSignal() {
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
}

void TakeBrokenPipeSignal() {
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  const timespec now{};
  while (sigtimedwait(&brokenPipe, nullptr, &now) == SIGPIPE) {
  }
}

// The pipe a splicing direction moves its bytes through.
class Pipe {
 public:
  Pipe() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Room for a whole move; a smaller pipe still works, in more moves.
    fcntl(fds_[1], F_SETPIPE_SZ, kForwardBufferSize);
  }
  ~Pipe() {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool valid() const { return fds_[0] >= 0; }
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// Moves the `length` bytes in the pipe on to `toSocket`. False when the
// destination failed or a stop came.
bool DrainPipe(Forwarder& forwarder, const Pipe& pipe, size_t length) {
  while (length > 0 && !forwarder.stopRequested.IsSet()) {
    ssize_t moved = splice(pipe.readEnd(), nullptr, forwarder.toSocket, nullptr, length,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (moved > 0) {
      length -= static_cast<size_t>(moved);
    } else if (moved < 0 && errno == EINTR) {
      continue;
    } else if (moved < 0 && WouldBlock(errno)) {
      if (!Wait(forwarder, forwarder.toSocket, SocketDirection::Writable)) return false;
    } else {
      TakeBrokenPipeSignal();
      return false;
    }
  }
  return length == 0;
}

// Until a receive fills it, bytes are copied through a small buffer on the
// stack: a connection that carries a few bytes at a time (requests and
// answers) would pay more for making a pipe than splicing saves it.
constexpr size_t kSmallCopySize = 16384;

// Copies through the small buffer until a receive fills it. Nothing when
// that happened (a bulk transfer: the caller moves on to splicing).
std::optional<ForwardEnd> CopySmallUntilBulk(Forwarder& forwarder) {
  char buffer[kSmallCopySize];
  bool bulk = false;
  std::optional<ForwardEnd> end = MoveUntilEnd(
      forwarder,
      [&]() -> ssize_t {
        if (bulk) {
          errno = EOPNOTSUPP;  // MoveUntilEnd hands over
          return -1;
        }
        ssize_t count = recv(forwarder.fromSocket, buffer, sizeof(buffer), 0);
        bulk = count == static_cast<ssize_t>(sizeof(buffer));
        return count;
      },
      [&](size_t count) { return SendAllNow(forwarder, buffer, count); });
  if (!end && !bulk) return ForwardEnd::SourceEnded;  // a receive failed as copying ends there
  return end;
}

// Moves the bytes through a pipe without copying them into this process,
// once a bulk transfer shows. Copies instead when the system refuses to
// splice these sockets (the pipe is empty then) or has no pipe to give.
ForwardEnd SpliceUntilEnd(Forwarder& forwarder) {
  if (std::optional<ForwardEnd> end = CopySmallUntilBulk(forwarder)) return *end;
  Pipe pipe;
  if (!pipe.valid()) return CopyUntilEnd(forwarder);
  BlockBrokenPipeSignal();
  // Each move empties the pipe before the next receive, so a receive that
  // would block means the socket has nothing, and one that gets nothing
  // means its end, except at TCP urgent data: splicing stops at its mark for
  // good (reporting the end when the peer's has arrived, even with bytes
  // still after the mark), while a plain receive steps over it. There the
  // direction takes to copying.
  std::optional<ForwardEnd> end = MoveUntilEnd(
      forwarder,
      [&] {
        ssize_t count = splice(forwarder.fromSocket, nullptr, pipe.writeEnd(), nullptr,
                               kForwardBufferSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        int atMark = 0;
        if ((count == 0 || (count < 0 && WouldBlock(errno))) &&
            ioctl(forwarder.fromSocket, SIOCATMARK, &atMark) == 0 && atMark != 0) {
          count = -1;
          errno = EOPNOTSUPP;  // a refusal: MoveUntilEnd hands over to copying
        }
        return count;
      },
      [&](size_t count) { return DrainPipe(forwarder, pipe, count); });
  return end ? *end : CopyUntilEnd(forwarder);
}

}  // namespace

void* ProxyForwardThread(void* userData) {
  auto* forwarder = static_cast<Forwarder*>(userData);
  forwarder->end.store(forwarder->method == ForwardMethod::Splice ? SpliceUntilEnd(*forwarder)
                                                                  : CopyUntilEnd(*forwarder));
  forwarder->wakeup.Post();
  return nullptr;
}

}  // namespace muxbridge
