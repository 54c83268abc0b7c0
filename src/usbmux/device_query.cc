// The host's two queries of the device table.
#include <algorithm>
#include <cstring>

#include "frame/process_objects.h"
#include "muxbridge/muxbridge.h"

using muxbridge::deviceRegistry;

extern "C" int32_t UsbmuxdGetDeviceCount(void) { return deviceRegistry.Count(); }

extern "C" int32_t UsbmuxdGetDevice(int32_t index, UsbmuxdDeviceInfo* info) {
  if (info == nullptr) return 0;
  std::optional<muxbridge::DeviceEntry> entry = deviceRegistry.GetByIndex(index);
  if (!entry) return 0;
  // Written only after the lock is released: the caller's memory is not ours
  // to touch while holding it.
  std::memcpy(&info->productId, &entry->productId, sizeof(info->productId));
  // 41 bytes at most, zero-filled behind a shorter serial; a serial of 41
  // bytes or more has no terminating zero.
  size_t length = std::min(entry->serial.size(), sizeof(info->serial));
  std::memcpy(info->serial, entry->serial.data(), length);
  std::memset(info->serial + length, 0, sizeof(info->serial) - length);
  return 1;
}
