// The host's two queries of the device table.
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
  std::strncpy(info->serial, entry->serial.c_str(), sizeof(info->serial));
  return 1;
}
