/*
 * Keeps the device table, one entry per serial with at most one link per connection type, and
 * picks an entry and a link for a selector. AddToTable merges an announced connection into its
 * entry, then RefreshEntry reorders the links and recomputes the entry's number and product id.
 * SelectEntry and SelectLink apply the DeviceSelection rules when a device is chosen.
 */
#include "usbmux/device_entry.h"

#include <algorithm>
#include <cctype>

#include "muxbridge/usbmuxd.h"

namespace muxbridge {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The serial without the dash of the 8-16 form, when it has that form or
// is 24 hex digits; otherwise as it is.
std::string UndashedSerial(const std::string& serial) {
  // 8 hex digits, '-', then 16 hex digits become 24 hex digits; any other 25-character string is
  // returned unchanged.
  if (serial.size() == 25 && serial[8] == '-') {
    std::string undashed = serial.substr(0, 8) + serial.substr(9);
    if (std::all_of(undashed.begin(), undashed.end(), IsHex)) return undashed;
  }
  return serial;
}

// Whether `entry` is reached in a way `selection` allows.
bool Allowed(const DeviceEntry& entry, const DeviceSelection& selection) {
  // Without onlyPreferred every entry passes; with it the entry needs a link of the preferred
  // type.
  return !selection.onlyPreferred ||
         std::any_of(entry.links.begin(), entry.links.end(),
                     [&](const DeviceLink& link) { return link.type == selection.prefer; });
}

// The entry `selector` names, however it is reached.
const DeviceEntry* FindEntry(const DeviceTable& table, const std::string& selector,
                             const DeviceSelection& selection) {
  auto exact = table.find(selector);
  // An exact key match wins before any form matching.
  if (exact != table.end()) return &exact->second;
  if (!selection.matchSerialForms) return nullptr;
  const std::string wanted = UndashedSerial(selector);
  // A selector of 24 characters is scanned even when unchanged, so it can still find a dashed key;
  // any other unchanged selector cannot match another form.
  if (wanted == selector && wanted.size() != 24) return nullptr;
  for (const auto& [serial, entry] : table) {
    // Both sides are undashed, so either form finds the other; the first match in serial order
    // wins.
    if (UndashedSerial(serial) == wanted) return &entry;
  }
  return nullptr;
}

}  // namespace

void AddToTable(DeviceTable& table, const UsbmuxdDevice& device, uint64_t announcedBy) {
  DeviceEntry& entry = table[device.serial];
  entry.serial = device.serial;
  const DeviceLink link{device.deviceId, device.type(), device.productId, device.details,
                        announcedBy};
  auto same = std::find_if(entry.links.begin(), entry.links.end(),
                           [&](const DeviceLink& known) { return known.type == link.type; });
  // A new announcement of an already-known type replaces that link.
  if (same != entry.links.end()) {
    *same = link;
  } else {
    entry.links.push_back(link);
  }
  RefreshEntry(entry);
}

void RefreshEntry(DeviceEntry& entry) {
  // Sorting by enum value puts Usb before Network, so front() is the preferred link.
  std::sort(entry.links.begin(), entry.links.end(),
            [](const DeviceLink& a, const DeviceLink& b) { return a.type < b.type; });
  entry.deviceId = entry.links.front().deviceId;
  for (const DeviceLink& link : entry.links) {
    // The first nonzero product id in link order is taken; when every link has 0, the previous
    // value stays.
    if (link.productId != 0) {
      entry.productId = link.productId;
      break;
    }
  }
}

const DeviceEntry* SelectEntry(const DeviceTable& table, const std::string& selector,
                               const DeviceSelection& selection) {
  // The first allowed entry in serial order is taken.
  if (selector == MUXBRIDGE_ANY_DEVICE) {
    for (const auto& [serial, entry] : table) {
      if (Allowed(entry, selection)) return &entry;
    }
    return nullptr;
  }
  const DeviceEntry* entry = FindEntry(table, selector, selection);
  return entry != nullptr && Allowed(*entry, selection) ? entry : nullptr;
}

const DeviceLink& SelectLink(const DeviceEntry& entry, const DeviceSelection& selection) {
  for (const DeviceLink& link : entry.links) {
    if (link.type == selection.prefer) return link;
  }
  // Without a link of the preferred type, front() is used, which is the Usb link when one exists.
  return entry.links.front();
}

}  // namespace muxbridge
