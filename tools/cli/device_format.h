// Text and JSON forms of the device table and of device events. A serial
// number comes from the daemon and may hold any bytes (and a cut-off
// character when it was truncated to the table's 41 bytes): both forms stay
// well formed whatever it holds. Pure functions; callable from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_DEVICE_FORMAT_H_
#define MUXBRIDGE_TOOLS_CLI_DEVICE_FORMAT_H_

#include <string>
#include <vector>

#include "cli/muxbridge_library.h"

namespace muxbridge::cli {

// Lines of a table with a heading, or "no devices attached".
std::vector<std::string> DeviceTable(const std::vector<Device>& devices);

// [{"serial": "...", "product_id": N}, ...] on one line.
std::string DevicesJson(const std::vector<Device>& devices);

// One line for `event` ("attached" or "detached"): "attached SERIAL (product
// id N)", or {"event": "attached", "serial": "...", "product_id": N}.
std::string DeviceEvent(const char* event, const Device& device, bool json);

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_DEVICE_FORMAT_H_
