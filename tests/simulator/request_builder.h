// Requests as a daemon client sends them, for the simulator's tests: XML
// bodies written by hand (not by the library's writer; the pieces of the
// wire tests, plus "data" and the type) and framed packets.
#ifndef MUXBRIDGE_TESTS_SIMULATOR_REQUEST_BUILDER_H_
#define MUXBRIDGE_TESTS_SIMULATOR_REQUEST_BUILDER_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "usbmux/usbmux_packet.h"
#include "usbmux/wire_fixture.h"

namespace muxbridge::sim {

using testing::IntegerPair;
using testing::PlistText;
using testing::StringPair;

inline std::string DataPair(const std::string& key, const std::string& base64) {
  return "\t<key>" + key + "</key>\n\t<data>" + base64 + "</data>\n";
}
inline std::string MessageTypePair(const std::string& type) {
  return StringPair("MessageType", type);
}

// One framed request: header (length = 16 + body size) and body.
inline std::vector<unsigned char> Packet(const std::string& body, uint32_t tag,
                                         uint32_t version = 1, uint32_t message = 8) {
  UsbmuxdPacket header{static_cast<uint32_t>(16 + body.size()), version, message, tag};
  // Sized once and copied into: GCC 12 misreads an insert after the header
  // as a write out of bounds in release builds.
  std::vector<unsigned char> packet(16 + body.size());
  header.Encode(packet.data());
  std::copy(body.begin(), body.end(), packet.begin() + 16);
  return packet;
}

// The binary CONNECT body: device number, port in network order, 2 spare bytes.
inline std::string BinaryConnectBody(uint32_t deviceId, uint16_t port) {
  const unsigned char bytes[8] = {static_cast<unsigned char>(deviceId),
                                  static_cast<unsigned char>(deviceId >> 8),
                                  static_cast<unsigned char>(deviceId >> 16),
                                  static_cast<unsigned char>(deviceId >> 24),
                                  static_cast<unsigned char>(port >> 8),
                                  static_cast<unsigned char>(port),
                                  0,
                                  0};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TESTS_SIMULATOR_REQUEST_BUILDER_H_
