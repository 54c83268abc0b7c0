#ifndef MUXBRIDGE_USBMUX_DEVICE_REGISTRY_H_
#define MUXBRIDGE_USBMUX_DEVICE_REGISTRY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "muxbridge/usbmuxd.h"
#include "platform/change_signal.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "usbmux/device_entry.h"

namespace muxbridge {

// The table of attached devices, one entry per serial, ordered by serial
// (unsigned byte order), which is also the index order seen by the host.
// Every operation takes the lock itself, and releases it before writing its
// log lines; callable from any thread. The listener is the only writer, so
// its lines keep the order of its changes. Every change of the table is
// told through changes().
//
// A restarted daemon numbers its devices afresh, so an entry left from
// before the restart may carry a number that now belongs to another
// device, and devices unplugged while it was down are simply not announced
// again. So the table tracks the listener's connections: the entries the
// current connection announced are known to be right; once its first burst
// of announcements is over (EndAnnouncements), the entries it did not
// announce are removed, and the whole table is right until the connection
// ends. Entries are never dropped wholesale: the count does not fall for
// devices the restarted daemon announces again. Before the listener has
// ever connected the table is what was recorded (empty, for the library).
class DeviceRegistry {
 public:
  static constexpr char kAnyDevice[] = MUXBRIDGE_ANY_DEVICE;

  // What the table says about a selector. The table alone decides whether
  // a device is chosen and which; only its number may need the daemon.
  struct LookUp {
    enum class Kind {
      Found,     // `deviceId` is the device's current number
      NotFound,  // the table holds no such device
      // The table holds no such device, but does not hold all the daemon
      // has either (its listener has not connected yet, or not announced
      // everything since): for the library, not found.
      Unlisted,
      Unknown,  // the table cannot vouch for the number: ask the daemon
    };
    Kind kind = Kind::NotFound;
    int32_t deviceId = 0;
    std::string serial;  // Found: the device's
    // Unknown: the serials to ask about, the chosen one first (for
    // kAnyDevice, every serial of the table in order: the first the daemon
    // lists is the one).
    std::vector<std::string> candidates;
  };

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

  // The whole table as it was at one moment.
  DeviceTable Snapshot() EXCLUDES(lock_);

  // The listener has a new connection to the daemon, which is about to
  // announce every device it has.
  void BeginConnection() EXCLUDES(lock_);
  // The new connection's first burst of announcements is over: removes
  // each connection of a device it did not announce, and each entry left
  // without one (logged "Detached: <id> <serial>").
  void EndAnnouncements() EXCLUDES(lock_);
  // The listener's connection ended (it broke, or the listener stopped):
  // until the next one, what the daemon has is unknown.
  void EndConnection() EXCLUDES(lock_);
  // The table holds what the daemon has: the current connection's first
  // burst of announcements is over (changes() is told when it is).
  bool Announced() EXCLUDES(lock_);

  // Records the connection `device` announced by the current connection:
  // inserts the entry for its serial or refreshes it in place (the
  // connection of that type gets the new number); logs "Attached: <id>
  // <serial>". Never removes another serial: the look-up keeps clients off
  // numbers the table cannot vouch for.
  void Attach(const UsbmuxdDevice& device) EXCLUDES(lock_);
  // Removes the connection numbered `deviceId`: the one the current
  // connection announced under it, else the first, in serial order, that
  // holds it. The entry goes too, logged "Detached: <id> <serial>", when it
  // has no connection left. Nothing when no entry holds the number.
  void Detach(int32_t deviceId) EXCLUDES(lock_);

  // What the table says about `selector` (kAnyDevice: the first device in
  // serial order; otherwise a serial).
  LookUp LookUpDevice(const std::string& selector, const DeviceSelection& selection)
      EXCLUDES(lock_);

  // Told of every change of the entries.
  ChangeSignal& changes() { return changes_; }

 private:
  // Where the listener is with the daemon.
  enum class Knowledge {
    Recorded,    // no listener has connected yet: the table is what it is
    None,        // between connections: the table cannot vouch for a number
    Announcing,  // a new connection's first burst is under way
    Complete,    // the table holds exactly what the daemon has
  };

  // The entry and link holding `deviceId`, preferring one the current
  // connection announced; end of the table when none.
  std::pair<DeviceTable::iterator, size_t> FindNumber(int32_t deviceId) REQUIRES(lock_);
  // Removes the links not announced by the current connection; returns the
  // entries left without one (removed from the table).
  std::vector<DeviceEntry> RemoveUnannounced() REQUIRES(lock_);
  // Whether the number of `link` is the daemon's now.
  bool Vouches(const DeviceLink& link) const REQUIRES(lock_);
  // Whether the table holds everything the daemon has.
  bool Complete() const REQUIRES(lock_) { return knowledge_ == Knowledge::Complete; }

  Mutex& lock_;
  DeviceTable devices_ GUARDED_BY(lock_);
  uint64_t connection_ GUARDED_BY(lock_) = 0;
  Knowledge knowledge_ GUARDED_BY(lock_) = Knowledge::Recorded;
  ChangeSignal changes_;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_USBMUX_DEVICE_REGISTRY_H_
