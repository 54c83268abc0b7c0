/*
 * Reads a device's identity values over one tunnel to its lockdown port, opened by
 * ConnectToDevice. Each request goes through Exchange, which labels it and sends and reads one
 * framed plist under the shared stop flag and deadline. A "QueryType" exchange comes first, then
 * one "GetValue" per key; the first failed exchange ends the read with its reason wrapped in an
 * Error, keeping values already filled in.
 */
#include "usbmux/lockdown_client.h"

#include <utility>

#include "plist/plist_dict.h"
#include "usbmux/lockdown_frame.h"
#include "usbmux/usbmuxd_client.h"

namespace muxbridge {
namespace {

constexpr char kLabel[] = "muxbridge";

// One request and its answer.
bool Exchange(int fd, PlistDict request, const StopFlag& stop, Deadline deadline, PlistDict& answer,
              std::string& error) {
  request.SetString("Label", kLabel);
  if (!SendLockdownMessage(fd, request, stop, error, deadline) ||
      !ReadLockdownMessage(fd, answer, stop, error, deadline)) {
    // A failure with no reason that the stop did not cause is reported as the device closing;
    // after a stop the error stays empty.
    if (error.empty() && !stop.IsSet()) error = "the device ended the connection";
    return false;
  }
  return true;
}

}  // namespace

bool ReadDeviceIdentity(const UsbmuxdAddress& address, int32_t deviceId, const StopFlag& stop,
                        Deadline deadline, DeviceIdentity& identity, Error& error) {
  UniqueFd fd = ConnectToDevice(address, deviceId, kLockdownPort, stop, deadline, error);
  if (!fd.valid()) return false;
  std::string reason;
  PlistDict query;
  query.SetString("Request", "QueryType");
  PlistDict type;
  if (!Exchange(fd.get(), std::move(query), stop, deadline, type, reason)) {
    error = Error(0, reason);
    return false;
  }
  const std::pair<const char*, std::optional<std::string>*> values[] = {
      {"DeviceName", &identity.name},
      {"ProductType", &identity.productType},
      {"ProductVersion", &identity.productVersion},
      {"DeviceClass", &identity.deviceClass},
  };
  for (const auto& [key, value] : values) {
    PlistDict request;
    request.SetString("Key", key);
    request.SetString("Request", "GetValue");
    PlistDict answer;
    if (!Exchange(fd.get(), std::move(request), stop, deadline, answer, reason)) {
      error = Error(0, reason);
      return false;
    }
    std::string text;
    // An answer without a string "Value" leaves that field as it was, so a refused key stays unset
    // on a fresh identity.
    if (answer.GetString("Value", text)) *value = std::move(text);
  }
  return true;
}

}  // namespace muxbridge
