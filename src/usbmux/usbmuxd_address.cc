/*
 * Parses daemon addresses and writes them back out. An address is either a Unix socket path, with
 * or without a "UNIX:" prefix, or a TCP host and port, with IPv6 literals in brackets.
 * ParseUsbmuxdAddress picks the kind, then uses SplitHostAndPort and ParsePort for the TCP form.
 * ToText turns a parsed address back into the form users type.
 */
#include "usbmux/usbmuxd_address.h"

#include <charconv>

#include "platform/socket.h"

namespace muxbridge {
namespace {

constexpr std::string_view kUnixPrefix = "UNIX:";

// A TCP port of 1 to 65535 in decimal digits only.
std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [stop, failure] = std::from_chars(text.data(), end, value);
  // from_chars rejects signs and trailing text: "80x" stops early, and "70000" parses but is out
  // of range.
  if (text.empty() || failure != std::errc() || stop != end || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

std::string UsbmuxdAddress::ToText() const {
  return kind == Kind::Unix ? path : HostPortText(host, port);
}

// "HOST:PORT" or "[V6ADDR]:PORT" split at the port's colon; false with
// `error` set when an IPv6 address is not in brackets.
bool SplitHostAndPort(std::string_view text, std::string_view& host, std::string_view& port,
                      std::string& error) {
  size_t colon = 0;
  // `text` is never empty here: the caller only comes this way when it holds a colon.
  if (text.front() == '[') {
    const size_t close = text.find(']');
    colon = close + 1;
    // When there is no ']', `close + 1` wraps to 0, so `close` is tested first.
    if (close != text.npos && colon < text.size() && text[colon] == ':') {
      host = text.substr(1, close - 1);
      port = text.substr(colon + 1);
      return true;
    }
  } else {
    // A colon is known to exist. "fe80::1:27015" leaves a host with colons, which is rejected.
    colon = text.rfind(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') == host.npos) return true;
  }
  error = "an IPv6 address is written [ADDRESS]:PORT";
  return false;
}

std::optional<UsbmuxdAddress> ParseUsbmuxdAddress(std::string_view text, std::string& error) {
  UsbmuxdAddress address;
  const bool prefixed = text.substr(0, kUnixPrefix.size()) == kUnixPrefix;
  if (prefixed) text.remove_prefix(kUnixPrefix.size());
  // A path may hold colons; a host never starts with '/'.
  if (prefixed || text.find(':') == text.npos || text.front() == '/') {
    if (text.empty()) {
      error = "no socket path";
      return std::nullopt;
    }
    address.path = std::string(text);
    return address;
  }
  std::string_view host;
  std::string_view port;
  if (!SplitHostAndPort(text, host, port, error)) return std::nullopt;
  const std::optional<uint16_t> number = ParsePort(port);
  // Both ":80" and "[]:80" leave an empty host.
  if (host.empty() || !number) {
    error = host.empty() ? "no host before the port" : "the port must be 1 to 65535";
    return std::nullopt;
  }
  address.kind = UsbmuxdAddress::Kind::Tcp;
  address.host = std::string(host);
  address.port = *number;
  return address;
}

}  // namespace muxbridge
