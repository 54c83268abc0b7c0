#ifndef MUXBRIDGE_FRAME_DEVICE_INFO_H_
#define MUXBRIDGE_FRAME_DEVICE_INFO_H_

#include <cstdint>

#include "muxbridge/muxbridge.h"
#include "usbmux/device_registry.h"

namespace muxbridge {

// Fills the host's 45-byte record with the entry at `index` of `devices`
// (serial order) and returns 1; returns 0, writing nothing, for an index out
// of range or a null `info`. Callable from any thread.
int32_t CopyDeviceInfo(DeviceRegistry& devices, int32_t index, UsbmuxdDeviceInfo* info);

}  // namespace muxbridge

#endif  // MUXBRIDGE_FRAME_DEVICE_INFO_H_
