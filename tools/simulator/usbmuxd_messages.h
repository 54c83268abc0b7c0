// Building daemon-side packets: the events and replies the simulator sends,
// and raw frames with chosen header fields for tests that inject broken
// input. Pure functions: callable from any thread; callers own the results.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_USBMUXD_MESSAGES_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_USBMUXD_MESSAGES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plist/plist_dict.h"
#include "usbmux/usbmux_packet.h"

namespace muxbridge::sim {

// Header fields of a frame, set fluently:
//   FramePacket(body, FrameOptions().WithVersion(2).WithTag(7))
// `length` unset means 16 + body size; set, it is written as given whatever
// the body size (the body is still appended whole).
struct FrameOptions {
  FrameOptions() = default;
  FrameOptions& WithLength(uint32_t value) {
    length = value;
    return *this;
  }
  FrameOptions& WithVersion(uint32_t value) {
    version = value;
    return *this;
  }
  FrameOptions& WithMessage(uint32_t value) {
    message = value;
    return *this;
  }
  FrameOptions& WithTag(uint32_t value) {
    tag = value;
    return *this;
  }

  std::optional<uint32_t> length;
  uint32_t version = kUsbmuxdProtocolVersion;
  uint32_t message = kUsbmuxdMessagePlist;
  uint32_t tag = 0;  // events carry tag 0
};

// Header plus the XML text of `body` (no terminating NUL).
std::vector<unsigned char> FramePacket(const PlistDict& body,
                                       const FrameOptions& options = FrameOptions());
// Header plus `body` byte for byte (for malformed or empty bodies).
std::vector<unsigned char> FrameBytes(const std::string& body,
                                      const FrameOptions& options = FrameOptions());

// "Attached" with the keys the Linux daemon sends: MessageType, DeviceID and
// Properties {ConnectionSpeed, ConnectionType "USB", DeviceID, LocationID,
// ProductID, SerialNumber}.
std::unique_ptr<PlistDict> MakeAttachedEvent(int32_t deviceId, const std::string& serial,
                                             int32_t productId);
// "Detached" with MessageType and DeviceID.
std::unique_ptr<PlistDict> MakeDetachedEvent(int32_t deviceId);
// "Result" with an integer "Number".
std::unique_ptr<PlistDict> MakeResultMessage(int32_t number);

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_USBMUXD_MESSAGES_H_
