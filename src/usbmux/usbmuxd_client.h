// The two conversations a client holds with the daemon, each on a
// connection of its own: listing its devices, and opening a tunnel to a
// port of a device. Every request the daemon gets from a proxy or a
// program is made here. Blocking, on the calling thread; callable from any
// thread. `stop` may be set by another thread to end a wait at once: the
// call then fails with an empty error.
#ifndef MUXBRIDGE_USBMUX_USBMUXD_CLIENT_H_
#define MUXBRIDGE_USBMUX_USBMUXD_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/stop_flag.h"
#include "platform/unique_fd.h"
#include "usbmux/device_entry.h"
#include "usbmux/device_registry.h"
#include "usbmux/usbmux_protocol.h"
#include "usbmux/usbmuxd_address.h"

namespace muxbridge {

// What one "ListDevices" exchange gave.
struct DeviceListing {
  // A connection to the daemon was made (so an error is the exchange's).
  bool reached = false;
  // The daemon's devices, one entry per serial with a link per connection.
  DeviceTable devices;
  // Why there is no list: the connect's error (what failed: the address;
  // also when `stop` ended the connect: what kept it from being made), or
  // the exchange's reason ("Bad command", "Other end closed connection").
  // Empty on success, and when `stop` ended the exchange.
  Error error;
};

// Asks the daemon at `address` for its devices, by `deadline` (a connect
// that cannot be made by then fails with ETIMEDOUT, or EAGAIN when the
// daemon's queue stayed full; an answer that does not come with
// kTimedOutText and ETIMEDOUT); `productIds` says which of its
// announcements count.
DeviceListing ListDevices(const UsbmuxdAddress& address, const StopFlag& stop,
                          ProductIdRule productIds = ProductIdRule::Required,
                          Deadline deadline = kNoDeadline);

// Where a tunnel goes.
struct TunnelRequest {
  UsbmuxdAddress daemon;
  std::string selector;  // a serial, or MUXBRIDGE_ANY_DEVICE
  DeviceSelection selection;
  ProductIdRule productIds = ProductIdRule::Required;
  // When the table has no such device but has not heard all the daemon has
  // yet, ask the daemon (a program that may take a client before its
  // listener has connected). The library goes by the table.
  bool askWhenUnlisted = false;
  uint16_t devicePort = 0;
  uint32_t tag = 1;  // the packet tag of the requests
  // How long the daemon may take to accept and answer; zero: as long as it
  // takes. Past it the tunnel fails with kTimedOutText (ETIMEDOUT).
  std::chrono::milliseconds answerTime{0};
};

// A connection the daemon has joined to a device port.
struct Tunnel {
  UniqueFd socket;     // non-blocking; carries the device port's bytes
  std::string serial;  // the device chosen; "" until one is
  int32_t deviceId = 0;
};

// Opens a tunnel to `request.devicePort` of the device `devices` chooses
// for the selector ("Couldn't find device id" when it chooses none, with no
// daemon connection made). When the table cannot vouch for that device's
// number, the daemon's own list, asked on the same connection before
// "Connect", gives it; a device it does not list is not found (for the any
// selector: the first serial of the table that it lists). With
// `askWhenUnlisted`, a device the table does not hold yet is chosen from
// that list too. False with the reason in `error` as a proxy's failure
// line gives it ("Couldn't connect to usbmuxd" with the connect's errno,
// the daemon's refusal, ...).
bool OpenTunnel(DeviceRegistry& devices, const TunnelRequest& request, const StopFlag& stop,
                Tunnel& tunnel, Error& error);

// A blocking connection that the daemon at `address` has joined to `port`
// of the device it numbers `deviceId`, by `deadline`; none, with `error`
// saying why (the daemon's refusal, "Couldn't connect to usbmuxd", ...).
UniqueFd ConnectToDevice(const UsbmuxdAddress& address, int32_t deviceId, uint16_t port,
                         const StopFlag& stop, Deadline deadline, Error& error);

}  // namespace muxbridge

#endif  // MUXBRIDGE_USBMUX_USBMUXD_CLIENT_H_
