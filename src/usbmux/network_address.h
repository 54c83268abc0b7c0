#ifndef MUXBRIDGE_USBMUX_NETWORK_ADDRESS_H_
#define MUXBRIDGE_USBMUX_NETWORK_ADDRESS_H_

#include <string>
#include <vector>

namespace muxbridge {

// The text of a network device's "NetworkAddress": a raw socket address,
// which daemons write in the BSD layout (byte 0 its length, byte 1 the
// family: 0x02 IPv4, 0x1E IPv6) or in the Linux one (the family in bytes
// 0-1, little-endian: 2 IPv4, 10 IPv6). "192.168.1.5", "fe80::1%4" (a
// scope id follows the '%'); "" for a blob that is neither.
std::string NetworkAddressText(const std::vector<unsigned char>& blob);

}  // namespace muxbridge

#endif  // MUXBRIDGE_USBMUX_NETWORK_ADDRESS_H_
