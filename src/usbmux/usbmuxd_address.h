#ifndef MUXBRIDGE_USBMUX_USBMUXD_ADDRESS_H_
#define MUXBRIDGE_USBMUX_USBMUXD_ADDRESS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "muxbridge/usbmuxd.h"

namespace muxbridge {

// Where the daemon listens: a Unix socket path (the library's fixed one by
// default), or a TCP host and port (a daemon shared over the network, or
// reached from a container). A plain value.
struct UsbmuxdAddress {
  enum class Kind { Unix, Tcp };
  Kind kind = Kind::Unix;
  std::string path = MUXBRIDGE_USBMUXD_SOCKET_PATH;  // Unix
  std::string host;   // Tcp: a name or a literal (IPv6 without brackets)
  uint16_t port = 0;  // Tcp

  // The address as users write it: "/var/run/usbmuxd", "host:27015",
  // "[::1]:27015".
  std::string ToText() const;
  bool operator==(const UsbmuxdAddress&) const = default;
};

// Parses the daemon address the way the daemon's other clients take it:
// "UNIX:/path", a plain path (a text that starts with '/' or has no colon),
// "HOST:PORT", or "[V6ADDR]:PORT" (port 1 to 65535). Nothing, with `error` saying why, for
// anything else.
std::optional<UsbmuxdAddress> ParseUsbmuxdAddress(std::string_view text, std::string& error);

}  // namespace muxbridge

#endif  // MUXBRIDGE_USBMUX_USBMUXD_ADDRESS_H_
