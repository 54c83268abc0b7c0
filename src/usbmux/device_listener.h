#ifndef MUXBRIDGE_USBMUX_DEVICE_LISTENER_H_
#define MUXBRIDGE_USBMUX_DEVICE_LISTENER_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/mutex.h"
#include "platform/named_thread.h"
#include "platform/path_watch.h"
#include "platform/stop_flag.h"
#include "platform/thread_annotations.h"
#include "platform/unique_fd.h"
#include "usbmux/device_registry.h"
#include "usbmux/usbmux_protocol.h"
#include "usbmux/usbmuxd_address.h"

namespace muxbridge {

// How a listener waits before it connects again after a connection ended
// (other than by a stop). The library's: at once (within the guard of ten
// connections a second). A front-end that must not hammer a daemon that
// keeps failing sets `first`: the wait doubles after each connection that
// did not last `longest`, up to `longest`, and starts at `first` again after
// one that did.
struct ReconnectPolicy {
  std::chrono::milliseconds first{0};
  std::chrono::milliseconds longest{0};
};

// Settings of a listener beneath the library's fixed behaviour; the
// defaults are the library's.
struct ListenerOptions {
  UsbmuxdAddress daemon;  // where the daemon listens
  // Which announcements make a row: the library's exports take only
  // connections with a USB product id.
  ProductIdRule productIds = ProductIdRule::Required;
  // Told on the listener thread when a connection to the daemon is made
  // (true) and when one ends other than by a stop (false, with the reason),
  // for a front-end that reports the daemon going and coming back. Must not
  // call back into the listener.
  using DaemonCallback = std::function<void(bool connected, const std::string& reason)>;
  DaemonCallback onDaemon;
  ReconnectPolicy reconnect;
};

// The device listener: one background thread, "Usbmuxd Listener", that keeps
// a connection to the daemon in "Listen" mode and turns its "Attached" and
// "Detached" events into changes of a device registry. A broken connection
// is re-established at once (or after the pause options.reconnect asks
// for), unless ten connections were made within the last 1000 ms. A failed attempt is retried once
// the daemon's socket file appears or changes (a Unix address), or after 1000 ms (a refused
// connection, a TCP address; a file that keeps refusing every 5 s), never
// sooner than 1000 ms after the attempt before. Every wait sleeps until
// something happens: an idle listener costs no wake-ups.
//
// The listener owns its thread record, its daemon socket, its stop flag and
// the lock that serialises Start and Stop. It borrows `listenerLock`, which
// guards the socket against being shut down by the stopping thread while the
// listener closes or replaces it, and the registry it feeds; both must be
// usable whenever a call runs (they may be constructed after the listener,
// before the first Start). Start, Stop and Close may be called from any
// thread, in any order and any number of times:
// - a start while the listener runs is ignored;
// - a stop while it does not run returns at once, writing nothing;
// - a start after a stop starts discovery afresh on a new thread;
// - after Close, which stops it, a start is ignored.
class DeviceListener {
 public:
  DeviceListener(Mutex& listenerLock, DeviceRegistry& devices, ListenerOptions options = {})
      : listenerLock_(listenerLock), devices_(devices), options_(std::move(options)) {}
  // Closes the listener: its thread uses this object.
  ~DeviceListener() { Close(); }
  DeviceListener(const DeviceListener&) = delete;
  DeviceListener& operator=(const DeviceListener&) = delete;

  // Logs "Start listen thread" and starts the listener thread.
  void Start() EXCLUDES(controlLock_, listenerLock_);

  // Logs "Stop listen thread", wakes the listener and returns once its
  // thread has ended.
  void Stop() EXCLUDES(controlLock_, listenerLock_);

  // Stops the listener for good: later starts are ignored. For the end of
  // the process, when host threads may still call in.
  void Close() EXCLUDES(controlLock_, listenerLock_);

 private:
  static void* ThreadMain(void* listener);
  void StopLocked() REQUIRES(controlLock_) EXCLUDES(listenerLock_);
  void Run() EXCLUDES(listenerLock_);
  // One connection's life: handshake, announcements, events. False, with
  // the reason in `error` (empty when the stop ended it), when it failed.
  bool Serve(int fd, std::string& error);
  int Connect(Error& error) EXCLUDES(listenerLock_);
  void WaitBeforeRetry(std::optional<PathWatch>& daemonSocket, const std::string& socketFile,
                       int refusals);
  void CloseSocket() EXCLUDES(listenerLock_);
  bool ReadAnnouncements(int fd, std::string& error);
  bool ReceiveEvents(int fd, std::string& error);
  // Applies one event to the registry; false when the read failed.
  bool Apply(const UsbmuxdEvent& event);

  Mutex& listenerLock_;
  DeviceRegistry& devices_;
  const ListenerOptions options_;
  NamedThread listenerThread_;
  // Written by the listener thread under listenerLock_ only; the listener
  // reads its own copy without it.
  UniqueFd listenerSocket_ GUARDED_BY(listenerLock_);
  // Set by Start, cleared by Stop; the thread loops while it is set.
  std::atomic<bool> listenerRunning_{false};
  // Set by Stop; ends every wait of the thread at once.
  StopFlag listenerStopRequested_;
  // Serialises Start, Stop and Close. listenerLock_ cannot: the stop joins
  // the thread, which needs listenerLock_ to close its socket. Kept at
  // teardown, so a host thread that calls in while the process exits finds
  // it usable (and the listener closed).
  Mutex controlLock_{Mutex::Teardown::Keep};
  // Numbers of the current connection whose "Attached" made no row; the
  // listener thread's alone.
  std::set<int32_t> unlistedNumbers_;
  bool threadStarted_ GUARDED_BY(controlLock_) = false;
  bool closed_ GUARDED_BY(controlLock_) = false;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_USBMUX_DEVICE_LISTENER_H_
