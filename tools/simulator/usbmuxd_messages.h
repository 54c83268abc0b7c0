// The daemon's side of the wire: every packet the simulator sends, byte for
// byte as the real daemon lays them out (its XML layout, TAB indentation,
// keys in byte order, text escaped as XML, so that whatever a string holds
// the packet is well-formed), framed by the server codec. Pure functions:
// callable from any thread; callers own the results.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_USBMUXD_MESSAGES_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_USBMUXD_MESSAGES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "simulator/device_profile.h"
#include "usbmux/usbmux_packet.h"
#include "usbmux/usbmuxd_server_codec.h"

namespace muxbridge::sim {

using Bytes = PacketBytes;

// Header `message` values of the old binary protocol, which clients pick
// per request by that field instead of 8 (property list).
enum class BinaryMessage : uint32_t {
  Result = 1,
  Connect = 2,
  Listen = 3,
  DeviceAdd = 4,
  DeviceRemove = 5,
};

// How a device is reached: a daemon lists a device once per connection,
// under a number of its own each.
enum class ConnectionType { Usb, Network };

struct SimulatedDevice {
  int32_t deviceId = 0;
  std::string serial;
  int32_t productId = 0;
  ConnectionType type = ConnectionType::Usb;
  std::string networkAddress{};  // Network only: an address ParseNetworkAddress reads
  DeviceProfile profile{};       // complete (CompleteProfile)
  bool serialAsGiven = false;    // DeviceToAttach::serialAsGiven
};

// "USB" or "Network", as "ConnectionType" says it.
const char* ConnectionTypeName(ConnectionType type);

// A client in listen mode as "ListListeners" reports it.
struct ListenerInfo {
  uint64_t connection = 0;
  std::string progName;                 // "unknown" when the client sent none
  std::optional<std::string> bundleId;  // only when the client sent one
  int32_t libUsbmuxVersion = 0;         // its "kLibUSBMuxVersion", else 0
};

// Property-list packets (version 1, message 8; the codec has the "Result").
// Events carry tag 0. A USB
// device's properties are ConnectionSpeed, ConnectionType "USB", DeviceID,
// LocationID, ProductID and SerialNumber; a network device's are
// ConnectionType "Network", DeviceID, NetworkAddress (network_address.h),
// ProductID and SerialNumber.
Bytes AttachedEventPacket(const SimulatedDevice& device);
Bytes DetachedEventPacket(int32_t deviceId);
// "DeviceList": one entry per device, each shaped like an "Attached" event.
Bytes DeviceListPacket(uint32_t tag, const std::vector<SimulatedDevice>& devices);
Bytes ListenerListPacket(uint32_t tag, const std::vector<ListenerInfo>& listeners);
Bytes BuidPacket(uint32_t tag, const std::string& buid);
Bytes PairRecordPacket(uint32_t tag, const Bytes& record);

// Binary packets (version 0; the codec has the result): the device events
// of a binary listener (a 268-byte device record; a device number).
Bytes BinaryAttachedPacket(const SimulatedDevice& device);
Bytes BinaryDetachedPacket(int32_t deviceId);

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_USBMUXD_MESSAGES_H_
