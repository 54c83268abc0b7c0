#include "usbmux/device_registry.h"

#include "platform/log.h"

namespace muxbridge {

int32_t DeviceRegistry::Count() {
  MutexLock lock(deviceRegistryLock);
  return static_cast<int32_t>(devices.size());
}

std::optional<DeviceEntry> DeviceRegistry::GetByIndex(int32_t index) {
  MutexLock lock(deviceRegistryLock);
  if (index < 0 || static_cast<size_t>(index) >= devices.size()) return std::nullopt;
  auto it = devices.begin();
  std::advance(it, index);
  return it->second;
}

void DeviceRegistry::Attach(const std::string& serial, int32_t deviceId, int32_t productId) {
  MutexLock lock(deviceRegistryLock);
  LogLine(kUsbmuxdLogPrefix, "Attached: %d %s\n", deviceId, serial.c_str());
  DeviceEntry& entry = devices[serial];
  entry.deviceId = deviceId;
  entry.productId = productId;
  entry.serial = serial;
}

void DeviceRegistry::Detach(int32_t deviceId) {
  MutexLock lock(deviceRegistryLock);
  for (auto it = devices.begin(); it != devices.end(); ++it) {
    if (it->second.deviceId == deviceId) {
      LogLine(kUsbmuxdLogPrefix, "Detached: %d %s\n", deviceId, it->second.serial.c_str());
      devices.erase(it);
      return;
    }
  }
}

std::optional<int32_t> DeviceRegistry::LookUpDeviceId(const std::string& selector) {
  MutexLock lock(deviceRegistryLock);
  auto it = selector == kAnyDevice ? devices.begin() : devices.find(selector);
  if (it == devices.end()) return std::nullopt;
  return it->second.deviceId;
}

}  // namespace muxbridge
