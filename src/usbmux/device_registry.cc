/*
 * Keeps the device table under the borrowed lock and tracks which of the listener's connections
 * stamped each link. BeginConnection advances the connection number and enters the announcing
 * state; Attach passes that number to AddToTable; EndAnnouncements then strips links stamped by an
 * earlier connection and marks the table complete, and EndConnection leaves numbers unvouched
 * until the next connection. LookUpDevice reads the same state to decide whether a stored number
 * may be handed out or must be asked of the daemon. Log lines and change notices are issued only
 * after the lock is released.
 */
#include "usbmux/device_registry.h"

#include <algorithm>
#include <utility>

#include "platform/log.h"

namespace muxbridge {
namespace {

void LogDeviceLine(const char* format, int32_t deviceId, const std::string& serial) {
  // The serial goes through EscapeControlCharacters first, so its control bytes appear escaped
  // within the one log line.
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
  // A negative or past-the-end index yields nothing; otherwise advance walks `index` steps from
  // the first entry in serial order.
  if (index < 0 || static_cast<size_t>(index) >= devices_.size()) return std::nullopt;
  auto it = devices_.begin();
  std::advance(it, index);
  return it->second;
}

DeviceTable DeviceRegistry::Snapshot() {
  MutexLock lock(lock_);
  return devices_;
}

void DeviceRegistry::BeginConnection() {
  MutexLock lock(lock_);
  // Each connection gets a fresh number, so every link stamped before it counts as unannounced
  // until this connection announces it again.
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
  // Example: with current 2, an entry whose links carry 1 and 2 loses the first and stays; one
  // whose links all carry 1 is moved to `gone`. An entry with no links at all also satisfies
  // all_of and is removed.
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
    // Only the first end of a burst acts: a repeat, a call after EndConnection or one before any
    // BeginConnection returns without removing or notifying.
    if (knowledge_ != Knowledge::Announcing) return;
    gone = RemoveUnannounced();
    knowledge_ = Knowledge::Complete;
  }
  for (const DeviceEntry& entry : gone) {
    LogDeviceLine("Detached: %d %s\n", entry.deviceId, entry.serial);
  }
  // Told even with nothing gone: a device missing from the burst is news.
  changes_.Notify();
}

bool DeviceRegistry::Announced() {
  MutexLock lock(lock_);
  return Complete();
}

void DeviceRegistry::Attach(const UsbmuxdDevice& device) {
  {
    MutexLock lock(lock_);
    AddToTable(devices_, device, connection_);
  }
  LogDeviceLine("Attached: %d %s\n", device.deviceId, device.serial);
  changes_.Notify();
}

std::pair<DeviceTable::iterator, size_t> DeviceRegistry::FindNumber(int32_t deviceId) {
  std::pair<DeviceTable::iterator, size_t> first{devices_.end(), 0};
  // Every link is scanned: a match from the current connection returns at once, otherwise the
  // first match in serial order is kept, so an old link of another serial never shadows a current
  // one.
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
    // `link` is FindNumber's index into this entry's links; the serial is copied before the erase
    // so the log line can still name it.
    entry.links.erase(entry.links.begin() + static_cast<std::ptrdiff_t>(link));
    if (entry.links.empty()) {
      removed = entry.serial;
      devices_.erase(it);
    } else {
      RefreshEntry(entry);
    }
  }
  if (removed) LogDeviceLine("Detached: %d %s\n", deviceId, *removed);
  // The notice is sent whenever a link was removed, even when the entry survives.
  changes_.Notify();
}

bool DeviceRegistry::Vouches(const DeviceLink& link) const {
  switch (knowledge_) {
    case Knowledge::Recorded:
    case Knowledge::Complete:
      return true;
    // An announcing table vouches only for links this connection has stamped.
    case Knowledge::Announcing:
      // An entry left from before may carry a number the daemon has given
      // to another device since.
      return link.announcedBy == connection_;
    case Knowledge::None:
      break;
  }
  return false;
}

DeviceRegistry::LookUp DeviceRegistry::LookUpDevice(const std::string& selector,
                                                    const DeviceSelection& selection) {
  MutexLock lock(lock_);
  const DeviceEntry* entry = SelectEntry(devices_, selector, selection);
  if (entry == nullptr) {
    // Without an entry, only a complete table says NotFound; Recorded, None and Announcing all
    // give Unlisted.
    return LookUp{Complete() ? LookUp::Kind::NotFound : LookUp::Kind::Unlisted, 0, "", {}};
  }
  const DeviceLink& link = SelectLink(*entry, selection);
  // A table still waiting for announcements may not have heard of the
  // preferred connection yet: a program that asks for one beyond the
  // library's selection is not given the other meanwhile.
  const bool preferred =
      link.type == selection.prefer || Complete() || selection == DeviceSelection{};
  if (Vouches(link) && preferred) return {LookUp::Kind::Found, link.deviceId, entry->serial, {}};
  LookUp unknown{LookUp::Kind::Unknown, 0, "", {entry->serial}};
  if (selector == kAnyDevice) {
    for (const auto& [serial, each] : devices_) {
      if (serial != entry->serial) unknown.candidates.push_back(serial);
    }
  }
  return unknown;
}

}  // namespace muxbridge
