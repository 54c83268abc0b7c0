#include "usbmux/device_registry.h"

#include "platform/log.h"

namespace muxbridge {

int32_t DeviceRegistry::Count() {
  MutexLock lock(lock_);
  return static_cast<int32_t>(devices_.size());
}

std::optional<DeviceEntry> DeviceRegistry::GetByIndex(int32_t index) {
  MutexLock lock(lock_);
  if (index < 0 || static_cast<size_t>(index) >= devices_.size()) return std::nullopt;
  auto it = devices_.begin();
  std::advance(it, index);
  return it->second;
}

void DeviceRegistry::Attach(const std::string& serial, int32_t deviceId, int32_t productId) {
  MutexLock lock(lock_);
  LogLine(kUsbmuxdLogPrefix, "Attached: %d %s\n", deviceId, serial.c_str());
  DeviceEntry& entry = devices_[serial];
  entry.deviceId = deviceId;
  entry.productId = productId;
  entry.serial = serial;
}

void DeviceRegistry::Detach(int32_t deviceId) {
  MutexLock lock(lock_);
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (it->second.deviceId == deviceId) {
      LogLine(kUsbmuxdLogPrefix, "Detached: %d %s\n", deviceId, it->second.serial.c_str());
      devices_.erase(it);
      return;
    }
  }
}

std::optional<int32_t> DeviceRegistry::LookUpDeviceId(const std::string& selector) {
  MutexLock lock(lock_);
  auto it = selector == kAnyDevice ? devices_.begin() : devices_.find(selector);
  if (it == devices_.end()) return std::nullopt;
  return it->second.deviceId;
}

}  // namespace muxbridge
