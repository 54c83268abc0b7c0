#ifndef MUXBRIDGE_USBMUX_USBMUX_PROTOCOL_H_
#define MUXBRIDGE_USBMUX_USBMUX_PROTOCOL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "muxbridge/usbmuxd.h"
#include "platform/error.h"
#include "platform/socket_io.h"
#include "platform/stop_flag.h"
#include "platform/unique_fd.h"
#include "plist/plist_dict.h"
#include "usbmux/device_entry.h"
#include "usbmux/usbmuxd_address.h"

namespace muxbridge {

inline constexpr char kUsbmuxdSocketPath[] = MUXBRIDGE_USBMUXD_SOCKET_PATH;
inline constexpr char kUsbmuxdBundleId[] = "com.Vaskerholm.Brontel";
inline constexpr char kUsbmuxdClientVersion[] = "Awesome";
inline constexpr char kUsbmuxdProgramName[] = "Brontel";

// What reading one event produced.
struct UsbmuxdEvent {
  enum class Kind {
    Failed,
    Ignored,
    Attached,
    // An "Attached" that makes no row (one that `productIds` leaves out):
    // only `deviceId`, so that its "Detached" can be passed over too.
    AttachedUnlisted,
    Detached,
  };
  Kind kind = Kind::Failed;
  // Attached: the connection announced. Detached, AttachedUnlisted: only
  // `deviceId`.
  UsbmuxdDevice device;
};

// Every call below may also be given a deadline (none by default): a wait
// that reaches it fails with kTimedOutText (a connect with ETIMEDOUT, or
// EAGAIN when the daemon's queue stayed full).
using Deadline = std::chrono::steady_clock::time_point;

// A blocking, close-on-exec connection to the daemon at `address`, or
// none, with `error` saying why (what failed: the address as users write
// it) and no descriptor left open. A daemon that does not accept holds the
// caller only until `stop` is set, or `deadline`.
UniqueFd ConnectToUsbmuxd(const StopFlag& stop, const UsbmuxdAddress& address, Error& error,
                          Deadline deadline = kNoDeadline);

// The "Listen" and "Connect" request bodies; the caller owns the result.
std::unique_ptr<PlistDict> MakeListenRequest();
std::unique_ptr<PlistDict> MakeConnectRequest(int32_t deviceId, uint16_t port);
std::unique_ptr<PlistDict> MakeListDevicesRequest();

// Frames and sends `request` with `tag` (header, then body). Conventions of
// socket_io.h for `stop` and `error`.
bool SendRequest(int fd, std::unique_ptr<PlistDict> request, uint32_t tag, const StopFlag& stop,
                 std::string& error, Deadline deadline = kNoDeadline);

// Reads replies until one carries `expectedTag`; true when it is a "Result"
// with "Number" 0, otherwise false with the result's text in `error`.
bool ReadResult(int fd, uint32_t expectedTag, const StopFlag& stop, std::string& error,
                Deadline deadline = kNoDeadline);

// Reads replies until one carries `expectedTag`: the daemon's device list
// as a table (one link per connection of a device; entries it cannot read,
// or that `productIds` leaves out, are passed over). False with `error` set
// when the reply is a refusal or no list.
bool ReadDeviceList(int fd, uint32_t expectedTag, const StopFlag& stop, ProductIdRule productIds,
                    DeviceTable& table, std::string& error, Deadline deadline = kNoDeadline);

// Reads one event. Failed means the connection is no longer usable.
UsbmuxdEvent ReadEvent(int fd, const StopFlag& stop, ProductIdRule productIds, std::string& error);

// The connection an "Attached" event (or a device-list entry) describes:
// "DeviceID" at the top, "SerialNumber" and "ProductID" in "Properties",
// with the details beside them. False when a required key is missing or of
// another kind (an integer that does not fit 32 bits is of another kind);
// whether a network connection needs "ProductID" is `productIds`' to say.
bool ParseAttachedDevice(const PlistDict& message, ProductIdRule productIds, UsbmuxdDevice& device);

// The text of a non-zero result code ("Bad command", ...; "Unknown error" for
// codes the daemon does not define); the empty text for 0.
const char* ResultCodeText(int32_t code);

}  // namespace muxbridge

#endif  // MUXBRIDGE_USBMUX_USBMUX_PROTOCOL_H_
