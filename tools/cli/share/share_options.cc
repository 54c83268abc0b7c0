/*
 * Turns each share option's value into ShareOptions as the command line gives it, then checks the
 * options together. TakeShareValue routes by long name to the listen, socket-mode and allow
 * parsers, and takes any other name as a device serial; a value already present is not added
 * twice. CheckShareOptions runs after every value is taken and reports the first problem it meets.
 */
#include "cli/share/share_options.h"

#include <algorithm>

#include "cli/share/share_policy.h"
#include "cli/source_address.h"
#include "platform/socket.h"

namespace muxbridge::cli {
namespace {

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

bool Listen(ShareOptions& options, const std::string& value, std::string& error) {
  std::string why;
  std::optional<UsbmuxdAddress> address = ParseUsbmuxdAddress(value, why);
  if (address && address->kind == UsbmuxdAddress::Kind::Tcp) {
    if (address->host == "localhost") address->host = "127.0.0.1";
    if (SocketAddressFamily(address->host) == AF_UNSPEC) {
      why = "the host must be a numeric address";
      address.reset();
    }
  }
  if (!address) {
    error = "bad value " + Quoted(value) + " for --listen: " + why;
    return false;
  }
  // A repeated --listen is kept once.
  if (std::find(options.listen.begin(), options.listen.end(), *address) == options.listen.end()) {
    options.listen.push_back(*address);
  }
  return true;
}

bool SocketMode(ShareOptions& options, const std::string& value, std::string& error) {
  // One to four octal digits, read in base 8: "600" and "0600" both give 0600 (384 decimal), while
  // "0800" is refused.
  if (value.empty() || value.size() > 4 ||
      value.find_first_not_of("01234567") != std::string::npos) {
    error = "bad value " + Quoted(value) + " for --socket-mode: expected an octal mode, 0600";
    return false;
  }
  options.socketMode = static_cast<mode_t>(std::stoi(value, nullptr, 8));
  return true;
}

// Whether a client of the daemon at `daemon` would reach the share
// listening at `listen`: the share would then serve itself.
bool ReachesItself(const UsbmuxdAddress& listen, const UsbmuxdAddress& daemon) {
  if (listen.kind != daemon.kind) return false;
  if (listen.kind == UsbmuxdAddress::Kind::Unix) return listen.path == daemon.path;
  if (listen.port != daemon.port) return false;
  const std::string host = daemon.host == "localhost" ? "127.0.0.1" : daemon.host;
  return host == listen.host || listen.host == "0.0.0.0" || listen.host == "::";
}

}  // namespace

bool TakeShareValue(ShareOptions& options, const std::string& name, const std::string& value,
                    std::string& error) {
  if (name == "--listen") return Listen(options, value, error);
  if (name == "--socket-mode") return SocketMode(options, value, error);
  if (name == "--allow") {
    std::string why;
    if (options.networks.Add(value, why)) return true;
    error = "bad value " + Quoted(value) + " for --allow: " + why;
    return false;
  }
  // A serial is never a path, nor anything a pair record could not be named by.
  if (!IsRecordIdForm(value)) {
    error = "bad value " + Quoted(value) + " for " + name +
            ": a serial is 1 to 64 letters, digits and dashes";
    return false;
  }
  if (std::find(options.serials.begin(), options.serials.end(), value) == options.serials.end()) {
    options.serials.push_back(value);
  }
  return true;
}

bool CheckShareOptions(const ShareOptions& options, const std::optional<UsbmuxdAddress>& daemon,
                       std::string& error) {
  if (options.serials.empty() && !options.all) {
    error = "share needs the devices to share: -u UDID, or --all";
  } else if (options.listen.empty()) {
    error = "share needs an address to listen on: --listen ADDR";
  } else {
    for (const UsbmuxdAddress& address : options.listen) {
      // Each listen address is checked in turn; a non-loopback TCP one without --allow fails
      // before the self-reach test for that same address.
      if (address.kind == UsbmuxdAddress::Kind::Tcp && !IsLoopbackAddress(address.host) &&
          options.networks.empty()) {
        error = "--listen " + address.ToText() +
                " is not a loopback address: name the client networks with --allow";
        return false;
      }
      if (daemon && ReachesItself(address, *daemon)) {
        error = "--socket " + daemon->ToText() + " is the share's own --listen " +
                address.ToText() + ": name the daemon's address";
        return false;
      }
    }
    return true;
  }
  // Reached when devices or listen addresses are missing, with error already set.
  return false;
}

}  // namespace muxbridge::cli
