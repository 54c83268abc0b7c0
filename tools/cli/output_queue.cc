#include "cli/output_queue.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "cli/wait_for.h"

namespace muxbridge::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Lines written at once, in one write where the stream takes them.
constexpr size_t kBatchBytes = 16384;
// How long a writer blocked in one write is waited for once a stop came.
constexpr std::chrono::milliseconds kPatienceAfterStop{50};
// How often the owner looks whether the writer is still blocked.
constexpr std::chrono::milliseconds kLookAgain{10};

}  // namespace

bool WriteAll(int fd, std::string_view text, std::atomic<Clock::rep>* writingSince) {
  auto mark = [&](Clock::rep since) {
    if (writingSince != nullptr) writingSince->store(since);
  };
  while (!text.empty()) {
    mark(Clock::now().time_since_epoch().count());
    const ssize_t count = write(fd, text.data(), text.size());
    const int error = errno;
    if (count < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
      // A stream that another process made non-blocking: wait for room,
      // as a write would.
      pollfd entry = {fd, POLLOUT, 0};
      poll(&entry, 1, -1);
    }
    mark(0);
    if (count > 0) {
      text.remove_prefix(static_cast<size_t>(count));
    } else if (count == 0 || (error != EINTR && error != EAGAIN && error != EWOULDBLOCK)) {
      return false;
    }
  }
  return true;
}

OutputQueue::OutputQueue(int fd, size_t capacity, std::string dropped)
    : fd_(fd), capacity_(capacity), dropped_(std::move(dropped)) {}

bool OutputQueue::Start(const std::string& name) {
  return thread_.Start(&OutputQueue::ThreadMain, this, name, kForwardingThreadStackSize) == 0;
}

void OutputQueue::Offer(std::string line) {
  MutexLock lock(lock_);
  if (failed_.load()) return;
  if (entries_.size() < capacity_) {
    entries_.push_back({std::move(line), 0});
  } else if (entries_.back().dropped > 0) {
    ++entries_.back().dropped;
    return;
  } else {
    // One entry beyond the capacity, which counts every line dropped until
    // there is room again.
    entries_.push_back({"", 1});
  }
  ++unwritten_;
  work_.Signal();
}

bool OutputQueue::Put(std::string line, const StopFlag& stop) {
  for (;;) {
    progress_.Clear();
    {
      MutexLock lock(lock_);
      if (failed_.load() || stop.IsSet()) return false;
      if (entries_.size() < capacity_) {
        entries_.push_back({std::move(line), 0});
        ++unwritten_;
        work_.Signal();
        return true;
      }
    }
    WaitFor(stop, progress_.fd(), -1, std::nullopt);
  }
}

bool OutputQueue::WaitUntilWritten(const StopFlag& stop,
                                   std::optional<std::chrono::milliseconds> patience) {
  for (;;) {
    progress_.Clear();
    {
      MutexLock lock(lock_);
      if (unwritten_ == 0 || failed_.load()) return true;
    }
    const std::optional<std::chrono::milliseconds> limit =
        stop.IsSet() ? std::optional(kPatienceAfterStop) : patience;
    if (limit && Blocked() >= *limit) return false;
    // Woken by the writer's progress; in rounds, to see a stop and how long
    // a write has been blocked.
    pollfd entry = {progress_.fd(), POLLIN, 0};
    poll(&entry, 1, static_cast<int>(kLookAgain.count()));
  }
}

void OutputQueue::Finish() {
  {
    MutexLock lock(lock_);
    ending_ = true;
    work_.Signal();
  }
  thread_.Join();
}

void* OutputQueue::ThreadMain(void* self) {
  static_cast<OutputQueue*>(self)->Run();
  return nullptr;
}

void OutputQueue::Run() {
  for (;;) {
    std::string batch;
    size_t taken = 0;
    {
      MutexLock lock(lock_);
      while (entries_.empty() && !ending_) work_.Wait();
      if (entries_.empty()) return;
      while (!entries_.empty() && batch.size() < kBatchBytes) {
        const Entry& entry = entries_.front();
        batch += entry.dropped == 0
                     ? entry.line
                     : "muxbridge: " + std::to_string(entry.dropped) + " " + dropped_ + " dropped";
        batch += '\n';
        entries_.pop_front();
        ++taken;
      }
    }
    const bool written = failed_.load() || WriteAll(fd_, batch, &writingSince_);
    {
      MutexLock lock(lock_);
      unwritten_ -= taken;
      if (!written) {
        failed_.store(true);
        unwritten_ -= entries_.size();
        entries_.clear();
      }
    }
    progress_.Signal();
  }
}

Clock::duration OutputQueue::Blocked() const {
  const Clock::rep since = writingSince_.load();
  if (since == 0) return Clock::duration::zero();
  return Clock::now() - Clock::time_point(Clock::duration(since));
}

}  // namespace muxbridge::cli
