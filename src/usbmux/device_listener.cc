#include "usbmux/device_listener.h"

#include <sys/socket.h>

#include <string>

#include "frame/process_objects.h"
#include "muxbridge/muxbridge.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/scheduling.h"
#include "platform/socket.h"
#include "usbmux/usbmux_protocol.h"

namespace muxbridge {
namespace {

constexpr uint32_t kReconnectDelayMilliseconds = 1000;
constexpr uint32_t kListenTag = 1;

// Serialises the two exports against each other. listenerLock cannot do it:
// the stop joins the thread, which needs listenerLock to close its socket.
// Constant-initialised and never torn down, so a stop from the library's
// unload teardown still finds it whatever the order of static destruction.
constinit StaticMutex listenerControlLock;
// Whether listenerThread holds a started, not yet joined thread.
constinit bool listenerStarted GUARDED_BY(listenerControlLock) = false;

// Connects to the daemon and publishes the socket for the stopping thread.
// After a failed attempt it sleeps with listenerLock held, so a stop waits
// for the back-off to end, then finds listenerRunning cleared. Returns the
// descriptor, or -1 after the back-off.
int ConnectOrBackOff() {
  MutexLock lock(listenerLock);
  listenerSocket = ConnectToUsbmuxd(listenerStopRequested);
  if (listenerSocket == -1) SleepMilliseconds(kReconnectDelayMilliseconds);
  return listenerSocket;
}

void CloseListenerSocket() {
  MutexLock lock(listenerLock);
  SocketClose(listenerSocket);
}

// Feeds events into the registry until the connection fails (false, with the
// reason in `error`, empty when the stop ended the wait) or the listener is
// asked to end (true).
bool ReceiveEvents(int fd, std::string& error) {
  while (listenerRunning.load()) {
    UsbmuxdEvent event = ReadEvent(fd, listenerStopRequested, error);
    switch (event.kind) {
      case UsbmuxdEvent::Kind::Attached:
        deviceRegistry.Attach(event.serial, event.deviceId, event.productId);
        break;
      case UsbmuxdEvent::Kind::Detached:
        deviceRegistry.Detach(event.deviceId);
        break;
      case UsbmuxdEvent::Kind::Ignored:
        break;
      case UsbmuxdEvent::Kind::Failed:
        return false;
    }
  }
  return true;
}

void* ListenerMain(void* /*userData*/) {
  LogLine(kUsbmuxdLogPrefix, "Listen thread started\n");
  std::string error;
  while (listenerRunning.load()) {
    error.clear();
    // Our own copy: only this thread ever replaces listenerSocket.
    const int fd = ConnectOrBackOff();
    if (fd == -1) continue;

    LogLine(kUsbmuxdLogPrefix, "Send listen message\n");
    bool stoppedCleanly =
        SendRequest(fd, MakeListenRequest(), kListenTag, listenerStopRequested, error) &&
        ReadResult(fd, kListenTag, listenerStopRequested, error) && ReceiveEvents(fd, error);
    if (!stoppedCleanly) LogRaw("[usbmuxd] Error: %s\n", error.c_str());
    // Straight back to connecting: the daemon may just have restarted.
    CloseListenerSocket();
  }
  LogLine(kUsbmuxdLogPrefix, "Listen thread exiting\n");
  return nullptr;
}

}  // namespace

bool DeviceListenerRunning() {
  StaticMutexLock lock(listenerControlLock);
  return listenerStarted;
}

}  // namespace muxbridge

using muxbridge::kUsbmuxdLogPrefix;
using muxbridge::listenerLock;
using muxbridge::listenerRunning;
using muxbridge::listenerSocket;
using muxbridge::listenerStopRequested;
using muxbridge::listenerThread;
using muxbridge::LogLine;
using muxbridge::listenerControlLock;
using muxbridge::listenerStarted;
using muxbridge::MutexLock;
using muxbridge::StaticMutexLock;

extern "C" void StartUsbmuxdListenThread(void) {
  StaticMutexLock controlLock(listenerControlLock);
  if (listenerStarted) return;
  LogLine(kUsbmuxdLogPrefix, "Start listen thread\n");
  // A start after a stop begins afresh: the old thread has been joined.
  listenerStopRequested.store(false);
  listenerRunning.store(true);
  listenerThread.Rearm();
  listenerThread.Start(&muxbridge::ListenerMain, nullptr, "Usbmuxd Listener");
  listenerStarted = true;
}

extern "C" void StopUsbmuxdListenThread(void) {
  StaticMutexLock controlLock(listenerControlLock);
  if (!listenerStarted) return;
  LogLine(kUsbmuxdLogPrefix, "Stop listen thread\n");
  listenerRunning.store(false);
  listenerStopRequested.store(true);
  {
    // Under the lock the descriptor cannot have been closed (and reused)
    // behind our back. Shutting it down wakes the listener's wait at once.
    MutexLock lock(listenerLock);
    if (listenerSocket != -1) shutdown(listenerSocket, SHUT_RDWR);
  }
  listenerThread.Join();
  listenerStarted = false;
}
