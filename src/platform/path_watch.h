#ifndef MUXBRIDGE_PLATFORM_PATH_WATCH_H_
#define MUXBRIDGE_PLATFORM_PATH_WATCH_H_

#include <chrono>
#include <string>

#include "platform/stop_flag.h"
#include "platform/unique_fd.h"

namespace muxbridge {

// Tells when the file at a path may have come into being: something was
// created or moved in under its name, or its attributes changed (a socket
// file a daemon binds, say). For a link at the path that is the link
// itself, not its target, which comes into being elsewhere unseen. Events
// are queued from construction on, so one that comes between Drain and a
// look at the file is never missed.
// Used by one thread; watches nothing (valid() false) for an empty path,
// or when the system gives no watch or the folder does not exist.
class PathWatch {
 public:
  explicit PathWatch(const std::string& path);
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  bool valid() const { return fd_.valid(); }

  // Forgets the events queued so far.
  void Drain();

  enum class Outcome { Changed, Stopped, TimedOut, Failed };
  // Waits for an event about the file, `stop`, or `deadline`. Events about
  // other names in the folder are passed over. Failed once the watch is
  // gone (the folder removed, say): valid() is false then.
  Outcome Wait(const StopFlag& stop, std::chrono::steady_clock::time_point deadline);

 private:
  // Reads the queued events: Changed when one was about the file, Failed
  // when the watch is gone, TimedOut otherwise.
  Outcome ReadEvents();

  UniqueFd fd_;
  std::string name_;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_PATH_WATCH_H_
