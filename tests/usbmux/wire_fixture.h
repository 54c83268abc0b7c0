// Wire-level tests of the daemon protocol: a socket pair whose far end plays
// the daemon.
#ifndef MUXBRIDGE_TESTS_USBMUX_WIRE_FIXTURE_H_
#define MUXBRIDGE_TESTS_USBMUX_WIRE_FIXTURE_H_

#include <cstdint>
#include <string>

#include "support/socket_pair_test.h"
#include "usbmux/usbmux_packet.h"

namespace muxbridge::testing {

// XML body pieces in the daemon's property-list format.
inline std::string PlistText(const std::string& dictContent) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" +
         dictContent + "</dict>\n</plist>\n";
}
inline std::string StringPair(const std::string& key, const std::string& value) {
  return "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
}
inline std::string IntegerPair(const std::string& key, int64_t value) {
  return "\t<key>" + key + "</key>\n\t<integer>" + std::to_string(value) + "</integer>\n";
}
inline std::string DictPair(const std::string& key, const std::string& content) {
  return "\t<key>" + key + "</key>\n\t<dict>\n" + content + "\t</dict>\n";
}

// The library's side of a daemon connection on fd(); the test plays the
// daemon with the packet verbs.
class WireTest : public SocketPairTest {
 protected:
  // A header whose length field is `length` (default: the true length).
  void PeerSendsPacket(uint32_t version, uint32_t message, uint32_t tag, const std::string& body,
                       int64_t length = -1) {
    UsbmuxdPacket header{static_cast<uint32_t>(length < 0 ? 16 + body.size() : length), version,
                         message, tag};
    unsigned char raw[16];
    header.Encode(raw);
    PeerSendsBytes(std::string(reinterpret_cast<char*>(raw), 16) + body);
  }
  void PeerSendsMessage(uint32_t tag, const std::string& dictContent) {
    PeerSendsPacket(1, 8, tag, PlistText(dictContent));
  }
  void PeerSendsResult(uint32_t tag, int32_t number) {
    PeerSendsMessage(tag, StringPair("MessageType", "Result") + IntegerPair("Number", number));
  }
};

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTS_USBMUX_WIRE_FIXTURE_H_
