// What a simulated device tells of itself through its lockdown service, and
// the settings that change it, as `attach`, `--device` and
// `--network-device` take them (DeviceSettingList() has them all):
//   name=TEXT type=TEXT version=TEXT class=TEXT refuse=KEY[,KEY]...
//   lockdown=answer|silent
// Plain values and pure functions: callable from any thread.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_DEVICE_PROFILE_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_DEVICE_PROFILE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace muxbridge::sim {

// The device port every device serves its lockdown service on, unless
// another service is put there.
inline constexpr uint16_t kLockdownPort = 62078;

struct DeviceProfile {
  // The lockdown values; empty for the default (CompleteProfile).
  std::string name{};            // "DeviceName"
  std::string productType{};     // "ProductType"
  std::string productVersion{};  // "ProductVersion"
  std::string deviceClass{};     // "DeviceClass"
  // Keys answered with "MissingValue", as a device answers a host it has
  // not paired with for the keys it keeps to paired ones.
  std::vector<std::string> refusedKeys{};
  // The lockdown service reads requests and never answers: a device that
  // hangs, for a client's time limit.
  bool silent = false;
  bool operator==(const DeviceProfile&) const = default;
};

// `given` with every empty value replaced by its default for `serial`:
// "Device " and the serial's last four characters, a product type picked
// by the serial among a few phones', "17.0", "iPhone".
DeviceProfile CompleteProfile(DeviceProfile given, const std::string& serial);

// The value of the lockdown key `key`; none for a key refused or unknown.
std::optional<std::string> LockdownValue(const DeviceProfile& profile, const std::string& key);

// False with the reason in `error` unless every value and refused key is
// safe text (safe_text.h) and no refused key is empty.
bool CheckProfile(const DeviceProfile& profile, std::string& error);

// One setting: its form and what it does, for the help.
struct DeviceSettingInfo {
  const char* form;
  const char* description;
};
std::span<const DeviceSettingInfo> DeviceSettingList();

// Applies each setting of `words` ("KEY=VALUE", VALUE unquoted already) to
// `profile` in turn; false with the reason in `error` at the first unknown
// key or bad value (empty, or not safe text).
bool ApplyDeviceSettings(const std::vector<std::string>& words, DeviceProfile& profile,
                         std::string& error);

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_DEVICE_PROFILE_H_
