#include "usbmux/device_listener.h"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <string>

#include "platform/fatal_error.h"
#include "platform/log.h"
#include "platform/scheduling.h"
#include "platform/socket.h"
#include "usbmux/usbmux_protocol.h"

namespace muxbridge {
namespace {

constexpr uint32_t kReconnectDelayMilliseconds = 1000;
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

bool DeviceListener::IsRunning() {
  MutexLock control(controlLock_);
  return threadStarted_;
}

int DeviceListener::SocketForTesting() {
  MutexLock lock(listenerLock_);
  return listenerSocket_.get();
}

void* DeviceListener::ThreadMain(void* listener) {
  static_cast<DeviceListener*>(listener)->Run();
  return nullptr;
}

// Connects to the daemon and publishes the socket for the stopping thread.
// After a failed attempt, and before any attempt when `backOffFirst`, it
// sleeps with listenerLock_ held, so a stop waits for the back-off to end,
// then finds listenerRunning_ cleared. Returns the descriptor, or -1 after
// the back-off.
int DeviceListener::ConnectOrBackOff(bool backOffFirst) {
  MutexLock lock(listenerLock_);
  if (backOffFirst) {
    SleepMilliseconds(kReconnectDelayMilliseconds);
    if (!listenerRunning_.load()) return -1;
  }
  listenerSocket_ = ConnectToUsbmuxd(listenerStopRequested_);
  if (!listenerSocket_.valid()) SleepMilliseconds(kReconnectDelayMilliseconds);
  return listenerSocket_.get();
}

void DeviceListener::CloseSocket() {
  MutexLock lock(listenerLock_);
  listenerSocket_.reset();
}

// Feeds events into the registry until the connection fails (false, with the
// reason in `error`, empty when the stop ended the wait) or the listener is
// asked to end (true).
bool DeviceListener::ReceiveEvents(int fd, std::string& error) {
  while (listenerRunning_.load()) {
    UsbmuxdEvent event = ReadEvent(fd, listenerStopRequested_, error);
    switch (event.kind) {
      case UsbmuxdEvent::Kind::Attached:
        devices_.Attach(event.serial, event.deviceId, event.productId);
        break;
      case UsbmuxdEvent::Kind::Detached:
        devices_.Detach(event.deviceId);
        break;
      case UsbmuxdEvent::Kind::Ignored:
        break;
      case UsbmuxdEvent::Kind::Failed:
        return false;
    }
  }
  return true;
}

void DeviceListener::Run() {
  LogLine(kUsbmuxdLogPrefix, "Listen thread started\n");
  std::string error;
  ConnectionTimes connections;
  while (listenerRunning_.load()) {
    error.clear();
    // Our own copy: only this thread ever replaces listenerSocket_.
    const int fd = ConnectOrBackOff(connections.Storming());
    if (fd == -1) continue;
    connections.Record();
    devices_.BeginConnection();

    LogLine(kUsbmuxdLogPrefix, "Send listen message\n");
    bool stoppedCleanly =
        SendRequest(fd, MakeListenRequest(), kListenTag, listenerStopRequested_, error) &&
        ReadResult(fd, kListenTag, listenerStopRequested_, error) && ReceiveEvents(fd, error);
    if (!stoppedCleanly) LogRaw("[usbmuxd] Error: %s\n", error.c_str());
    // A connection that broke (rather than one a stop ended) leaves what the
    // daemon has unknown until the next one is made.
    if (listenerRunning_.load()) devices_.EndConnection();
    // Straight back to connecting: the daemon may just have restarted.
    CloseSocket();
  }
  LogLine(kUsbmuxdLogPrefix, "Listen thread exiting\n");
}

}  // namespace muxbridge
