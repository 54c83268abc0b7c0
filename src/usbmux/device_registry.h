#ifndef MUXBRIDGE_USBMUX_DEVICE_REGISTRY_H_
#define MUXBRIDGE_USBMUX_DEVICE_REGISTRY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace muxbridge {

// One attached device as the daemon reported it.
struct DeviceEntry {
  int32_t deviceId = 0;   // usbmuxd device number; not unique across reconnections
  int32_t productId = 0;  // USB product id
  std::string serial;     // equal to the registry key
};

// The table of attached devices, ordered by serial (unsigned byte order),
// which is also the index order seen by the host and what "iOS.Any" picks.
// Every operation takes the lock itself for its whole duration; callable from
// any thread. The listener is the only writer. Entries are never dropped
// wholesale: they live until a "Detached" event names them.
class DeviceRegistry {
 public:
  // Selector that picks the first device in serial order.
  static constexpr char kAnyDevice[] = "iOS.Any";

  // `lock` guards the table; it must outlive every call (it may be
  // constructed after the registry, before first use).
  explicit DeviceRegistry(Mutex& lock) : lock_(lock) {}
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  int32_t Count() EXCLUDES(lock_);

  // A copy of the entry at `index` in serial order, or nothing.
  std::optional<DeviceEntry> GetByIndex(int32_t index) EXCLUDES(lock_);

  // Inserts or refreshes the entry for `serial`; logs "Attached: <id> <serial>".
  void Attach(const std::string& serial, int32_t deviceId, int32_t productId)
      EXCLUDES(lock_);

  // Removes the first entry in serial order carrying `deviceId` and logs
  // "Detached: <id> <serial>"; does nothing when none carries it.
  void Detach(int32_t deviceId) EXCLUDES(lock_);

  // The device number chosen by `selector`: "iOS.Any" means the first entry,
  // anything else must equal a serial exactly.
  std::optional<int32_t> LookUpDeviceId(const std::string& selector) EXCLUDES(lock_);

 private:
  Mutex& lock_;
  // std::string compares as unsigned bytes (char_traits<char>::compare is
  // memcmp), a prefix sorting first.
  std::map<std::string, DeviceEntry> devices_ GUARDED_BY(lock_);
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_USBMUX_DEVICE_REGISTRY_H_
