#include "usbmux/network_address.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

namespace muxbridge {
namespace {

// Both layouts put the port in bytes 2-3, then for IPv4 the address in
// bytes 4-7, for IPv6 the flow information in 4-7, the address in 8-23
// and the scope id in 24-27 (in the host's byte order).
constexpr size_t kIpv4Size = 8;
constexpr size_t kIpv6Size = 28;

enum class Family { None, V4, V6 };

Family FamilyOf(const std::vector<unsigned char>& blob) {
  if (blob.size() < 2) return Family::None;
  const uint16_t linux = static_cast<uint16_t>(blob[0] | (blob[1] << 8));
  if (blob[1] == 0x02 || linux == 2) return Family::V4;
  if (blob[1] == 0x1E || linux == 10) return Family::V6;
  return Family::None;
}

}  // namespace

std::string NetworkAddressText(const std::vector<unsigned char>& blob) {
  char text[INET6_ADDRSTRLEN] = {};
  switch (FamilyOf(blob)) {
    case Family::V4:
      if (blob.size() < kIpv4Size || !inet_ntop(AF_INET, blob.data() + 4, text, sizeof text)) break;
      return text;
    case Family::V6: {
      if (blob.size() < kIpv6Size || !inet_ntop(AF_INET6, blob.data() + 8, text, sizeof text)) {
        break;
      }
      uint32_t scope = 0;
      std::memcpy(&scope, blob.data() + 24, sizeof scope);
      return scope == 0 ? std::string(text) : std::string(text) + "%" + std::to_string(scope);
    }
    case Family::None:
      break;
  }
  return "";
}

}  // namespace muxbridge
