#ifndef MUXBRIDGE_RELAY_RELAY_OBSERVER_H_
#define MUXBRIDGE_RELAY_RELAY_OBSERVER_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "usbmux/device_entry.h"

namespace muxbridge {

// What became of one client of a relay's forward.
struct RelayConnectionReport {
  uint16_t localPort = 0;
  std::string serial;  // the device it reached
  uint64_t bytesToDevice = 0;
  uint64_t bytesToClient = 0;
  std::chrono::milliseconds duration{0};
};

// Told by a Relay of what happens, on the loop thread. Calls must not
// destroy the relay; they may add and remove forwards.
class RelayObserver {
 public:
  virtual ~RelayObserver() = default;
  // The device table gained or lost a device.
  virtual void DeviceAttached(const DeviceEntry& /*device*/) {}
  virtual void DeviceDetached(const std::string& /*serial*/) {}
  // A device still in the table gained or lost a connection.
  virtual void DeviceChanged(const DeviceEntry& /*device*/) {}
  // After any change while the table holds what the daemon has: a device
  // not in it now is not there.
  virtual void DevicesAnnounced() {}
  // A client was closed before a tunnel was asked for (no such device,
  // too many connections), or its tunnel could not be opened.
  virtual void ClientRefused(uint16_t /*localPort*/, const std::string& /*reason*/) {}
  virtual void ClientFailed(uint16_t /*localPort*/, const Error& /*reason*/) {}
  // A tunnelled client is done.
  virtual void ConnectionEnded(const RelayConnectionReport& /*report*/) {}
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_RELAY_RELAY_OBSERVER_H_
