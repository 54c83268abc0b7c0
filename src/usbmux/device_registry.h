#ifndef MUXBRIDGE_USBMUX_DEVICE_REGISTRY_H_
#define MUXBRIDGE_USBMUX_DEVICE_REGISTRY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "muxbridge/usbmuxd.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace muxbridge {

// One attached device as the daemon reported it.
struct DeviceEntry {
  int32_t deviceId = 0;   // usbmuxd device number, unique in the table
  int32_t productId = 0;  // USB product id
  std::string serial;     // equal to the registry key
  // The listener connection (see BeginConnection) whose events last
  // announced the device.
  uint64_t connection = 0;
};

// The table of attached devices, ordered by serial (unsigned byte order),
// which is also the index order seen by the host. Every operation takes the
// lock itself, and releases it before writing its log lines; callable from
// any thread. The listener is the only writer, so its lines keep the order
// of its changes.
//
// A restarted daemon numbers its devices afresh, so an entry left from
// before the restart may carry a number that now belongs to another device.
// The daemon never gives one number to two devices at once: an "Attached"
// for a number drops the entry of any other serial that holds it. Entries
// are never dropped wholesale, so the count does not fall while the daemon
// restarts.
class DeviceRegistry {
 public:
  // Selector that picks the first device in serial order among those the
  // current listener connection announced (of all, when it announced none).
  static constexpr char kAnyDevice[] = MUXBRIDGE_ANY_DEVICE;

  // `lock` guards the table; it must be usable whenever a call runs, the
  // destructor's included (it may be constructed after the registry, before
  // first use).
  explicit DeviceRegistry(Mutex& lock) : lock_(lock) {}
  // Empties the table under the lock, so a host thread that still reads it
  // while the process exits sees an empty table rather than freed entries.
  ~DeviceRegistry();
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  int32_t Count() EXCLUDES(lock_);

  // A copy of the entry at `index` in serial order, or nothing.
  std::optional<DeviceEntry> GetByIndex(int32_t index) EXCLUDES(lock_);

  // Marks the start of a new connection of the listener to the daemon: the
  // entries announced from now on are the ones the daemon is known to have.
  void BeginConnection() EXCLUDES(lock_);

  // Marks the end of a listener connection that broke. Until the next one begins,
  // what the daemon has is unknown (it may be restarting, and numbering its
  // devices afresh), so LookUpDeviceId chooses nothing. The table itself,
  // which the host reads, stays as it is.
  void EndConnection() EXCLUDES(lock_);

  // Inserts or refreshes the entry for `serial`, first dropping the entry of
  // any other serial that holds `deviceId` (logged "Detached: <id>
  // <serial>"); logs "Attached: <id> <serial>".
  void Attach(const std::string& serial, int32_t deviceId, int32_t productId) EXCLUDES(lock_);

  // Removes the entry carrying `deviceId` and logs "Detached: <id>
  // <serial>"; does nothing when none carries it.
  void Detach(int32_t deviceId) EXCLUDES(lock_);

  // The device number chosen by `selector`: kAnyDevice (the first device
  // the current connection announced, else the first of all), or a serial
  // that must match exactly an entry the current connection announced.
  // Nothing between a connection's end and the next one's beginning.
  std::optional<int32_t> LookUpDeviceId(const std::string& selector) EXCLUDES(lock_);

 private:
  using Table = std::map<std::string, DeviceEntry>;

  // Removes the entry carrying `deviceId` other than `keep`, if any, and
  // returns its serial.
  std::optional<std::string> RemoveNumber(int32_t deviceId, const std::string* keep)
      REQUIRES(lock_);

  Mutex& lock_;
  // std::string compares as unsigned bytes (char_traits<char>::compare is
  // memcmp), a prefix sorting first.
  Table devices_ GUARDED_BY(lock_);
  uint64_t connection_ GUARDED_BY(lock_) = 0;
  // False between the end of a listener connection and the next beginning.
  // A registry no listener feeds answers from what it holds.
  bool connected_ GUARDED_BY(lock_) = true;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_USBMUX_DEVICE_REGISTRY_H_
