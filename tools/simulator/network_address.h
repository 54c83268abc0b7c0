// The address a daemon reports for a device reached over the network: a raw
// socket-address blob (the "NetworkAddress" data value) in the BSD sockaddr
// layout. Byte 0 is the length (16 for IPv4, 28 for IPv6), byte 1 the family
// (0x02 IPv4, 0x1E IPv6), bytes 2-3 the port (0). IPv4 then has its 4
// address bytes and 8 zero bytes; IPv6 has 4 bytes of flow information (0),
// its 16 address bytes and a 4-byte scope id, little-endian as on the
// machines such daemons run on. Pure functions: callable from any thread.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_NETWORK_ADDRESS_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_NETWORK_ADDRESS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace muxbridge::sim {

// Reads an IPv4 or IPv6 address text ("192.0.2.7", "fe80::1%3": an IPv6
// address may end in "%N", a decimal scope id) into its blob; false with
// the reason in `error`.
bool ParseNetworkAddress(const std::string& text, std::vector<unsigned char>& blob,
                         std::string& error);

// The address of network connection number `deviceId` when none was given:
// one in a range set aside for documentation, which no machine answers on.
std::string DefaultNetworkAddress(int32_t deviceId);

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_NETWORK_ADDRESS_H_
