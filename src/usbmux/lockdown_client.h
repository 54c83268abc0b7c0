// What a device tells of itself over its lockdown service to a client that
// has not paired with it, asked through a tunnel of its own. Blocking, on
// the calling thread; callable from any thread.
#ifndef MUXBRIDGE_USBMUX_LOCKDOWN_CLIENT_H_
#define MUXBRIDGE_USBMUX_LOCKDOWN_CLIENT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/stop_flag.h"
#include "usbmux/usbmux_protocol.h"
#include "usbmux/usbmuxd_address.h"

namespace muxbridge {

// The device port of the lockdown service.
inline constexpr uint16_t kLockdownPort = 62078;

// Each value the device gave; nothing for one it refused (some it keeps
// from a client that has not paired).
struct DeviceIdentity {
  std::optional<std::string> name;            // "DeviceName"
  std::optional<std::string> productType;     // "ProductType", "iPhone14,2"
  std::optional<std::string> productVersion;  // "ProductVersion", "17.0"
  std::optional<std::string> deviceClass;     // "DeviceClass", "iPhone"
  bool operator==(const DeviceIdentity&) const = default;
};

// Asks the device numbered `deviceId` of the daemon at `address`, by
// `deadline`: "QueryType", then "GetValue" for each value, on one tunnel to
// its lockdown port. Never pairs, reads and sends no pair record. False,
// with `error` saying why, when the tunnel or an exchange fails;
// `identity` keeps what was read by then.
bool ReadDeviceIdentity(const UsbmuxdAddress& address, int32_t deviceId, const StopFlag& stop,
                        Deadline deadline, DeviceIdentity& identity, Error& error);

}  // namespace muxbridge

#endif  // MUXBRIDGE_USBMUX_LOCKDOWN_CLIENT_H_
