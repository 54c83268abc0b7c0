#include "usbmux/device_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "platform/fatal_error.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "platform/socket_io.h"
#include "usbmux/usbmux_protocol.h"

namespace muxbridge {
namespace {

constexpr int kReconnectDelayMilliseconds = 1000;
// A socket file that keeps refusing is waited on rather than retried each
// second, with a retry now and then in case it comes back without a change
// the watch sees (a daemon bound under a mount over a stale file, a link's
// target made elsewhere).
constexpr int kRefusalsBeforeWatching = 3;
constexpr int kStaleSocketRetryMilliseconds = 5000;
// The end of the daemon's first burst of "Attached" events after "Listen":
// a restarted daemon announces each device once it has finished talking
// to it, a second or so apart, so the burst is over only after this much
// quiet since the result or the last announcement, and at the latest this
// long after the result.
constexpr auto kAnnouncementQuiet = std::chrono::milliseconds(3000);
constexpr auto kAnnouncementLongest = std::chrono::milliseconds(10000);
constexpr uint32_t kListenTag = 1;

// A broken connection is re-established at once, since the daemon may just
// have restarted. A daemon that accepts and drops every connection would
// make that a storm, so once this many connections were made within one
// back-off time, the next attempt waits the back-off first.
constexpr size_t kImmediateReconnections = 10;

// The times of the last kImmediateReconnections connections.
class ConnectionTimes {
 public:
  void Record() {
    times_[next_] = std::chrono::steady_clock::now();
    next_ = (next_ + 1) % times_.size();
    if (recorded_ < times_.size()) ++recorded_;
  }

  // True when all of the last kImmediateReconnections connections were made
  // within the back-off time.
  bool Storming() const {
    if (recorded_ < times_.size()) return false;
    const auto oldest = times_[next_];
    return std::chrono::steady_clock::now() - oldest <
           std::chrono::milliseconds(kReconnectDelayMilliseconds);
  }

 private:
  std::array<std::chrono::steady_clock::time_point, kImmediateReconnections> times_{};
  size_t next_ = 0;
  size_t recorded_ = 0;
};

// Failed attempts in a row on a socket file that is there (0 while there
// is none): a link at the path that leads nowhere is waited on at once.
int Refusals(const std::string& socketFile, const Error& error, int before) {
  struct stat status;
  if (socketFile.empty() || lstat(socketFile.c_str(), &status) != 0) return 0;
  if (S_ISLNK(status.st_mode) && (error.code() == ENOENT || error.code() == ELOOP)) {
    return std::max(before + 1, kRefusalsBeforeWatching);
  }
  return before + 1;
}

// The wait before the next connection, after one that lived `lived` and
// was preceded by `pause`.
std::chrono::milliseconds NextPause(const ReconnectPolicy& policy, std::chrono::milliseconds pause,
                                    std::chrono::steady_clock::duration lived) {
  if (policy.first.count() <= 0) return std::chrono::milliseconds(0);
  if (lived >= policy.longest || pause.count() <= 0) return policy.first;
  return std::min(pause * 2, policy.longest);
}

}  // namespace

void DeviceListener::Start() {
  MutexLock control(controlLock_);
  if (threadStarted_ || closed_) return;
  LogLine(kUsbmuxdLogPrefix, "Start listen thread\n");
  // A start after a stop begins afresh: the old thread has been joined.
  listenerStopRequested_.Reset();
  listenerRunning_.store(true);
  listenerThread_.Rearm();
  FatalIfFailed(listenerThread_.Start(&DeviceListener::ThreadMain, this, "Usbmuxd Listener"));
  threadStarted_ = true;
}

void DeviceListener::Stop() {
  MutexLock control(controlLock_);
  StopLocked();
}

void DeviceListener::Close() {
  MutexLock control(controlLock_);
  StopLocked();
  closed_ = true;
}

void DeviceListener::StopLocked() {
  if (!threadStarted_) return;
  LogLine(kUsbmuxdLogPrefix, "Stop listen thread\n");
  listenerRunning_.store(false);
  listenerStopRequested_.Set();
  {
    // Under the lock the descriptor cannot have been closed (and reused)
    // behind our back. Shutting it down wakes the listener's wait as well.
    MutexLock lock(listenerLock_);
    if (listenerSocket_.valid()) shutdown(listenerSocket_.get(), SHUT_RDWR);
  }
  listenerThread_.Join();
  threadStarted_ = false;
}

void* DeviceListener::ThreadMain(void* listener) {
  static_cast<DeviceListener*>(listener)->Run();
  return nullptr;
}

// Connects to the daemon and publishes the socket for the stopping thread.
// Returns the descriptor, or -1 with `error` saying why.
int DeviceListener::Connect(Error& error) {
  UniqueFd fd = ConnectToUsbmuxd(listenerStopRequested_, options_.daemon, error);
  MutexLock lock(listenerLock_);
  listenerSocket_ = std::move(fd);
  return listenerSocket_.get();
}

// After a failed attempt. While the daemon's socket file is absent, the
// listener waits for it to appear: no wake-ups while the daemon is away.
// A file that is there but refuses (a daemon that died left it; the next
// one makes it anew) is retried each second a few times, then waited on
// too, with a retry every kStaleSocketRetryMilliseconds; so is a link at
// the path that leads nowhere (its target would come into being elsewhere,
// unseen). Without a watch (a TCP address) it retries after the back-off
// delay. Never sooner than that after the attempt; a stop ends the wait at
// once. The watch is made here, after a failed attempt, and may have
// missed a file that came just before it: the attempt after it follows the
// delay alone. It is made anew when lost.
void DeviceListener::WaitBeforeRetry(std::optional<PathWatch>& daemonSocket,
                                     const std::string& socketFile, int refusals) {
  const auto now = std::chrono::steady_clock::now();
  const bool fresh = !daemonSocket || !daemonSocket->valid();
  if (fresh) daemonSocket.emplace(socketFile);
  if (!fresh && (refusals == 0 || refusals >= kRefusalsBeforeWatching)) {
    const auto deadline = refusals == 0
                              ? kNoDeadline
                              : now + std::chrono::milliseconds(kStaleSocketRetryMilliseconds);
    if (daemonSocket->Wait(listenerStopRequested_, deadline) == PathWatch::Outcome::Stopped) {
      return;
    }
  }
  WaitForStop(listenerStopRequested_, now + std::chrono::milliseconds(kReconnectDelayMilliseconds));
}

void DeviceListener::CloseSocket() {
  MutexLock lock(listenerLock_);
  listenerSocket_.reset();
}

bool DeviceListener::Apply(const UsbmuxdEvent& event) {
  switch (event.kind) {
    case UsbmuxdEvent::Kind::Attached:
      unlistedNumbers_.erase(event.device.deviceId);
      devices_.Attach(event.device);
      break;
    case UsbmuxdEvent::Kind::AttachedUnlisted:
      unlistedNumbers_.insert(event.device.deviceId);
      break;
    case UsbmuxdEvent::Kind::Detached:
      // The end of a connection the table never took: no entry of the
      // table's (one left from before, say) is its.
      if (unlistedNumbers_.erase(event.device.deviceId) == 0) {
        devices_.Detach(event.device.deviceId);
      }
      break;
    case UsbmuxdEvent::Kind::Ignored:
      break;
    case UsbmuxdEvent::Kind::Failed:
      return false;
  }
  return true;
}

// The daemon announces every device it has after the "Listen" result. The
// burst is over once the connection has been quiet for kAnnouncementQuiet
// since the result or its last "Attached", or kAnnouncementLongest after
// the result at most: then the registry drops what was not announced.
// False when the connection failed (or the stop ended a wait).
bool DeviceListener::ReadAnnouncements(int fd, std::string& error) {
  using Clock = std::chrono::steady_clock;
  const auto longest = Clock::now() + kAnnouncementLongest;
  auto over = std::min(longest, Clock::now() + kAnnouncementQuiet);
  while (listenerRunning_.load()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(over - Clock::now());
    const WaitResult waited = WaitForSocketWithin(
        fd, SocketDirection::Readable, listenerStopRequested_,
        static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)), error);
    if (waited == WaitResult::TimedOut) {
      devices_.EndAnnouncements();
      return true;
    }
    if (waited != WaitResult::Ready) return false;
    const UsbmuxdEvent event = ReadEvent(fd, listenerStopRequested_, options_.productIds, error);
    if (!Apply(event)) return false;
    if (event.kind == UsbmuxdEvent::Kind::Attached) {
      over = std::min(longest, Clock::now() + kAnnouncementQuiet);
    }
  }
  return true;  // the listener is asked to end: nothing to conclude
}

// Feeds events into the registry until the connection fails (false, with the
// reason in `error`, empty when the stop ended the wait) or the listener is
// asked to end (true).
bool DeviceListener::ReceiveEvents(int fd, std::string& error) {
  while (listenerRunning_.load()) {
    if (!Apply(ReadEvent(fd, listenerStopRequested_, options_.productIds, error))) return false;
  }
  return true;
}

bool DeviceListener::Serve(int fd, std::string& error) {
  LogLine(kUsbmuxdLogPrefix, "Send listen message\n");
  return SendRequest(fd, MakeListenRequest(), kListenTag, listenerStopRequested_, error) &&
         ReadResult(fd, kListenTag, listenerStopRequested_, error) &&
         ReadAnnouncements(fd, error) && ReceiveEvents(fd, error);
}

void DeviceListener::Run() {
  LogLine(kUsbmuxdLogPrefix, "Listen thread started\n");
  std::string error;
  ConnectionTimes connections;
  const std::string socketFile =
      options_.daemon.kind == UsbmuxdAddress::Kind::Unix ? options_.daemon.path : "";
  // The daemon's socket file is watched only while the daemon is away:
  // closing a watch waits for the kernel to retire it (several
  // milliseconds), which a stop must not.
  std::optional<PathWatch> daemonSocket;
  bool failed = false;
  int refusals = 0;  // failed attempts in a row on a socket file that is there
  // The wait before connecting again after a connection ended.
  std::chrono::milliseconds pause{0};
  while (listenerRunning_.load()) {
    if (failed) {
      WaitBeforeRetry(daemonSocket, socketFile, refusals);
    } else if (connections.Storming()) {
      WaitForStop(listenerStopRequested_,
                  std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(kReconnectDelayMilliseconds));
    } else if (pause.count() > 0) {
      WaitForStop(listenerStopRequested_, std::chrono::steady_clock::now() + pause);
    }
    if (!listenerRunning_.load()) break;
    error.clear();
    if (daemonSocket) daemonSocket->Drain();
    // Our own copy: only this thread ever replaces listenerSocket_.
    Error connectError;
    const int fd = Connect(connectError);
    failed = fd == -1;
    refusals = failed ? Refusals(socketFile, connectError, refusals) : 0;
    if (failed) continue;  // no line for a failed attempt
    daemonSocket.reset();
    connections.Record();
    if (options_.onDaemon) options_.onDaemon(true, "");
    devices_.BeginConnection();
    unlistedNumbers_.clear();
    const auto connected = std::chrono::steady_clock::now();
    if (!Serve(fd, error)) LogRaw("[usbmuxd] Error: %s\n", error.c_str());
    pause = NextPause(options_.reconnect, pause, std::chrono::steady_clock::now() - connected);
    // Until the next connection, what the daemon has is unknown.
    devices_.EndConnection();
    if (options_.onDaemon && listenerRunning_.load()) options_.onDaemon(false, error);
    // Straight back to connecting: the daemon may just have restarted.
    CloseSocket();
  }
  LogLine(kUsbmuxdLogPrefix, "Listen thread exiting\n");
}

}  // namespace muxbridge
