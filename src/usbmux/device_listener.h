// The device listener: one background thread, "Usbmuxd Listener", that keeps
// a connection to the daemon in "Listen" mode and turns its "Attached" and
// "Detached" events into changes of the process-wide device registry. A
// failed connection attempt is retried after 1000 ms; a broken connection is
// re-established at once.
//
// Its state is the process-wide listenerLock, listenerThread, listenerSocket,
// listenerRunning and listenerStopRequested (frame/process_objects.h). The
// exports StartUsbmuxdListenThread and StopUsbmuxdListenThread
// (muxbridge/muxbridge.h) start and stop it; both may be called from any host
// thread, in any order and any number of times:
// - a start while the listener runs is ignored;
// - a stop while it does not run returns at once, writing nothing;
// - a start after a stop starts discovery afresh on a new thread.
#ifndef MUXBRIDGE_USBMUX_DEVICE_LISTENER_H_
#define MUXBRIDGE_USBMUX_DEVICE_LISTENER_H_

namespace muxbridge {

// True from a start that launched the listener thread until the stop that
// joined it. Callable from any thread.
bool DeviceListenerRunning();

}  // namespace muxbridge

#endif  // MUXBRIDGE_USBMUX_DEVICE_LISTENER_H_
