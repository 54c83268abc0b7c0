// Requests as a daemon client sends them, for the simulator's tests: XML
// bodies written by hand (not by the library's writer) and framed packets.
#ifndef MUXBRIDGE_TESTS_SIMULATOR_REQUEST_BUILDER_H_
#define MUXBRIDGE_TESTS_SIMULATOR_REQUEST_BUILDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "usbmux/usbmux_packet.h"

namespace muxbridge::sim {

inline std::string PlistBody(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries +
         "</dict>\n</plist>\n";
}
inline std::string StringEntry(const std::string& key, const std::string& value) {
  return "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
}
inline std::string IntegerEntry(const std::string& key, int64_t value) {
  return "\t<key>" + key + "</key>\n\t<integer>" + std::to_string(value) + "</integer>\n";
}
inline std::string DataEntry(const std::string& key, const std::string& base64) {
  return "\t<key>" + key + "</key>\n\t<data>" + base64 + "</data>\n";
}
inline std::string MessageEntry(const std::string& type) { return StringEntry("MessageType", type); }

// One framed request: header (length = 16 + body size) and body.
inline std::vector<unsigned char> Packet(const std::string& body, uint32_t tag,
                                         uint32_t version = 1, uint32_t message = 8) {
  UsbmuxdPacket header{static_cast<uint32_t>(16 + body.size()), version, message, tag};
  std::vector<unsigned char> packet(16);
  header.Encode(packet.data());
  packet.insert(packet.end(), body.begin(), body.end());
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
