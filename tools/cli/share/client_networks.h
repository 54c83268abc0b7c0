// The networks whose clients a share takes over TCP: those named with
// --allow, else loopback only. A plain value once filled: callable from
// any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_SHARE_CLIENT_NETWORKS_H_
#define MUXBRIDGE_TOOLS_CLI_SHARE_CLIENT_NETWORKS_H_

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace muxbridge::cli {

class ClientNetworks {
 public:
  // Adds "ADDRESS/BITS" or "ADDRESS" (one host), IPv4 or IPv6; false with
  // `error` saying why for anything else.
  bool Add(const std::string& text, std::string& error);
  // Whether a client at `peer` (an IPv4-mapped IPv6 address as IPv4) may
  // connect; a Unix socket's client always may (its file's mode decides).
  bool Admits(const sockaddr_storage& peer) const;
  bool empty() const { return networks_.empty(); }

 private:
  struct Network {
    bool v6 = false;
    std::array<unsigned char, 16> address{};  // IPv4 in the first 4 bytes
    int bits = 0;
  };
  std::vector<Network> networks_;
};

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_SHARE_CLIENT_NETWORKS_H_
