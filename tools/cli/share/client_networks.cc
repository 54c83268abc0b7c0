/*
 * Parses --allow values into prefix networks and tests a connecting peer against them. Add stores
 * each network as 16 address bytes plus a prefix length. Admits puts the peer in the same form,
 * turning an IPv4-mapped IPv6 address into IPv4, and compares prefixes with PrefixMatches. With no
 * networks added, only loopback peers pass.
 */
#include "cli/share/client_networks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace muxbridge::cli {
namespace {

// Whether the first `bits` bits of `a` and `b` agree.
bool PrefixMatches(const unsigned char* a, const unsigned char* b, int bits) {
  // Whole bytes are compared with memcmp, then the leftover bits of the next byte under a mask;
  // bits=20 gives whole=2, rest=4, mask 0xF0. A prefix of 0 compares nothing and matches any
  // address.
  const int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool ClientNetworks::Add(const std::string& text, std::string& error) {
  const size_t slash = text.find('/');
  const std::string host = text.substr(0, slash);
  Network network;
  // A bare address keeps the full length, 32 or 128: one host.
  if (inet_pton(AF_INET, host.c_str(), network.address.data()) == 1) {
    network.bits = 32;
  } else if (inet_pton(AF_INET6, host.c_str(), network.address.data()) == 1) {
    network.v6 = true;
    network.bits = 128;
  } else {
    error = "expected a numeric address, or ADDRESS/BITS";
    return false;
  }
  if (slash != std::string::npos) {
    const std::string bits = text.substr(slash + 1);
    const int most = network.bits;
    // At most three digits keeps stoi in range; "33" on IPv4 or "129" on IPv6 is refused.
    if (bits.empty() || bits.size() > 3 ||
        bits.find_first_not_of("0123456789") != std::string::npos || std::stoi(bits) > most) {
      error = "the prefix length must be 0 to " + std::to_string(most);
      return false;
    }
    network.bits = std::stoi(bits);
  }
  networks_.push_back(network);
  return true;
}

bool ClientNetworks::Admits(const sockaddr_storage& peer) const {
  unsigned char address[16] = {};
  bool v6 = false;
  if (peer.ss_family == AF_INET) {
    std::memcpy(address, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
  } else if (peer.ss_family == AF_INET6) {
    const in6_addr& v6Address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6Address)) {
      // The last four bytes of ::ffff:a.b.c.d hold the IPv4 address, so such a client is matched
      // against IPv4 networks.
      std::memcpy(address, v6Address.s6_addr + 12, 4);
    } else {
      std::memcpy(address, v6Address.s6_addr, 16);
      v6 = true;
    }
  } else {
    return peer.ss_family == AF_UNIX;
  }
  if (networks_.empty()) {
    static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Without --allow: any 127.x.x.x on IPv4, but on IPv6 only ::1 exactly.
    return v6 ? std::memcmp(address, kV6Loopback, 16) == 0 : address[0] == 127;
  }
  for (const Network& network : networks_) {
    // A network matches only a peer of its own family.
    if (network.v6 == v6 && PrefixMatches(address, network.address.data(), network.bits)) {
      return true;
    }
  }
  return false;
}

}  // namespace muxbridge::cli
