#ifndef MUXBRIDGE_USBMUX_DEVICE_ENTRY_H_
#define MUXBRIDGE_USBMUX_DEVICE_ENTRY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace muxbridge {

// How the daemon reaches a device: over USB, or over the network (a daemon
// that reports network devices lists a device once per connection, under
// one serial and two numbers).
enum class ConnectionType { Usb, Network };

// Which announced connections count. A daemon announces a connection over
// the network without a USB product id; the library's exports leave such
// an announcement out, as they do every other one without a product id.
enum class ProductIdRule {
  Required,            // every connection needs one
  OptionalForNetwork,  // a network connection may lack it (its row shows 0)
};

// What the daemon tells of one connection of a device beyond its serial,
// number and product id, as far as it gives it.
struct DeviceDetails {
  std::string connectionType;                 // "USB", "Network", ... as sent
  std::optional<int64_t> locationId;          // USB location
  std::optional<int64_t> connectionSpeed;     // bits per second
  std::vector<unsigned char> networkAddress;  // a raw socket address
  bool operator==(const DeviceDetails&) const = default;
};

// One connection of a device as the daemon announced it: in an "Attached"
// event, or an entry of its device list.
struct UsbmuxdDevice {
  int32_t deviceId = 0;  // the daemon's number for this connection
  std::string serial;
  int32_t productId = 0;  // USB product id (0 when a network device lacks one)
  DeviceDetails details;

  ConnectionType type() const {
    return details.connectionType == "Network" ? ConnectionType::Network : ConnectionType::Usb;
  }
};

// One way a device is reached, as the table keeps it.
struct DeviceLink {
  int32_t deviceId = 0;
  ConnectionType type = ConnectionType::Usb;
  int32_t productId = 0;  // 0 when this connection's announcement had none
  DeviceDetails details;
  // The listener connection whose events announced it (see DeviceRegistry).
  uint64_t announcedBy = 0;
  bool operator==(const DeviceLink&) const = default;
};

// One attached device: one row for the host however many ways it is reached.
struct DeviceEntry {
  std::string serial;  // equal to the table's key
  // USB product id: the preferred connection's, else another's; kept when
  // only connections without one are left.
  int32_t productId = 0;
  // The number of the preferred connection (USB before network).
  int32_t deviceId = 0;
  // At most one per connection type, USB first; never empty in a table.
  std::vector<DeviceLink> links;
  bool operator==(const DeviceEntry&) const = default;
};

// Devices by serial, in unsigned byte order of the serials (std::string
// compares as memcmp, a prefix first): the index order the host sees.
using DeviceTable = std::map<std::string, DeviceEntry>;

// Which device a selector names and which of its connections to use.
struct DeviceSelection {
  ConnectionType prefer = ConnectionType::Usb;
  // A serial of 24 hex digits also names its dashed form (8 digits, '-',
  // 16 digits) and back. Off for the library's exports, which match
  // serials exactly.
  bool matchSerialForms = false;
  // Only the preferred connection type will do: a device reached only the
  // other way is as good as absent. Off for the library's exports, which
  // fall back to the other way.
  bool onlyPreferred = false;
  bool operator==(const DeviceSelection&) const = default;
};

// Adds or refreshes the connection `device` in `table` (the entry of its
// serial, the link of its type); `announcedBy` as given.
void AddToTable(DeviceTable& table, const UsbmuxdDevice& device, uint64_t announcedBy);

// Puts `entry`'s links in order (USB first) and takes its number and
// product id from them, after its links changed. It must have one.
void RefreshEntry(DeviceEntry& entry);

// The entry `selector` names in `table`: MUXBRIDGE_ANY_DEVICE, the first in
// serial order; otherwise the one whose serial equals it. Null when none
// (with `selection.onlyPreferred`, none reached the preferred way).
const DeviceEntry* SelectEntry(const DeviceTable& table, const std::string& selector,
                               const DeviceSelection& selection);

// The link of `entry` to use: the preferred type when it has one, else the
// other (which SelectEntry does not give with `selection.onlyPreferred`).
const DeviceLink& SelectLink(const DeviceEntry& entry, const DeviceSelection& selection);

}  // namespace muxbridge

#endif  // MUXBRIDGE_USBMUX_DEVICE_ENTRY_H_
