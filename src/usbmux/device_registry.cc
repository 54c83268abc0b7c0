#include "usbmux/device_registry.h"

#include <algorithm>
#include <utility>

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

std::vector<DeviceEntry> DeviceRegistry::Snapshot() {
  MutexLock lock(lock_);
  std::vector<DeviceEntry> entries;
  entries.reserve(devices_.size());
  for (const auto& [serial, entry] : devices_) entries.push_back(entry);
  return entries;
}

void DeviceRegistry::BeginConnection() {
  MutexLock lock(lock_);
  ++connection_;
  knowledge_ = Knowledge::Announcing;
}

void DeviceRegistry::EndConnection() {
  MutexLock lock(lock_);
  knowledge_ = Knowledge::None;
}

std::vector<DeviceEntry> DeviceRegistry::RemoveUnannounced() {
  std::vector<DeviceEntry> gone;
  const uint64_t current = connection_;
  const auto stale = [current](const DeviceLink& link) { return link.announcedBy != current; };
  for (auto it = devices_.begin(); it != devices_.end();) {
    DeviceEntry& entry = it->second;
    if (std::all_of(entry.links.begin(), entry.links.end(), stale)) {
      gone.push_back(std::move(entry));
      it = devices_.erase(it);
      continue;
    }
    std::erase_if(entry.links, stale);
    RefreshEntry(entry);
    ++it;
  }
  return gone;
}

void DeviceRegistry::EndAnnouncements() {
  std::vector<DeviceEntry> gone;
  {
    MutexLock lock(lock_);
    if (knowledge_ != Knowledge::Announcing) return;
    gone = RemoveUnannounced();
    knowledge_ = Knowledge::Complete;
  }
  for (const DeviceEntry& entry : gone) {
    LogDeviceLine("Detached: %d %s\n", entry.deviceId, entry.serial);
  }
  if (!gone.empty()) changes_.Notify();
}

void DeviceRegistry::Attach(const UsbmuxdDevice& device) {
  {
    MutexLock lock(lock_);
    AddToTable(devices_, device, connection_);
  }
  LogDeviceLine("Attached: %d %s\n", device.deviceId, device.serial);
  changes_.Notify();
}

void DeviceRegistry::Attach(const std::string& serial, int32_t deviceId, int32_t productId) {
  UsbmuxdDevice device;
  device.deviceId = deviceId;
  device.serial = serial;
  device.productId = productId;
  Attach(device);
}

std::pair<DeviceTable::iterator, size_t> DeviceRegistry::FindNumber(int32_t deviceId) {
  std::pair<DeviceTable::iterator, size_t> first{devices_.end(), 0};
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    const std::vector<DeviceLink>& links = it->second.links;
    for (size_t i = 0; i < links.size(); ++i) {
      if (links[i].deviceId != deviceId) continue;
      if (links[i].announcedBy == connection_) return {it, i};
      if (first.first == devices_.end()) first = {it, i};
    }
  }
  return first;
}

void DeviceRegistry::Detach(int32_t deviceId) {
  std::optional<std::string> removed;
  {
    MutexLock lock(lock_);
    auto [it, link] = FindNumber(deviceId);
    if (it == devices_.end()) return;
    DeviceEntry& entry = it->second;
    entry.links.erase(entry.links.begin() + static_cast<std::ptrdiff_t>(link));
    if (entry.links.empty()) {
      removed = entry.serial;
      devices_.erase(it);
    } else {
      RefreshEntry(entry);
    }
  }
  if (removed) LogDeviceLine("Detached: %d %s\n", deviceId, *removed);
  changes_.Notify();
}

DeviceRegistry::LookUp DeviceRegistry::LookUpDevice(const std::string& selector,
                                                    const DeviceSelection& selection) {
  MutexLock lock(lock_);
  if (knowledge_ == Knowledge::None) return LookUp{LookUp::Kind::Unknown, 0, ""};
  const DeviceEntry* entry = SelectEntry(devices_, selector, selection);
  if (knowledge_ == Knowledge::Complete) {
    if (entry == nullptr) return LookUp{LookUp::Kind::NotFound, 0, ""};
    return {LookUp::Kind::Found, SelectLink(*entry, selection).deviceId, entry->serial};
  }
  // While the connection announces its devices, a device it has not
  // announced yet may sort first, and an entry left from before may carry
  // a number the daemon has given to another device since.
  if (entry == nullptr || selector == kAnyDevice) return LookUp{LookUp::Kind::Unknown, 0, ""};
  const DeviceLink& link = SelectLink(*entry, selection);
  if (link.announcedBy != connection_) return LookUp{LookUp::Kind::Unknown, 0, ""};
  return {LookUp::Kind::Found, link.deviceId, entry->serial};
}

std::optional<int32_t> DeviceRegistry::LookUpDeviceId(const std::string& selector) {
  LookUp found = LookUpDevice(selector, DeviceSelection{});
  if (found.kind != LookUp::Kind::Found) return std::nullopt;
  return found.deviceId;
}

}  // namespace muxbridge
