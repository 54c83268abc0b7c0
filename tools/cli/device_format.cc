#include "cli/device_format.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "usbmux/network_address.h"

namespace muxbridge::cli {
namespace {

// Objects keep their members in the order they were added.
using Json = nlohmann::ordered_json;

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Length of the well-formed UTF-8 sequence of two to four bytes at `i`, or
// 0 when the bytes there are not one.
size_t MultiByteLength(const std::string& text, size_t i) {
  auto byte = [&](size_t at) {
    return at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
  };
  unsigned char lead = byte(i);
  size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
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
// byte given by `escapeByte`; `escapeAscii` may replace printable ASCII. A
// C1 control (U+0080 to U+009F, which terminals obey too) goes to
// `escapeControl` with its code point.
template <typename EscapeByte, typename EscapeAscii, typename EscapeControl>
std::string Escape(const std::string& text, EscapeByte escapeByte, EscapeAscii escapeAscii,
                   EscapeControl escapeControl) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    if (c >= 0x20 && c < 0x7F) {
      out += escapeAscii(text[i]);
      ++i;
    } else if ((length = MultiByteLength(text, i)) == 2 && c == 0xC2 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += escapeControl(static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else if (length != 0) {
      out.append(text, i, length);
      i += length;
    } else {
      out += escapeByte(c);
      ++i;
    }
  }
  return out;
}

// The connection type as the daemon named it; a daemon that names none
// reaches its devices over USB.
std::string ConnectionName(const DeviceLink& link) {
  if (!link.details.connectionType.empty()) return link.details.connectionType;
  return link.type == ConnectionType::Network ? "Network" : "USB";
}

// "USB", "Network 192.168.1.5".
std::string ConnectionText(const DeviceLink& link) {
  const std::string address = NetworkAddressText(link.details.networkAddress);
  return PrintableText(ConnectionName(link)) + (address.empty() ? "" : " " + address);
}

// A row's members, in the order they are written.
Json RowJson(const DeviceRow& row) {
  const DeviceDetails& details = row.link.details;
  Json object = {{"udid", UdidText(row.serial)},
                 {"serial", row.serial},
                 {"product_id", row.productId},
                 {"device_id", row.link.deviceId},
                 {"connection_type", ConnectionName(row.link)}};
  if (details.locationId) object["location_id"] = *details.locationId;
  if (details.connectionSpeed) object["connection_speed"] = *details.connectionSpeed;
  const std::string address = NetworkAddressText(details.networkAddress);
  if (!address.empty()) object["network_address"] = address;
  return object;
}

// On one line, all ASCII: no text from the daemon reaches a terminal raw.
// A byte that is not well-formed UTF-8 becomes U+FFFD.
std::string JsonText(const Json& json) {
  return json.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

std::string ProductText(int32_t productId) {
  return std::to_string(productId) + " (" + Hex("0x%04x", static_cast<unsigned>(productId)) + ")";
}

// `text` padded with blanks to `width`, and two more.
std::string Column(const std::string& text, size_t width) {
  return text + std::string(width - std::min(width, text.size()) + 2, ' ');
}

}  // namespace

std::string PrintableText(const std::string& text) {
  return Escape(
      text, [](unsigned c) { return Hex("\\x%02x", c); },
      [](char c) { return c == '\\' ? std::string("\\\\") : std::string(1, c); },
      [](unsigned codePoint) { return Hex("\\xc2\\x%02x", codePoint); });
}

std::string UdidText(const std::string& serial) {
  if (serial.size() != 24 || !std::all_of(serial.begin(), serial.end(), IsHexDigit)) return serial;
  return serial.substr(0, 8) + "-" + serial.substr(8);
}

std::vector<DeviceRow> Rows(const std::vector<DeviceEntry>& entries) {
  std::vector<DeviceRow> rows;
  for (const DeviceEntry& entry : entries) {
    for (const DeviceLink& link : entry.links) {
      // A connection announced without one has the device's.
      rows.push_back({entry.serial, link.productId != 0 ? link.productId : entry.productId, link});
    }
  }
  return rows;
}

std::vector<std::string> DeviceLines(const std::vector<DeviceRow>& rows) {
  if (rows.empty()) return {"no devices attached"};
  size_t serialWidth = 6;
  size_t productWidth = 10;
  for (const DeviceRow& row : rows) {
    serialWidth = std::max(serialWidth, PrintableText(UdidText(row.serial)).size());
    productWidth = std::max(productWidth, ProductText(row.productId).size());
  }
  std::vector<std::string> lines = {Column("SERIAL", serialWidth) +
                                    Column("PRODUCT ID", productWidth) + "CONNECTION"};
  for (const DeviceRow& row : rows) {
    lines.push_back(Column(PrintableText(UdidText(row.serial)), serialWidth) +
                    Column(ProductText(row.productId), productWidth) + ConnectionText(row.link));
  }
  return lines;
}

std::string DevicesJson(const std::vector<DeviceRow>& rows) {
  Json list = Json::array();
  for (const DeviceRow& row : rows) list.push_back(RowJson(row));
  return JsonText(list);
}

std::string DeviceEvent(const std::string& time, const char* event, const DeviceRow& row,
                        bool json) {
  if (json) {
    Json object = {{"time", time}, {"event", event}};
    object.update(RowJson(row));
    return JsonText(object);
  }
  return time + " " + event + " " + PrintableText(UdidText(row.serial)) + " (product id " +
         std::to_string(row.productId) + ", " + ConnectionText(row.link) + ")";
}

std::string TimeText(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  char offset[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(offset, sizeof offset, "%z", &local);  // "+0100"
  const std::string zone(offset);
  return std::string(date) + Hex(".%03u", static_cast<unsigned>(milliseconds)) + zone.substr(0, 3) +
         ":" + zone.substr(3);
}

}  // namespace muxbridge::cli
