#include "proxy/forwarder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/socket.h"
#include "platform/unique_fd.h"

namespace muxbridge {
namespace {

using Clock = std::chrono::steady_clock;

// Until a receive fills it, a direction copies through this much of its
// stack: a connection that carries a few bytes at a time (requests and
// answers) would pay more for making a pipe than splicing saves it, and a
// small buffer keeps an idle connection's memory small.
constexpr size_t kSmallCopySize = 4096;

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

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

// How long a copying direction keeps its buffer once the source has nothing:
// long enough for the pauses of a transfer, short beside a connection's
// idle life.
constexpr auto kBufferHoldTime = std::chrono::milliseconds(100);

// The buffer of a copying direction: mapped while bytes flow and unmapped
// when they pause, so an idle connection holds none of it (a freed heap
// buffer would stay resident in the allocator's arenas).
class FlowBuffer {
 public:
  FlowBuffer() = default;
  FlowBuffer(const FlowBuffer&) = delete;
  FlowBuffer& operator=(const FlowBuffer&) = delete;
  ~FlowBuffer() { Release(); }

  // The buffer, mapped first where it is not; nullptr when the system has
  // no memory to give.
  char* Get() {
    if (data_ == nullptr) {
      void* mapped = mmap(nullptr, kForwardBufferSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped != MAP_FAILED) data_ = static_cast<char*>(mapped);
    }
    return data_;
  }
  bool held() const { return data_ != nullptr; }
  void Release() {
    if (data_ != nullptr) munmap(data_, kForwardBufferSize);
    data_ = nullptr;
  }

 private:
  char* data_ = nullptr;
};

// The pipe a splicing direction moves its bytes through.
struct Pipe {
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    // Room for a whole move; a smaller pipe still works, in more moves.
    fcntl(writeEnd.get(), F_SETPIPE_SZ, kForwardBufferSize);
  }
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

}  // namespace

void Forwarder::FinishAs(Finish how, Clock::time_point deadline) {
  deadline_.store(deadline.time_since_epoch().count());
  Finish current = finish_.load();
  while (current != Finish::Stop && !finish_.compare_exchange_weak(current, how)) {
  }
  wake_.Signal();
}

Clock::time_point Forwarder::Deadline() const {
  return Clock::time_point{Clock::duration(deadline_.load())};
}

bool Forwarder::OutOfTime() const {
  const Finish finish = finish_.load();
  return finish == Finish::Stop || (finish != Finish::Forward && Clock::now() >= Deadline());
}

bool Forwarder::Wait(int fd, SocketDirection direction) {
  for (;;) {
    const Finish finish = finish_.load();
    if (finish == Finish::Stop) return false;
    // Draining hands on what is there: it waits for nothing more to come.
    if (finish == Finish::Drain && direction == SocketDirection::Readable) return false;
    const Clock::time_point deadline = finish == Finish::Forward ? kNoDeadline : Deadline();
    if (deadline != kNoDeadline && Clock::now() >= deadline) return false;
    switch (PollUntil(fd, direction, wake_.fd(), deadline)) {
      case PollResult::Ready:
        return true;
      case PollResult::Woken:
        wake_.Clear();  // then look at the state again
        break;
      case PollResult::TimedOut:
        break;
      case PollResult::Failed:
        return false;
    }
  }
}

ForwardEnd Forwarder::SourceEnded() {
  if (sourceEnd_ == SourceEnd::PassOn) shutdown(to_, SHUT_WR);
  return ForwardEnd::SourceEnded;
}

// The loop of a direction: `receive` takes what the source has, `deliver`
// passes `count` bytes on (false when the destination failed, or the
// direction is to end). It receives first and waits only when nothing is
// there. Running when the source refuses this way of receiving: the caller
// then takes another.
template <typename Receive, typename Deliver>
ForwardEnd Forwarder::MoveUntilEnd(Receive receive, Deliver deliver) {
  // A direction told to finish ends at its deadline even while bytes keep
  // flowing without a wait.
  while (!OutOfTime()) {
    const Received got = receive();
    switch (got.kind) {
      case Received::Kind::Bytes:
        // Stamped as they come, before they are passed on: the device's
        // answer to them cannot come earlier.
        lastMove_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        if (!deliver(got.count)) {
          // Only a direction that was still forwarding lost its destination;
          // one told to finish simply ran out of time.
          return finish_.load() == Finish::Forward ? ForwardEnd::DestinationFailed
                                                   : ForwardEnd::Stopped;
        }
        bytesMoved_.fetch_add(got.count, std::memory_order_relaxed);
        break;
      case Received::Kind::End:
        return SourceEnded();
      case Received::Kind::WouldBlock:
        if (!Wait(from_, SocketDirection::Readable)) return ForwardEnd::Stopped;
        break;
      case Received::Kind::Refused:
        return ForwardEnd::Running;
      case Received::Kind::Failed:
        return ForwardEnd::SourceEnded;
    }
  }
  return ForwardEnd::Stopped;
}

// What a receive returned (`count`, errno), as a Received. An interrupted
// receive is tried again after a wait, which returns at once when bytes
// are there. Only a splice is refused for the sockets it is given.
Forwarder::Received Forwarder::ReceivedFrom(ssize_t count, bool splicing) {
  if (count > 0) return {Received::Kind::Bytes, static_cast<size_t>(count)};
  if (count == 0) return {Received::Kind::End};
  if (errno == EINTR || WouldBlock(errno)) return {Received::Kind::WouldBlock};
  if (splicing && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
    return {Received::Kind::Refused};
  }
  return {Received::Kind::Failed};
}

bool Forwarder::SendAllNow(const char* data, size_t length) {
  while (length > 0 && !OutOfTime()) {
    ssize_t sent = send(to_, data, length, MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      length -= static_cast<size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && WouldBlock(errno)) {
      if (!Wait(to_, SocketDirection::Writable)) return false;
    } else {
      return false;
    }
  }
  return length == 0;
}

// Running once a receive filled the buffer: a bulk transfer, handed over.
ForwardEnd Forwarder::CopySmallUntilBulk() {
  char buffer[kSmallCopySize];
  bool bulk = false;
  return MoveUntilEnd(
      [&]() -> Received {
        if (bulk) return {Received::Kind::Refused};
        const ssize_t count = recv(from_, buffer, sizeof buffer, 0);
        bulk = count == static_cast<ssize_t>(sizeof buffer);
        return ReceivedFrom(count, false);
      },
      [&](size_t count) { return SendAllNow(buffer, count); });
}

// The buffer goes back once the source has been quiet for kBufferHoldTime;
// a small one on the stack serves where none can be mapped.
ForwardEnd Forwarder::CopyUntilEnd() {
  FlowBuffer buffer;
  char spare[kSmallCopySize];
  char* data = spare;
  return MoveUntilEnd(
      [&] {
        for (;;) {
          data = buffer.Get();
          const size_t size = data != nullptr ? kForwardBufferSize : sizeof spare;
          if (data == nullptr) data = spare;
          const Received got = ReceivedFrom(recv(from_, data, size, 0), false);
          if (got.kind != Received::Kind::WouldBlock || !buffer.held()) return got;
          // Only a direction still forwarding holds on; one that is
          // finishing, or quiet for the hold time, gives the buffer back and
          // waits as its finish says. Bytes within the hold time are taken
          // at once, without a second wait.
          const PollResult held = finish_.load() != Finish::Forward
                                      ? PollResult::TimedOut
                                      : PollUntil(from_, SocketDirection::Readable, wake_.fd(),
                                                  Clock::now() + kBufferHoldTime);
          if (held == PollResult::TimedOut) buffer.Release();
          if (held != PollResult::Ready) return got;
        }
      },
      [&](size_t count) { return SendAllNow(data, count); });
}

bool Forwarder::DrainPipe(int pipeReadEnd, size_t length) {
  while (length > 0 && !OutOfTime()) {
    ssize_t moved =
        splice(pipeReadEnd, nullptr, to_, nullptr, length, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (moved > 0) {
      length -= static_cast<size_t>(moved);
    } else if (moved < 0 && errno == EINTR) {
      continue;
    } else if (moved < 0 && WouldBlock(errno)) {
      if (!Wait(to_, SocketDirection::Writable)) return false;
    } else {
      TakeBrokenPipeSignal();
      return false;
    }
  }
  return length == 0;
}

// Each move empties the pipe before the next receive, so a receive that
// would block means the socket has nothing, and one that gets nothing means
// its end, except at TCP urgent data: splicing stops at its mark for good
// (reporting the end when the peer's has arrived, even with bytes still
// after the mark), while a plain receive steps over it. There, as where the
// system refuses to splice these sockets (the pipe is empty then) or has no
// pipe to give, the direction takes to copying: Running.
ForwardEnd Forwarder::SpliceUntilEnd() {
  Pipe pipe;
  if (!pipe.readEnd.valid()) return ForwardEnd::Running;
  BlockBrokenPipeSignal();
  return MoveUntilEnd(
      [&]() -> Received {
        const ssize_t count = splice(from_, nullptr, pipe.writeEnd.get(), nullptr,
                                     kForwardBufferSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        const Received got = ReceivedFrom(count, true);
        int atMark = 0;
        if ((got.kind == Received::Kind::End || got.kind == Received::Kind::WouldBlock) &&
            ioctl(from_, SIOCATMARK, &atMark) == 0 && atMark != 0) {
          return {Received::Kind::Refused};
        }
        return got;
      },
      [&](size_t count) { return DrainPipe(pipe.readEnd.get(), count); });
}

ForwardEnd Forwarder::Run(int from, int to) {
  from_ = from;
  to_ = to;
  ForwardEnd end = CopySmallUntilBulk();
  if (end == ForwardEnd::Running && bulkMove_ == BulkMove::Splice) end = SpliceUntilEnd();
  if (end == ForwardEnd::Running) end = CopyUntilEnd();
  // A plain receive is never refused; if it were, the source is unusable.
  if (end == ForwardEnd::Running) end = ForwardEnd::SourceEnded;
  end_.store(end);
  return end;
}

}  // namespace muxbridge
