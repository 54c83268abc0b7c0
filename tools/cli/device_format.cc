/*
 * Formats the daemon's devices for devices and watch. Rows flattens a DeviceTable into one
 * DeviceRow per connection, with the product id and any identity read for its serial; DeviceLines
 * lays those rows out as an aligned text table, and DevicesJson and DeviceEvent write them as
 * one-line JSON through RowJson. UdidLines gives one line per serial, and TimeText the timestamp
 * of watch events. Text from the daemon reaches output only through PrintableText or JSON with
 * every non-ASCII character escaped.
 */
#include "cli/device_format.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "cli/terminal_text.h"
#include "usbmux/network_address.h"

namespace muxbridge::cli {
namespace {

// Objects keep their members in the order they were added.
using Json = nlohmann::ordered_json;

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The 16-byte buffer bounds the output; snprintf cuts longer text short.
std::string Hex(const char* format, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  return text;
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

// The values of an identity, with the JSON member each is written as.
std::vector<std::pair<const char*, const std::optional<std::string>*>> IdentityValues(
    const DeviceIdentity& identity) {
  return {{"name", &identity.name},
          {"product_type", &identity.productType},
          {"product_version", &identity.productVersion},
          {"device_class", &identity.deviceClass}};
}

// A row's members, in the order they are written.
Json RowJson(const DeviceRow& row) {
  const DeviceDetails& details = row.link.details;
  Json object = {{"udid", UdidText(row.serial)},
                 {"serial", row.serial},
                 {"product_id", row.productId},
                 {"device_id", row.link.deviceId},
                 {"connection_type", ConnectionName(row.link)}};
  // The optional details are written only when the daemon gave them, so objects of different rows
  // may have different members.
  if (details.locationId) object["location_id"] = *details.locationId;
  if (details.connectionSpeed) object["connection_speed"] = *details.connectionSpeed;
  const std::string address = NetworkAddressText(details.networkAddress);
  if (!address.empty()) object["network_address"] = address;
  if (row.identity) {
    for (const auto& [member, value] : IdentityValues(*row.identity)) {
      // An identity value that was not read is left out, not written as null.
      if (*value) object[member] = **value;
    }
  }
  return object;
}

// On one line, all ASCII: no text from the daemon reaches a terminal raw.
// A byte that is not well-formed UTF-8 becomes U+FFFD.
std::string JsonText(const Json& json) {
  return json.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

std::string ProductText(int32_t productId) {
  // 4776 becomes "4776 (0x12a8)".
  return std::to_string(productId) + " (" + Hex("0x%04x", static_cast<unsigned>(productId)) + ")";
}

// `text` padded with blanks to `width`, and two more.
std::string Column(const std::string& text, size_t width) {
  // The subtraction cannot wrap: text as long as the width or longer gets only the two blanks,
  // e.g. "SERIAL" in a width of 10 gets six.
  return text + std::string(width - std::min(width, text.size()) + 2, ' ');
}

}  // namespace

std::string UdidText(const std::string& serial) {
  // A serial of 24 hex digits gets a dash after the eighth, "00008030001A2B3C4D5E6F70" becoming
  // "00008030-001A2B3C4D5E6F70"; any other serial is shown unchanged.
  if (serial.size() != 24 || !std::all_of(serial.begin(), serial.end(), IsHexDigit)) return serial;
  return serial.substr(0, 8) + "-" + serial.substr(8);
}

std::vector<DeviceRow> Rows(const DeviceTable& table, const Identities& identities) {
  std::vector<DeviceRow> rows;
  for (const auto& [serial, entry] : table) {
    const auto identity = identities.find(serial);
    for (const DeviceLink& link : entry.links) {
      // A connection announced without one has the device's.
      rows.push_back(
          {entry.serial, link.productId != 0 ? link.productId : entry.productId, link,
           identity != identities.end() ? std::optional(identity->second) : std::nullopt});
    }
  }
  return rows;
}

std::vector<std::string> DeviceLines(const std::vector<DeviceRow>& rows, bool details) {
  // With no rows there is no heading either, only this line.
  if (rows.empty()) return {"no devices attached"};
  // The cells of each line but the last, which is not padded.
  std::vector<std::vector<std::string>> cells = {{"SERIAL", "PRODUCT ID"}};
  if (details) {
    for (const char* heading : {"NAME", "PRODUCT TYPE", "VERSION", "CLASS"}) {
      cells[0].push_back(heading);
    }
  }
  for (const DeviceRow& row : rows) {
    std::vector<std::string>& line = cells.emplace_back(
        std::vector<std::string>{PrintableText(UdidText(row.serial)), ProductText(row.productId)});
    if (!details) continue;
    // A row with no identity shows "-" in each of the four detail cells.
    const DeviceIdentity told = row.identity.value_or(DeviceIdentity{});
    for (const auto& [member, value] : IdentityValues(told)) {
      line.push_back(*value ? PrintableText(**value) : "-");
    }
  }
  // Every line has as many cells as the heading, since both depend on `details` alone.
  std::vector<size_t> widths(cells[0].size(), 0);
  for (const auto& line : cells) {
    for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  std::vector<std::string> lines;
  for (size_t at = 0; at < cells.size(); ++at) {
    std::string text;
    for (size_t i = 0; i < cells[at].size(); ++i) text += Column(cells[at][i], widths[i]);
    lines.push_back(text + (at == 0 ? "CONNECTION" : ConnectionText(rows[at - 1].link)));
  }
  return lines;
}

std::vector<std::string> UdidLines(const DeviceTable& table) {
  std::vector<std::string> lines;
  // One line per serial, however many connections the device has, unlike Rows.
  for (const auto& [serial, entry] : table) lines.push_back(PrintableText(UdidText(serial)));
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
    // The time and event come first, followed by the row's members in RowJson's order.
    object.update(RowJson(row));
    return JsonText(object);
  }
  return time + " " + event + " " + PrintableText(UdidText(row.serial)) + " (product id " +
         std::to_string(row.productId) + ", " + ConnectionText(row.link) + ")";
}

std::string TimeText(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  // The milliseconds past the whole second, e.g. 123 for a time ending in .123 s, written as
  // ".123".
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  char offset[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(offset, sizeof offset, "%z", &local);  // "+0100"
  const std::string zone(offset);
  // strftime's "+0100" is split as "+01", ":" and "00", giving the "+01:00" form of the offset.
  return std::string(date) + Hex(".%03u", static_cast<unsigned>(milliseconds)) + zone.substr(0, 3) +
         ":" + zone.substr(3);
}

}  // namespace muxbridge::cli
