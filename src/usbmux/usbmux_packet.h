// The usbmuxd wire format: every message is a 16-byte header of four
// little-endian 32-bit fields followed by an XML property-list body.
#ifndef MUXBRIDGE_USBMUX_USBMUX_PACKET_H_
#define MUXBRIDGE_USBMUX_USBMUX_PACKET_H_

#include <cstddef>
#include <cstdint>

namespace muxbridge {

inline constexpr uint32_t kUsbmuxdHeaderSize = 16;
inline constexpr uint32_t kUsbmuxdProtocolVersion = 1;  // sent; required of events
inline constexpr uint32_t kUsbmuxdMessagePlist = 8;     // sent; required of the tagged reply
// Largest `length` we accept from the daemon; anything outside
// [kUsbmuxdHeaderSize, kMaxUsbmuxdPacketLength] breaks the connection.
inline constexpr uint32_t kMaxUsbmuxdPacketLength = 1024 * 1024;

// "Number" of a "Result" reply. The library reads 0 to 6; anything else
// reads as an unknown error. The daemon also answers 22 to a pair-record
// request without a usable record id or record.
enum class UsbmuxdResult : int32_t {
  Ok = 0,
  BadCommand = 1,
  BadDevice = 2,
  ConnectionRefused = 3,
  UnknownError = 4,
  BadMessageFormat = 5,
  BadVersion = 6,
  InvalidArgument = 22,
};

// A TCP port travels in "PortNumber" in network byte order read as a native
// number: 8080 (0x1F90) is sent as 36895 (0x901F). The swap is its own
// inverse, so it serves both directions.
constexpr uint16_t SwapPortBytes(uint16_t port) {
  return static_cast<uint16_t>(((port & 0xFF) << 8) | (port >> 8));
}

struct UsbmuxdPacket {
  uint32_t length = 0;  // header plus body
  uint32_t version = 0;
  uint32_t message = 0;
  uint32_t tag = 0;

  void Encode(unsigned char out[kUsbmuxdHeaderSize]) const {
    const uint32_t fields[4] = {length, version, message, tag};
    for (size_t i = 0; i < 4; ++i) {
      for (size_t b = 0; b < 4; ++b)
        out[i * 4 + b] = static_cast<unsigned char>(fields[i] >> (8 * b));
    }
  }

  static UsbmuxdPacket Decode(const unsigned char in[kUsbmuxdHeaderSize]) {
    uint32_t fields[4] = {};
    for (size_t i = 0; i < 4; ++i) {
      for (size_t b = 0; b < 4; ++b) fields[i] |= static_cast<uint32_t>(in[i * 4 + b]) << (8 * b);
    }
    return UsbmuxdPacket{fields[0], fields[1], fields[2], fields[3]};
  }
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_USBMUX_USBMUX_PACKET_H_
