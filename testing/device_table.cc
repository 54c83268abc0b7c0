/*
 * Test helpers over DeviceRegistry: AttachUsb records a USB device from a serial, a number and a
 * product id. LookUpDeviceId looks up a selector with default DeviceSelection settings and returns
 * the number only for a Found result.
 */
#include "testing/device_table.h"

namespace muxbridge::testing {

void AttachUsb(DeviceRegistry& registry, const std::string& serial, int32_t deviceId,
               int32_t productId) {
  UsbmuxdDevice device;
  device.deviceId = deviceId;
  device.serial = serial;
  device.productId = productId;
  registry.Attach(device);
}

std::optional<int32_t> LookUpDeviceId(DeviceRegistry& registry, const std::string& selector) {
  const DeviceRegistry::LookUp found = registry.LookUpDevice(selector, DeviceSelection{});
  if (found.kind != DeviceRegistry::LookUp::Kind::Found) return std::nullopt;
  return found.deviceId;
}

}  // namespace muxbridge::testing
