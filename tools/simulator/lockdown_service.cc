/*
 * Builds lockdown answers from a device profile and serves them on a connection, one answer per
 * request, in order. AnswerLockdown picks the answer's fields by the request's kind, and
 * ServeLockdown loops reading, counting and answering until the stream ends or stop is set.
 */
#include "simulator/lockdown_service.h"

#include <optional>
#include <string>

#include "plist/xml_text.h"
#include "usbmux/lockdown_frame.h"

namespace muxbridge::sim {

namespace {

// Listed when a GetValue names no key; a refused key is left out of the dict.
constexpr const char* kToldKeys[] = {"DeviceClass", "DeviceName", "ProductType", "ProductVersion"};

void SetText(PlistDict& dict, const std::string& key, const std::string& text) {
  dict.SetString(key, XmlText(text).c_str());
}

void AnswerGetValue(const PlistDict& request, const DeviceProfile& profile, PlistDict& answer) {
  std::string domain;
  const bool otherDomain = request.GetString("Domain", domain) && !domain.empty();
  std::string key;
  if (!request.GetString("Key", key)) {
    PlistDict* values = answer.SetDict("Value");
    for (const char* told : kToldKeys) {
      // A non-empty Domain leaves the dict empty, though "Value" is still set.
      if (std::optional<std::string> value = LockdownValue(profile, told); value && !otherDomain) {
        SetText(*values, told, *value);
      }
    }
    return;
  }
  SetText(answer, "Key", key);
  const std::optional<std::string> value = LockdownValue(profile, key);
  if (value && !otherDomain) {
    SetText(answer, "Value", *value);
  } else {
    answer.SetString("Error", "MissingValue");
  }
}

}  // namespace

void AnswerLockdown(const PlistDict& request, const DeviceProfile& profile, PlistDict& answer) {
  std::string kind;
  const bool named = request.GetString("Request", kind);
  // Only a request that names its kind gets "Request" echoed; one without it gets just "Error"
  // "InvalidRequest".
  if (named) SetText(answer, "Request", kind);
  if (kind == "QueryType") {
    answer.SetString("Type", "lockdown");
  } else if (kind == "GetValue") {
    AnswerGetValue(request, profile, answer);
  } else {
    answer.SetString("Error", "InvalidRequest");
  }
}

bool ServeLockdown(int fd, const DeviceProfile& profile, const StopFlag& stop, uint64_t& requests) {
  std::string error;
  for (;;) {
    PlistDict request;
    // A failed read with `error` left empty and `stop` unset is taken as the client ending its
    // side, the only true result.
    if (!ReadLockdownMessage(fd, request, stop, error)) return error.empty() && !stop.IsSet();
    ++requests;
    // A silent profile still counts the request, then answers nothing.
    if (profile.silent) continue;
    PlistDict answer;
    AnswerLockdown(request, profile, answer);
    if (!SendLockdownMessage(fd, answer, stop, error)) return false;
  }
}

}  // namespace muxbridge::sim
