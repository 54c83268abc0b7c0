#include "cli/device_format.h"

#include <algorithm>
#include <cstdio>

namespace muxbridge::cli {
namespace {

// Length of the well-formed UTF-8 sequence of two to four bytes at `i`, or
// 0 when the bytes there are not one.
size_t MultiByteLength(const std::string& text, size_t i) {
  auto byte = [&](size_t at) { return at < text.size() ? static_cast<unsigned char>(text[at]) : 0; };
  unsigned char lead = byte(i);
  size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (length == 0) return 0;
  // The second byte's range excludes overlong forms, surrogates and code
  // points above U+10FFFF.
  unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

std::string Hex(const char* format, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// `text` with well-formed UTF-8 and printable ASCII kept, and every other
// byte given by `escapeByte`; `escapeAscii` may replace printable ASCII.
template <typename EscapeByte, typename EscapeAscii>
std::string Escape(const std::string& text, EscapeByte escapeByte, EscapeAscii escapeAscii) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += escapeAscii(text[i]);
      ++i;
    } else if (size_t length = MultiByteLength(text, i)) {
      out.append(text, i, length);
      i += length;
    } else {
      out += escapeByte(c);
      ++i;
    }
  }
  return out;
}

// A serial for a terminal: unprintable bytes as \xHH.
std::string PrintableSerial(const std::string& serial) {
  return Escape(
      serial, [](unsigned c) { return Hex("\\x%02x", c); },
      [](char c) { return c == '\\' ? std::string("\\\\") : std::string(1, c); });
}

// A JSON string literal; a byte that is not well-formed UTF-8 becomes U+FFFD.
std::string JsonString(const std::string& text) {
  std::string literal(1, '"');
  literal += Escape(
      text, [](unsigned c) { return c < 0x80 ? Hex("\\u%04x", c) : std::string("\\ufffd"); },
      [](char c) { return c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c); });
  literal += '"';
  return literal;
}

// The members of a device's JSON object: "serial": "...", "product_id": N
std::string JsonFields(const Device& device) {
  std::string fields = "\"serial\": ";
  fields += JsonString(device.serial);
  fields += ", \"product_id\": ";
  fields += std::to_string(device.productId);
  return fields;
}

}  // namespace

std::vector<std::string> DeviceTable(const std::vector<Device>& devices) {
  if (devices.empty()) return {"no devices attached"};
  std::vector<std::string> serials;
  size_t width = 6;
  for (const Device& device : devices) {
    serials.push_back(PrintableSerial(device.serial));
    width = std::max(width, serials.back().size());
  }
  std::vector<std::string> lines = {"SERIAL" + std::string(width - 6 + 2, ' ') + "PRODUCT ID"};
  for (size_t i = 0; i < devices.size(); ++i) {
    lines.push_back(serials[i] + std::string(width - serials[i].size() + 2, ' ') +
                    std::to_string(devices[i].productId) + " (" +
                    Hex("0x%04x", static_cast<unsigned>(devices[i].productId)) + ")");
  }
  return lines;
}

std::string DevicesJson(const std::vector<Device>& devices) {
  std::string json = "[";
  for (const Device& device : devices) {
    if (json.size() > 1) json += ", ";
    json += '{';
    json += JsonFields(device);
    json += '}';
  }
  return json + "]";
}

std::string DeviceEvent(const char* event, const Device& device, bool json) {
  if (json) {
    std::string object = std::string("{\"event\": \"") + event + "\", ";
    object += JsonFields(device);
    object += '}';
    return object;
  }
  return std::string(event) + " " + PrintableSerial(device.serial) + " (product id " +
         std::to_string(device.productId) + ")";
}

}  // namespace muxbridge::cli
