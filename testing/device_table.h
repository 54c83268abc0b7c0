// Seams into the device table for tests: a device recorded as the listener
// records one, and the table's answer to a selector with the exports'
// settings.
#ifndef MUXBRIDGE_TESTING_DEVICE_TABLE_H_
#define MUXBRIDGE_TESTING_DEVICE_TABLE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "usbmux/device_registry.h"

namespace muxbridge::testing {

// A USB device, as an "Attached" event of the listener's current connection.
void AttachUsb(DeviceRegistry& registry, const std::string& serial, int32_t deviceId,
               int32_t productId);

// The number the table vouches for under `selector` (a whole serial or the
// any selector, USB first); nothing when it finds none or cannot vouch.
std::optional<int32_t> LookUpDeviceId(DeviceRegistry& registry, const std::string& selector);

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTING_DEVICE_TABLE_H_
