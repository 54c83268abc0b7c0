#include "simulator/usbmuxd_messages.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "plist/base64.h"
#include "plist/plist_dict.h"
#include "plist/xml_plist_writer.h"
#include "plist/xml_text.h"
#include "simulator/network_address.h"
#include "simulator/plist_data.h"

namespace muxbridge::sim {

namespace {

// Bus and port numbers packed the way the daemon reports them; any stable
// value per device will do.
int32_t LocationOf(int32_t deviceId) { return 0x14100000 + deviceId; }

// Property-list text beyond what PlistDict holds (arrays, booleans, data),
// written line by line in the daemon's layout.
class XmlLines {
 public:
  // Starts with the library writer's header and the root's "<dict>" line.
  XmlLines() {
    WriteXmlPlist(PlistDict(), text_);
    text_.resize(text_.size() - kRootEnd.size());
  }
  void Line(uint32_t depth, std::string_view line) {
    text_.insert(text_.end(), depth, '\t');
    text_.insert(text_.end(), line.begin(), line.end());
    text_.push_back('\n');
  }
  void Key(uint32_t depth, std::string_view key) {
    Line(depth, "<key>" + std::string(key) + "</key>");
  }
  void String(uint32_t depth, std::string_view key, std::string_view value) {
    Key(depth, key);
    Line(depth, "<string>" + XmlText(value) + "</string>");
  }
  void Integer(uint32_t depth, std::string_view key, int64_t value) {
    Key(depth, key);
    Line(depth, "<integer>" + std::to_string(value) + "</integer>");
  }
  void Dict(uint32_t depth, const PlistDict& dict, XmlStyle style) {
    WriteXmlDict(text_, dict, depth, style);
  }
  // Closes the root dict and the property list.
  Bytes Finish() {
    text_.insert(text_.end(), kRootEnd.begin(), kRootEnd.end());
    return std::move(text_);
  }

 private:
  static constexpr std::string_view kRootEnd = "</dict>\n</plist>\n";
  Bytes text_;
};

// A reply whose one key holds an array: `writeEntry(xml, entry)` writes each
// entry at depth 2.
template <typename Entry, typename WriteEntry>
Bytes ArrayPacket(uint32_t tag, std::string_view key, const std::vector<Entry>& entries,
                  WriteEntry writeEntry) {
  XmlLines xml;
  xml.Key(1, key);
  if (entries.empty()) {
    xml.Line(1, "<array/>");
  } else {
    xml.Line(1, "<array>");
    for (const Entry& entry : entries) writeEntry(xml, entry);
    xml.Line(1, "</array>");
  }
  return PlistPacket(tag, xml.Finish());
}

// A serial taken as given keeps what XML cannot hold.
XmlStyle StyleFor(const SimulatedDevice& device) {
  XmlStyle style = kDaemonXmlStyle;
  if (device.serialAsGiven) style.text = XmlTextRule::MarkupOnly;
  return style;
}

void FillAttached(PlistDict& event, const SimulatedDevice& device) {
  event.SetString("MessageType", "Attached");
  event.SetInteger("DeviceID", device.deviceId);
  PlistDict* properties = event.SetDict("Properties");
  properties->SetString("ConnectionType", ConnectionTypeName(device.type));
  properties->SetInteger("DeviceID", device.deviceId);
  properties->SetInteger("ProductID", device.productId);
  properties->SetString("SerialNumber", device.serial.c_str());
  if (device.type == ConnectionType::Usb) {
    properties->SetInteger("ConnectionSpeed", 480000000);
    properties->SetInteger("LocationID", LocationOf(device.deviceId));
    return;
  }
  // Checked when the device was attached.
  Bytes address;
  std::string error;
  ParseNetworkAddress(device.networkAddress, address, error);
  properties->SetData("NetworkAddress", std::move(address));
}

void AppendLittleEndian(Bytes& out, uint32_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

Bytes BinaryPacket(uint32_t tag, BinaryMessage message, const Bytes& body) {
  return FramePacket(UsbmuxdPacket{0, 0, static_cast<uint32_t>(message), tag}, body);
}

}  // namespace

const char* ConnectionTypeName(ConnectionType type) {
  return type == ConnectionType::Usb ? "USB" : "Network";
}

Bytes AttachedEventPacket(const SimulatedDevice& device) {
  PlistDict event;
  FillAttached(event, device);
  return DictPacket(0, event, StyleFor(device));
}

Bytes DetachedEventPacket(int32_t deviceId) {
  PlistDict event;
  event.SetString("MessageType", "Detached");
  event.SetInteger("DeviceID", deviceId);
  return DictPacket(0, event);
}

Bytes DeviceListPacket(uint32_t tag, const std::vector<SimulatedDevice>& devices) {
  return ArrayPacket(tag, "DeviceList", devices, [](XmlLines& xml, const SimulatedDevice& device) {
    PlistDict entry;
    FillAttached(entry, device);
    xml.Dict(2, entry, StyleFor(device));
  });
}

Bytes ListenerListPacket(uint32_t tag, const std::vector<ListenerInfo>& listeners) {
  return ArrayPacket(
      tag, "ListenerList", listeners, [](XmlLines& xml, const ListenerInfo& listener) {
        // Keys in byte order, as the daemon writes them.
        xml.Line(2, "<dict>");
        xml.Key(3, "Blacklisted");
        xml.Line(3, "<false/>");
        if (listener.bundleId) xml.String(3, "BundleID", *listener.bundleId);
        xml.Integer(3, "ConnType", 0);
        xml.String(3, "ID String", std::to_string(listener.connection) + "-" + listener.progName);
        xml.String(3, "ProgName", listener.progName);
        xml.Integer(3, "kLibUSBMuxVersion", listener.libUsbmuxVersion);
        xml.Line(2, "</dict>");
      });
}

Bytes BuidPacket(uint32_t tag, const std::string& buid) {
  PlistDict reply;
  reply.SetString("BUID", buid.c_str());
  return DictPacket(tag, reply);
}

Bytes PairRecordPacket(uint32_t tag, const Bytes& record) {
  // Base64 in lines of 68 characters at the key's indentation.
  constexpr size_t kLineLength = 68;
  const std::string encoded = Base64Encode(record);
  XmlLines xml;
  xml.Key(1, "PairRecordData");
  xml.Line(1, "<data>");
  for (size_t at = 0; at < encoded.size(); at += kLineLength) {
    xml.Line(1, std::string_view(encoded).substr(at, kLineLength));
  }
  xml.Line(1, "</data>");
  return PlistPacket(tag, xml.Finish());
}

Bytes BinaryAttachedPacket(const SimulatedDevice& device) {
  // Device number, product id, the serial in a 256-byte NUL-padded field,
  // 2 bytes of padding, the location.
  constexpr size_t kSerialField = 256;
  Bytes body;
  AppendLittleEndian(body, static_cast<uint32_t>(device.deviceId), 4);
  AppendLittleEndian(body, static_cast<uint32_t>(device.productId), 2);
  size_t serialSize = std::min(device.serial.size(), kSerialField - 1);
  // Cut at a character's start, so that what is left is still UTF-8.
  while (serialSize < device.serial.size() &&
         (static_cast<unsigned char>(device.serial[serialSize]) & 0xC0) == 0x80) {
    --serialSize;
  }
  body.insert(body.end(), device.serial.begin(), device.serial.begin() + serialSize);
  body.insert(body.end(), kSerialField - serialSize + 2, 0);
  AppendLittleEndian(body, static_cast<uint32_t>(LocationOf(device.deviceId)), 4);
  return BinaryPacket(0, BinaryMessage::DeviceAdd, body);
}

Bytes BinaryDetachedPacket(int32_t deviceId) {
  Bytes body;
  AppendLittleEndian(body, static_cast<uint32_t>(deviceId), 4);
  return BinaryPacket(0, BinaryMessage::DeviceRemove, body);
}

}  // namespace muxbridge::sim
