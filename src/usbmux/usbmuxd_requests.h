// The requests a server of the daemon's protocol passes on to the real
// daemon for its clients, and the conversations they take. Each request is
// made afresh here from the few fields it needs, never from a client's
// bytes. Blocking, on a daemon connection the caller holds (`fd`), with
// the conventions of usbmux_protocol.h for `stop`, `error` and `deadline`;
// callable from any thread.
#ifndef MUXBRIDGE_USBMUX_USBMUXD_REQUESTS_H_
#define MUXBRIDGE_USBMUX_USBMUXD_REQUESTS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/stop_flag.h"
#include "plist/plist_dict.h"
#include "usbmux/device_entry.h"
#include "usbmux/usbmux_protocol.h"

namespace muxbridge {

std::unique_ptr<PlistDict> MakeReadBuidRequest();
std::unique_ptr<PlistDict> MakeReadPairRecordRequest(const std::string& recordId);
std::unique_ptr<PlistDict> MakeDeletePairRecordRequest(const std::string& recordId);
// "DeviceID" only when given: the daemon then tells that device's
// listeners it is paired.
std::unique_ptr<PlistDict> MakeSavePairRecordRequest(const std::string& recordId,
                                                     std::vector<unsigned char> record,
                                                     std::optional<int32_t> deviceId);

// Sends `request` with `tag` and reads the reply that carries it.
bool Exchange(int fd, std::unique_ptr<PlistDict> request, uint32_t tag, const StopFlag& stop,
              PlistDict& reply, std::string& error, Deadline deadline = kNoDeadline);

// The "Number" of a "Result" reply; nothing when it is none.
std::optional<int32_t> ResultCode(const PlistDict& reply);

// The daemon's device list as it wrote it: each entry that reads as a
// device connection, beside what it reads as. The entries belong to
// `reply`; a plain value that must not be copied while they are used.
struct DeviceRecords {
  PlistDict reply;
  std::vector<std::pair<UsbmuxdDevice, const PlistDict*>> devices;
};

// Asks "ListDevices". False with `error` set when the reply is a refusal
// or no list.
bool AskDeviceRecords(int fd, uint32_t tag, const StopFlag& stop, DeviceRecords& records,
                      std::string& error, Deadline deadline = kNoDeadline);

// What ConnectIfListed came to.
struct ListedConnect {
  enum class Outcome {
    Connected,  // `fd` now carries the device port's bytes
    Unlisted,   // the list has no such number for a serial admitted: no "Connect" was sent
    Refused,    // the daemon answered "Connect" with `code`
    Failed,     // the exchange failed (`error`), or `stop`
  };
  Outcome outcome = Outcome::Failed;
  int32_t code = 0;
  std::string serial;  // Connected, Refused: the device's
  std::string error;
};

// Asks the daemon's list on `fd` and, only when it lists `deviceId` as a
// connection of a serial `admit` takes, "Connect" to `devicePort` of it:
// the number is checked anew on the connection that uses it, since the
// daemon's numbers are small and reused. A connected `fd` gets a tunnel's
// send buffer (kTunnelSendBuffer).
ListedConnect ConnectIfListed(int fd, uint32_t tag, int32_t deviceId, uint16_t devicePort,
                              const std::function<bool(const std::string& serial)>& admit,
                              const StopFlag& stop, Deadline deadline = kNoDeadline);

}  // namespace muxbridge

#endif  // MUXBRIDGE_USBMUX_USBMUXD_REQUESTS_H_
