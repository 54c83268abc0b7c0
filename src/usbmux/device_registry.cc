#include "usbmux/device_registry.h"

#include "platform/log.h"

namespace muxbridge {
namespace {

void LogDeviceLine(const char* format, int32_t deviceId, const std::string& serial) {
  LogLine(kUsbmuxdLogPrefix, format, deviceId, EscapeControlCharacters(serial).c_str());
}

}  // namespace

DeviceRegistry::~DeviceRegistry() {
  MutexLock lock(lock_);
  devices_.clear();
}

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

void DeviceRegistry::BeginConnection() {
  MutexLock lock(lock_);
  ++connection_;
  connected_ = true;
}

void DeviceRegistry::EndConnection() {
  MutexLock lock(lock_);
  connected_ = false;
}

std::optional<std::string> DeviceRegistry::RemoveNumber(int32_t deviceId,
                                                        const std::string* keep) {
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (it->second.deviceId != deviceId || (keep != nullptr && it->first == *keep)) continue;
    std::string serial = it->first;
    devices_.erase(it);
    return serial;
  }
  return std::nullopt;
}

void DeviceRegistry::Attach(const std::string& serial, int32_t deviceId, int32_t productId) {
  std::optional<std::string> dropped;
  {
    MutexLock lock(lock_);
    dropped = RemoveNumber(deviceId, &serial);
    DeviceEntry& entry = devices_[serial];
    entry.deviceId = deviceId;
    entry.productId = productId;
    entry.serial = serial;
    entry.connection = connection_;
  }
  if (dropped) LogDeviceLine("Detached: %d %s\n", deviceId, *dropped);
  LogDeviceLine("Attached: %d %s\n", deviceId, serial);
}

void DeviceRegistry::Detach(int32_t deviceId) {
  std::optional<std::string> removed;
  {
    MutexLock lock(lock_);
    removed = RemoveNumber(deviceId, nullptr);
  }
  if (removed) LogDeviceLine("Detached: %d %s\n", deviceId, *removed);
}

std::optional<int32_t> DeviceRegistry::LookUpDeviceId(const std::string& selector) {
  MutexLock lock(lock_);
  if (!connected_) return std::nullopt;
  if (selector != kAnyDevice) {
    // An entry the current connection has not announced may carry a number
    // the daemon has given to another device since.
    auto it = devices_.find(selector);
    if (it == devices_.end() || it->second.connection != connection_) return std::nullopt;
    return it->second.deviceId;
  }
  if (devices_.empty()) return std::nullopt;
  for (const auto& [serial, entry] : devices_) {
    if (entry.connection == connection_) return entry.deviceId;
  }
  return devices_.begin()->second.deviceId;
}

}  // namespace muxbridge
