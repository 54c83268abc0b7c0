// Text and JSON forms of the device list and of device events, one row per
// connection of a device. Serials and connection types come from the daemon
// and may hold any bytes (and a cut-off character): both forms stay well
// formed whatever they hold, and neither lets them drive a terminal. Pure
// functions; callable from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_DEVICE_FORMAT_H_
#define MUXBRIDGE_TOOLS_CLI_DEVICE_FORMAT_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "usbmux/device_entry.h"
#include "usbmux/lockdown_client.h"

namespace muxbridge::cli {

// What devices told of themselves, by serial.
using Identities = std::map<std::string, DeviceIdentity>;

// One connection of a device, with the product id it was announced with
// (the device's when it had none), and what the device told of itself when
// it was asked.
struct DeviceRow {
  std::string serial;
  int32_t productId = 0;
  DeviceLink link;
  std::optional<DeviceIdentity> identity;
};

// The rows of `table`: each device's connections in its order (USB first),
// with the device's identity where `identities` has it.
std::vector<DeviceRow> Rows(const DeviceTable& table, const Identities& identities = {});

// Lines of a table with a heading (SERIAL, PRODUCT ID, CONNECTION; with
// `details`, NAME, PRODUCT TYPE, VERSION and CLASS before CONNECTION, "-"
// where a device did not tell), serials as UdidText gives them, or "no
// devices attached".
std::vector<std::string> DeviceLines(const std::vector<DeviceRow>& rows, bool details = false);

// The UDIDs of the devices of `table` (UdidText of their serials), one a line.
std::vector<std::string> UdidLines(const DeviceTable& table);

// [{"udid": "...", "serial": "...", "product_id": N, "device_id": N,
// "connection_type": "...", ...}, ...] on one line; with an identity,
// "name", "product_type", "product_version" and "device_class" as told.
std::string DevicesJson(const std::vector<DeviceRow>& rows);

// One line for `event` ("attached" or "detached") at `time`:
// "TIME attached UDID (product id N, USB)", or {"time": "TIME", "event":
// "attached", "udid": ...}.
std::string DeviceEvent(const std::string& time, const char* event, const DeviceRow& row,
                        bool json);

// `time` in local time, ISO 8601 with milliseconds and the offset:
// "2025-01-31T14:05:09.042+01:00".
std::string TimeText(std::chrono::system_clock::time_point time);

// A serial as other tools print it: 24 hex digits with a dash after the
// eighth ("00008030-001A35E22E38802E"); any other serial as it is.
std::string UdidText(const std::string& serial);

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_DEVICE_FORMAT_H_
