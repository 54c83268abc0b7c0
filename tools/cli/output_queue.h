// The lines bound for one output stream (standard output or error), and
// the thread that writes them ("... Writer"), so that no other thread of
// the program or the library ever waits on the stream: a reader that stops
// reading stalls this thread alone. At most `capacity` lines wait. Offer
// drops a line beyond them and counts it, and once the stream has taken
// what waited before, a line tells how many were dropped; Put waits for
// room instead, until a stop.
//
// Offer may be called from any thread; Start, Put, WaitUntilWritten and
// Finish from the owner's thread only. The writer may stay blocked in a
// write for good (a reader that never reads again): WaitUntilWritten tells
// so, and the owner then ends the process without destroying the queue.
#ifndef MUXBRIDGE_TOOLS_CLI_OUTPUT_QUEUE_H_
#define MUXBRIDGE_TOOLS_CLI_OUTPUT_QUEUE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cond_var.h"
#include "platform/mutex.h"
#include "platform/named_thread.h"
#include "platform/stop_flag.h"
#include "platform/thread_annotations.h"
#include "platform/wake_event.h"

namespace muxbridge::cli {

// Writes all of `text` to `fd`, retrying after EINTR; false when a write
// fails. `writingSince`, when given, holds the steady-clock ticks at which
// the write in progress began, and 0 between writes.
bool WriteAll(int fd, std::string_view text,
              std::atomic<std::chrono::steady_clock::rep>* writingSince = nullptr);

class OutputQueue {
 public:
  // `fd` is borrowed and must stay open while the queue lives. Lines that
  // were dropped are told as "muxbridge: N " + `dropped` + " dropped".
  OutputQueue(int fd, size_t capacity, std::string dropped);
  // Finish(): the writer must not be blocked in a write.
  ~OutputQueue() { Finish(); }
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Starts the writer thread; false when it cannot start.
  bool Start(const std::string& name);

  // Queues `line` (without its line end) unless `capacity` lines wait
  // already: then it is dropped and counted. Never waits.
  void Offer(std::string line) EXCLUDES(lock_);
  // Queues `line`, waiting for room while the writer is held up. False,
  // with nothing queued, when `stop` is set or the stream failed first.
  bool Put(std::string line, const StopFlag& stop) EXCLUDES(lock_);

  // Waits until nothing is left to write: true once every line queued was
  // written or the stream failed. False when the writer has been blocked
  // in one write for `patience` (a stalled reader), or for 50 ms once
  // `stop` is set; nothing: as long as it takes, until a stop.
  bool WaitUntilWritten(const StopFlag& stop, std::optional<std::chrono::milliseconds> patience)
      EXCLUDES(lock_);
  // Ends the writer once the lines queued are written, and joins it; only
  // once WaitUntilWritten returned true (or nothing was queued).
  // Idempotent.
  void Finish() EXCLUDES(lock_);

  // A write failed (the reader went away); later lines are discarded.
  bool failed() const { return failed_.load(); }

 private:
  // A line, or the count of lines dropped at that place.
  struct Entry {
    std::string line;
    size_t dropped = 0;
  };

  static void* ThreadMain(void* self);
  void Run() EXCLUDES(lock_);
  // How long the writer has been inside its current write; zero when it
  // is not writing.
  std::chrono::steady_clock::duration Blocked() const;

  const int fd_;
  const size_t capacity_;
  const std::string dropped_;
  Mutex lock_;
  CondVar work_{lock_};  // lines queued, or the end
  std::deque<Entry> entries_ GUARDED_BY(lock_);
  // Entries queued or being written.
  size_t unwritten_ GUARDED_BY(lock_) = 0;
  bool ending_ GUARDED_BY(lock_) = false;
  std::atomic<bool> failed_{false};
  // When the current write began, as steady-clock ticks; 0: none.
  std::atomic<std::chrono::steady_clock::rep> writingSince_{0};
  // Signalled by the writer after each write; waited on by the owner.
  WakeEvent progress_;
  NamedThread thread_;
};

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_OUTPUT_QUEUE_H_
