/*
 * Turns KEY=VALUE device settings into a DeviceProfile through one table, fills empty values with
 * defaults derived from the serial, and answers lockdown keys from the result. The table kSettings
 * drives parsing, the help list and CheckProfile alike: plain text settings are copied into a
 * profile member through a member pointer, while refuse and lockdown go through their own parsing
 * functions.
 */
#include "simulator/device_profile.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "simulator/pseudo_random_stream.h"
#include "simulator/safe_text.h"

namespace muxbridge::sim {

namespace {

// CompleteProfile picks one of these eight by the serial's hash modulo the count, so a given
// serial always gets the same type.
constexpr const char* kProductTypes[] = {"iPhone12,1", "iPhone13,2", "iPhone14,2", "iPhone14,5",
                                         "iPhone15,2", "iPhone15,3", "iPhone16,1", "iPhone16,2"};

// The last `count` characters of the UTF-8 `text` (all of it when shorter).
std::string LastCharacters(const std::string& text, size_t count) {
  // Walks back from the end and counts a character at each byte that is not a continuation byte;
  // "ABé" (bytes 41 42 C3 A9) with count 2 stops at 'B' and keeps "Bé".
  size_t at = text.size();
  while (at > 0 && count > 0) {
    --at;
    // A continuation byte belongs to the character that starts before it.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) --count;
  }
  return text.substr(at);
}

// Comma-separated keys, each one kept.
bool ApplyRefused(const std::string& value, DeviceProfile& profile, std::string& error) {
  // The `<=` visits the piece after the last comma too, so "a," fails on its empty last key, as
  // does "a,,b"; keys before the empty one are already added to the profile when it fails.
  for (size_t start = 0; start <= value.size();) {
    const size_t comma = std::min(value.find(',', start), value.size());
    const std::string key = value.substr(start, comma - start);
    if (key.empty()) {
      error = "refuse=" + value + ": an empty key";
      return false;
    }
    profile.refusedKeys.push_back(key);
    start = comma + 1;
  }
  return true;
}

bool ApplyLockdown(const std::string& value, DeviceProfile& profile, std::string& error) {
  if (value != "answer" && value != "silent") {
    error = "lockdown=" + value + ": answer or silent";
    return false;
  }
  profile.silent = value == "silent";
  return true;
}

// `text` names the profile member a plain value is copied into, `apply` parses the others; each
// entry sets exactly one of the two.
struct Setting {
  const char* key;
  std::string DeviceProfile::*text;  // null for the two below
  bool (*apply)(const std::string& value, DeviceProfile& profile, std::string& error);
  DeviceSettingInfo info;
};

const Setting kSettings[] = {
    {"name",
     &DeviceProfile::name,
     nullptr,
     {"name=TEXT", "DeviceName (default \"Device \" and the\nserial's last 4 characters)"}},
    {"type",
     &DeviceProfile::productType,
     nullptr,
     {"type=TEXT", "ProductType (default iPhone12,1 to iPhone16,2,\npicked by the serial)"}},
    {"version",
     &DeviceProfile::productVersion,
     nullptr,
     {"version=TEXT", "ProductVersion (default 17.0)"}},
    {"class", &DeviceProfile::deviceClass, nullptr, {"class=TEXT", "DeviceClass (default iPhone)"}},
    {"refuse",
     nullptr,
     ApplyRefused,
     {"refuse=KEY[,KEY]...", "keys answered \"MissingValue\", as to an\nunpaired host"}},
    {"lockdown",
     nullptr,
     ApplyLockdown,
     {"lockdown=answer|silent", "silent: the lockdown service reads requests\nand never answers"}},
};

bool ApplySetting(const std::string& word, DeviceProfile& profile, std::string& error) {
  const size_t equals = word.find('=');
  const std::string key = word.substr(0, equals);
  const auto* setting = std::find_if(std::begin(kSettings), std::end(kSettings),
                                     [&](const Setting& s) { return key == s.key; });
  // A word without '=' takes the whole word as its key, so "name" alone is found in the table but
  // still fails here with the list of known keys.
  if (equals == std::string::npos || setting == std::end(kSettings)) {
    std::string keys;
    for (const Setting& known : kSettings)
      keys += (keys.empty() ? "" : ", ") + std::string(known.key);
    error = "unknown setting \"" + word + "\" (" + keys + ")";
    return false;
  }
  // Only the first '=' splits, so "name=a=b" sets the name "a=b".
  const std::string value = word.substr(equals + 1);
  if (value.empty()) {
    error = key + "= has no value";
    return false;
  }
  // Checked before dispatch, so refused keys and the lockdown word must be safe text as well.
  if (!CheckSafeText(key, value, error)) return false;
  if (setting->apply != nullptr) return setting->apply(value, profile, error);
  // A later setting of the same key replaces the earlier value.
  profile.*setting->text = value;
  return true;
}

}  // namespace

DeviceProfile CompleteProfile(DeviceProfile given, const std::string& serial) {
  // Only empty fields are filled, so values already given are kept.
  if (given.name.empty()) given.name = "Device " + LastCharacters(serial, 4);
  if (given.productType.empty()) {
    const uint64_t pick = Fnv1a64(serial.data(), serial.size()) % std::size(kProductTypes);
    given.productType = kProductTypes[pick];
  }
  if (given.productVersion.empty()) given.productVersion = "17.0";
  if (given.deviceClass.empty()) given.deviceClass = "iPhone";
  return given;
}

std::optional<std::string> LockdownValue(const DeviceProfile& profile, const std::string& key) {
  const auto& refused = profile.refusedKeys;
  // A refused key hides even one of the four known values; any other key also has none.
  if (std::find(refused.begin(), refused.end(), key) != refused.end()) return std::nullopt;
  if (key == "DeviceName") return profile.name;
  if (key == "ProductType") return profile.productType;
  if (key == "ProductVersion") return profile.productVersion;
  if (key == "DeviceClass") return profile.deviceClass;
  return std::nullopt;
}

bool CheckProfile(const DeviceProfile& profile, std::string& error) {
  for (const Setting& setting : kSettings) {
    // Only entries with a member pointer hold text to check here; refused keys are checked below,
    // and `silent` needs none.
    if (setting.text != nullptr && !CheckSafeText(setting.key, profile.*setting.text, error)) {
      return false;
    }
  }
  for (const std::string& key : profile.refusedKeys) {
    if (key.empty()) {
      error = "refuse: an empty key";
      return false;
    }
    if (!CheckSafeText("refused key", key, error)) return false;
  }
  return true;
}

std::span<const DeviceSettingInfo> DeviceSettingList() {
  // Built once, on the first call, in kSettings' order.
  static const auto kList = [] {
    std::vector<DeviceSettingInfo> list;
    for (const Setting& setting : kSettings) list.push_back(setting.info);
    return list;
  }();
  return kList;
}

bool ApplyDeviceSettings(const std::vector<std::string>& words, DeviceProfile& profile,
                         std::string& error) {
  // Stops at the first failure, with earlier settings left applied to `profile`.
  for (const std::string& word : words) {
    if (!ApplySetting(word, profile, error)) return false;
  }
  return true;
}

}  // namespace muxbridge::sim
