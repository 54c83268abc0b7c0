#include "frame/device_info.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace muxbridge {

int32_t CopyDeviceInfo(DeviceRegistry& devices, int32_t index, UsbmuxdDeviceInfo* info) {
  if (info == nullptr) return 0;
  std::optional<DeviceEntry> entry = devices.GetByIndex(index);
  if (!entry) return 0;
  // Written only after the registry's lock is released: the caller's memory
  // is not ours to touch while holding it.
  std::memcpy(&info->productId, &entry->productId, sizeof(info->productId));
  // 41 bytes at most, zero-filled behind a shorter serial; a serial of 41
  // bytes or more has no terminating zero.
  size_t length = std::min(entry->serial.size(), sizeof(info->serial));
  std::memcpy(info->serial, entry->serial.data(), length);
  std::memset(info->serial + length, 0, sizeof(info->serial) - length);
  return 1;
}

}  // namespace muxbridge
