// What the devices of a list tell of themselves over their lockdown
// service, asked of each once, all at once, each within kIdentityTime, on
// threads of their own ("Device Identity") that are done when the call
// returns. Callable from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_DEVICE_IDENTITIES_H_
#define MUXBRIDGE_TOOLS_CLI_DEVICE_IDENTITIES_H_

#include <chrono>

#include "cli/device_format.h"
#include "platform/stop_flag.h"
#include "usbmux/device_entry.h"
#include "usbmux/usbmuxd_address.h"

namespace muxbridge::cli {

// The longest a device may take to answer.
inline constexpr std::chrono::milliseconds kIdentityTime{1000};

// The identity of each device of `table` that answered, asked of the daemon
// at `address` through the device's preferred connection.
Identities ReadIdentities(const UsbmuxdAddress& address, const DeviceTable& table,
                          const StopFlag& stop);

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_DEVICE_IDENTITIES_H_
