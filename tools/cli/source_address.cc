/*
 * Turns a --source value into numeric listen addresses and tests a numeric address for loopback.
 * ResolveSource strips IPv6 brackets, passes a numeric address through as is, maps localhost to
 * both loopback addresses with ::1 marked optional, and otherwise resolves the name and writes
 * each result numerically, dropping repeats. IsLoopbackAddress parses the text as IPv4 first, then
 * as IPv6.
 */
#include "cli/source_address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <memory>

#include "platform/socket.h"

namespace muxbridge::cli {

std::vector<ListenAddress> ResolveSource(const std::string& source, std::string& why) {
  std::string name = source;
  // Brackets come off only when both are present around something, so "[::1]" becomes "::1", while
  // "[]" is left as it is.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  // false here means the address is not optional.
  if (SocketAddressFamily(name) != AF_UNSPEC) return {{name, false}};
  // Whatever the hosts file says: the loopback addresses are what a user
  // who names localhost means.
  if (name == "localhost") return {{"127.0.0.1", false}, {"::1", true}};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SOCK_STREAM keeps getaddrinfo from listing each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int error = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (error != 0) {
    why = std::string("expected a numeric IPv4 or IPv6 address or a host name (") +
          gai_strerror(error) + ")";
    return {};
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, freeaddrinfo);
  std::vector<ListenAddress> addresses;
  for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
    char host[NI_MAXHOST];
    if (getnameinfo(each->ai_addr, each->ai_addrlen, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
      continue;
    }
    // A linear scan drops addresses the resolver repeats and keeps the first occurrence, so the
    // order follows the resolver's.
    const bool known =
        std::any_of(addresses.begin(), addresses.end(),
                    [&](const ListenAddress& address) { return address.host == host; });
    if (!known) addresses.push_back({host, false});
  }
  // An empty vector is what tells the caller the lookup failed; why carries the reason.
  if (addresses.empty()) why = "the name has no address";
  return addresses;
}

bool IsLoopbackAddress(const std::string& numericAddress) {
  in6_addr v6{};
  in_addr v4{};
  if (inet_pton(AF_INET, numericAddress.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  if (inet_pton(AF_INET6, numericAddress.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // In ::ffff:a.b.c.d the IPv4 address sits in bytes 12 to 15, so byte 12 is its first octet.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace muxbridge::cli
