#include "usbmux/usbmuxd_client.h"

#include <cerrno>
#include <utility>

#include "platform/socket.h"
#include "usbmux/usbmux_protocol.h"

namespace muxbridge {
namespace {

constexpr uint32_t kListTag = 1;

// Send buffer of a tunnel's daemon socket. The default one holds the
// client's bytes back on a fast link (a quarter to a third less upload
// measured here); a larger one only queues more behind a slow device. The
// system caps it at twice net.core.wmem_max (about 416 KiB on a stock
// kernel, where the gain is smaller).
constexpr int kTunnelSendBuffer = 1024 * 1024;

// Settles a number the table could not vouch for with the daemon's own
// list, asked on `fd` before "Connect".
bool AskDaemonForNumber(int fd, const TunnelRequest& request, const DeviceRegistry::LookUp& found,
                        const StopFlag& stop, Deadline deadline, Tunnel& tunnel,
                        std::string& reason) {
  DeviceTable listed;
  if (!SendRequest(fd, MakeListDevicesRequest(), request.tag, stop, reason, deadline) ||
      !ReadDeviceList(fd, request.tag, stop, request.productIds, listed, reason, deadline)) {
    return false;
  }
  const DeviceEntry* chosen = nullptr;
  if (found.kind == DeviceRegistry::LookUp::Kind::Unlisted) {
    chosen = SelectEntry(listed, request.selector, request.selection);
  }
  for (auto serial = found.candidates.begin();
       chosen == nullptr && serial != found.candidates.end(); ++serial) {
    auto entry = listed.find(*serial);
    if (entry != listed.end()) chosen = &entry->second;
  }
  if (chosen == nullptr) {
    reason = "Couldn't find device id";
    return false;
  }
  tunnel.serial = chosen->serial;
  tunnel.deviceId = SelectLink(*chosen, request.selection).deviceId;
  return true;
}

// Has the daemon join `fd` to `port` of device `deviceId`: "Connect", and
// its result.
bool ConnectOn(int fd, int32_t deviceId, uint16_t port, uint32_t tag, const StopFlag& stop,
               Deadline deadline, std::string& reason) {
  return SendRequest(fd, MakeConnectRequest(deviceId, port), tag, stop, reason, deadline) &&
         ReadResult(fd, tag, stop, reason, deadline);
}

// Why a connection to the daemon could not be made, as a tunnel reports it.
Error ConnectFailure(const Error& connectError, const StopFlag& stop, Deadline deadline) {
  // A stop that ended the wait for a hung daemon has no reason to give.
  if (stop.IsSet()) return Error();
  if (connectError.code() == ETIMEDOUT && deadline != kNoDeadline) {
    return Error(ETIMEDOUT, kTimedOutText);
  }
  return Error(connectError.code(), "Couldn't connect to usbmuxd");
}

// The reason of a failed exchange as an error.
Error ExchangeFailure(const std::string& reason) {
  return Error(reason == kTimedOutText ? ETIMEDOUT : 0, reason);
}

}  // namespace

DeviceListing ListDevices(const UsbmuxdAddress& address, const StopFlag& stop,
                          ProductIdRule productIds, Deadline deadline) {
  DeviceListing listing;
  UniqueFd fd = ConnectToUsbmuxd(stop, address, listing.error, deadline);
  if (!fd.valid()) return listing;
  listing.reached = true;
  std::string reason;
  if (!SendRequest(fd.get(), MakeListDevicesRequest(), kListTag, stop, reason, deadline) ||
      !ReadDeviceList(fd.get(), kListTag, stop, productIds, listing.devices, reason, deadline)) {
    listing.devices.clear();
    listing.error = ExchangeFailure(reason);
  }
  return listing;
}

bool OpenTunnel(DeviceRegistry& devices, const TunnelRequest& request, const StopFlag& stop,
                Tunnel& tunnel, Error& error) {
  using Kind = DeviceRegistry::LookUp::Kind;
  const DeviceRegistry::LookUp found = devices.LookUpDevice(request.selector, request.selection);
  if (found.kind == Kind::NotFound || (found.kind == Kind::Unlisted && !request.askWhenUnlisted)) {
    error = Error(0, "Couldn't find device id");
    return false;
  }
  // The device the table chose, so that a failure can name it.
  tunnel.serial = found.candidates.empty() ? found.serial : found.candidates.front();
  tunnel.deviceId = found.deviceId;
  const Deadline deadline = request.answerTime.count() > 0
                                ? std::chrono::steady_clock::now() + request.answerTime
                                : kNoDeadline;
  Error connectError;
  UniqueFd daemon = ConnectToUsbmuxd(stop, request.daemon, connectError, deadline);
  if (!daemon.valid()) {
    error = ConnectFailure(connectError, stop, deadline);
    return false;
  }
  if (!SocketSetNonBlocking(daemon.get())) {
    error = Error::FromErrno("Failed to make socket non-blocking");
    return false;
  }
  // Best effort: a failure only costs speed.
  SocketSetSendBufferSize(daemon.get(), kTunnelSendBuffer);
  std::string reason;
  const bool connected =
      (found.kind == Kind::Found ||
       AskDaemonForNumber(daemon.get(), request, found, stop, deadline, tunnel, reason)) &&
      ConnectOn(daemon.get(), tunnel.deviceId, request.devicePort, request.tag, stop, deadline,
                reason);
  if (!connected) {
    error = ExchangeFailure(reason);
    return false;
  }
  tunnel.socket = std::move(daemon);
  return true;
}

UniqueFd ConnectToDevice(const UsbmuxdAddress& address, int32_t deviceId, uint16_t port,
                         const StopFlag& stop, Deadline deadline, Error& error) {
  constexpr uint32_t kConnectTag = 1;
  Error connectError;
  UniqueFd daemon = ConnectToUsbmuxd(stop, address, connectError, deadline);
  if (!daemon.valid()) {
    error = ConnectFailure(connectError, stop, deadline);
    return daemon;
  }
  std::string reason;
  if (!ConnectOn(daemon.get(), deviceId, port, kConnectTag, stop, deadline, reason)) {
    error = ExchangeFailure(reason);
    daemon.reset();
  }
  return daemon;
}

}  // namespace muxbridge
