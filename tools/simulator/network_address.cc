/*
 * Turns an address text into the daemon's socket-address blob, and picks an address for a network
 * device that was given none.
 */
#include "simulator/network_address.h"

#include <arpa/inet.h>

#include <cstdio>

#include "simulator/service_config.h"

namespace muxbridge::sim {

namespace {

constexpr unsigned char kFamilyIpv4 = 0x02;
constexpr unsigned char kFamilyIpv6 = 0x1E;

void AppendLittleEndian32(std::vector<unsigned char>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

}  // namespace

bool ParseNetworkAddress(const std::string& text, std::vector<unsigned char>& blob,
                         std::string& error) {
  unsigned char address[16];
  if (inet_pton(AF_INET, text.c_str(), address) == 1) {
    blob = {16, kFamilyIpv4, 0, 0};
    blob.insert(blob.end(), address, address + 4);
    blob.insert(blob.end(), 8, 0);
    return true;
  }
  // Without a '%' the position is npos, so substr(0, npos) is the whole text and the scope stays
  // 0; "fe80::1%3" stores scope 3 as 03 00 00 00 after the address.
  const size_t percent = text.find('%');
  uint64_t scope = 0;
  if ((percent != std::string::npos &&
       !ParseDecimal(text.substr(percent + 1), UINT32_MAX, scope)) ||
      inet_pton(AF_INET6, text.substr(0, percent).c_str(), address) != 1) {
    error = "bad network address \"" + text + "\" (IPv4, or IPv6 with an optional %SCOPE number)";
    return false;
  }
  blob = {28, kFamilyIpv6, 0, 0, 0, 0, 0, 0};
  blob.insert(blob.end(), address, address + 16);
  AppendLittleEndian32(blob, static_cast<uint32_t>(scope));
  return true;
}

std::string DefaultNetworkAddress(int32_t deviceId) {
  // 192.0.2.0/24, then 2001:db8::/32 for numbers past its hosts.
  if (deviceId >= 1 && deviceId <= 254) return "192.0.2." + std::to_string(deviceId);
  // Numbers outside 1..254 split into two hex groups: 300 gives "2001:db8::0:12c". A negative
  // number is taken as its unsigned value.
  char text[32];
  const auto number = static_cast<uint32_t>(deviceId);
  std::snprintf(text, sizeof(text), "2001:db8::%x:%x", number >> 16, number & 0xFFFF);
  return text;
}

}  // namespace muxbridge::sim
