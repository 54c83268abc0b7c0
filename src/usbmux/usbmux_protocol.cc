/*
 * Builds, frames, sends and reads the daemon's packets. Requests share four identification strings
 * and are framed with a 16-byte header by SendRequest. Replies are read packet by packet until the
 * awaited tag turns up, then parsed from XML. ReadResult and ReadDeviceList read such a reply, and
 * ReadEvent reads single untagged packets. ParseAttachedDevice serves both the device list and
 * "Attached" events, and every read goes through ReadPacket, which rejects bad lengths before
 * sizing a buffer.
 */
#include "usbmux/usbmux_protocol.h"

#include <vector>

#include "platform/socket.h"
#include "platform/socket_io.h"
#include "plist/xml_plist_reader.h"
#include "plist/xml_plist_writer.h"
#include "usbmux/usbmux_packet.h"

namespace muxbridge {
namespace {

// Callers add their own keys to this dict, so these four strings travel in every request.
std::unique_ptr<PlistDict> MakeRequest(const char* messageType) {
  auto request = std::make_unique<PlistDict>();
  request->SetString("BundleID", kUsbmuxdBundleId);
  request->SetString("ClientVersionString", kUsbmuxdClientVersion);
  request->SetString("MessageType", messageType);
  request->SetString("ProgName", kUsbmuxdProgramName);
  return request;
}

// Reads one whole packet. The body gets one extra zero byte at its end so it
// can be handed to the XML reader as text. A header whose length is out of
// range breaks the connection before anything is sized from it.
bool ReadPacket(int fd, UsbmuxdPacket& header, std::vector<char>& body, const StopFlag& stop,
                std::string& error, Deadline deadline = kNoDeadline) {
  unsigned char raw[kUsbmuxdHeaderSize];
  if (!ReceiveAll(fd, raw, kUsbmuxdHeaderSize, stop, error, deadline)) return false;
  header = UsbmuxdPacket::Decode(raw);
  // Checked before the subtraction below, so `bodyLength` cannot wrap: a length of 16 gives an
  // empty body that is just the one zero byte.
  if (header.length < kUsbmuxdHeaderSize || header.length > kMaxUsbmuxdPacketLength) {
    error = "Invalid packet length";
    return false;
  }
  const uint32_t bodyLength = header.length - kUsbmuxdHeaderSize;
  // ReceiveAll fills only `bodyLength` bytes, so the extra last byte stays zero and ends the text
  // for ReadXmlPlist.
  body.assign(bodyLength + 1, '\0');
  return ReceiveAll(fd, body.data(), static_cast<int32_t>(bodyLength), stop, error, deadline);
}

// Reads replies until one carries `expectedTag` (replies to other requests,
// and events, may come first) and parses it into `reply`. False when the
// connection failed, the reply is not a property list, or `stop` is set.
bool ReadReply(int fd, uint32_t expectedTag, const StopFlag& stop, PlistDict& reply,
               std::string& error, Deadline deadline) {
  UsbmuxdPacket header;
  std::vector<char> body;
  // Packets with other tags are still read in full and dropped, which keeps the stream on packet
  // boundaries.
  do {
    if (!ReadPacket(fd, header, body, stop, error, deadline)) return false;
  } while (header.tag != expectedTag);
  // Only the tagged reply's format is checked; the packets skipped above may be of any format.
  if (header.message != kUsbmuxdMessagePlist) {
    error = "Unexpected message format for result";
    return false;
  }
  // A stop seen after the reply arrived still fails the call, before any parsing.
  if (stop.IsSet()) return false;
  ReadXmlPlist(body.data(), reply);
  return true;
}

}  // namespace

UniqueFd ConnectToUsbmuxd(const StopFlag& stop, const UsbmuxdAddress& address, Error& error,
                          Deadline deadline) {
  if (address.kind == UsbmuxdAddress::Kind::Tcp) {
    return SocketConnectTcp(address.host, address.port, stop, error, deadline);
  }
  return SocketConnectUnix(address.path.c_str(), stop, error, deadline);
}

std::unique_ptr<PlistDict> MakeListenRequest() { return MakeRequest("Listen"); }

std::unique_ptr<PlistDict> MakeListDevicesRequest() { return MakeRequest("ListDevices"); }

std::unique_ptr<PlistDict> MakeConnectRequest(int32_t deviceId, uint16_t port) {
  std::unique_ptr<PlistDict> request = MakeRequest("Connect");
  request->SetInteger("DeviceID", deviceId);
  // The daemon wants the port byte-swapped: 62078 (0xF27E) is stored as 32498 (0x7EF2).
  request->SetInteger("PortNumber", SwapPortBytes(port));
  return request;
}

bool SendRequest(int fd, std::unique_ptr<PlistDict> request, uint32_t tag, const StopFlag& stop,
                 std::string& error, Deadline deadline) {
  std::vector<unsigned char> body;
  WriteXmlPlist(*request, body);
  // The dict is freed as soon as it is serialized; only `body` is needed for the sends.
  request.reset();
  UsbmuxdPacket header;
  header.length = kUsbmuxdHeaderSize + static_cast<uint32_t>(body.size());
  header.version = kUsbmuxdProtocolVersion;
  header.message = kUsbmuxdMessagePlist;
  header.tag = tag;
  unsigned char raw[kUsbmuxdHeaderSize];
  header.Encode(raw);
  // The header and body go out as two sends, and the body is not sent when the header's send
  // fails.
  return SendAll(fd, raw, kUsbmuxdHeaderSize, stop, error, deadline) &&
         SendAll(fd, body.data(), static_cast<int32_t>(body.size()), stop, error, deadline);
}

bool ReadResult(int fd, uint32_t expectedTag, const StopFlag& stop, std::string& error,
                Deadline deadline) {
  PlistDict reply;
  if (!ReadReply(fd, expectedTag, stop, reply, error, deadline)) return false;
  std::string messageType;
  int32_t code = 0;
  // Anything but a "Result" with an integer "Number" counts as a format error, whatever the tag
  // matched.
  if (!reply.GetString("MessageType", messageType) || messageType != "Result" ||
      !reply.GetInteger("Number", code)) {
    error = "Bad message format";
    return false;
  }
  // On success `error` is left as it was.
  if (code == 0) return true;
  error = ResultCodeText(code);
  return false;
}

bool ReadDeviceList(int fd, uint32_t expectedTag, const StopFlag& stop, ProductIdRule productIds,
                    DeviceTable& table, std::string& error, Deadline deadline) {
  PlistDict reply;
  if (!ReadReply(fd, expectedTag, stop, reply, error, deadline)) return false;
  const PlistArray* list = reply.GetArray("DeviceList");
  if (list == nullptr) {
    // A daemon that does not know the request answers with a "Result".
    int32_t code = 0;
    error =
        reply.GetInteger("Number", code) && code != 0 ? ResultCodeText(code) : "Bad message format";
    return false;
  }
  // Cleared only once a list has arrived, so a failed read leaves the caller's table untouched.
  table.clear();
  for (const auto& item : list->items) {
    UsbmuxdDevice device;
    // Entries that are not dicts, or that ParseAttachedDevice rejects, are skipped without failing
    // the whole list.
    if (item->GetType() == PlistType::Dict &&
        ParseAttachedDevice(static_cast<const PlistDict&>(*item), productIds, device)) {
      AddToTable(table, device, 0);
    }
  }
  return true;
}

bool ParseAttachedDevice(const PlistDict& message, ProductIdRule productIds,
                         UsbmuxdDevice& device) {
  const PlistDict* properties = message.GetDict("Properties");
  // On false, `device` may already hold some of the fields read so far.
  if (properties == nullptr || !message.GetInteger("DeviceID", device.deviceId) ||
      !properties->GetString("SerialNumber", device.serial)) {
    return false;
  }
  DeviceDetails& details = device.details;
  // Optional, and read before the ProductID check, which asks device.type() for the network case.
  properties->GetString("ConnectionType", details.connectionType);
  // A missing ProductID is tolerated only under OptionalForNetwork and only for a network
  // connection.
  if (!properties->GetInteger("ProductID", device.productId) &&
      !(productIds == ProductIdRule::OptionalForNetwork &&
        device.type() == ConnectionType::Network)) {
    return false;
  }
  int64_t number = 0;
  // These details are optional; when a key is missing, the field keeps its previous value.
  if (properties->GetInteger64("LocationID", number)) details.locationId = number;
  if (properties->GetInteger64("ConnectionSpeed", number)) details.connectionSpeed = number;
  properties->GetData("NetworkAddress", details.networkAddress);
  return true;
}

UsbmuxdEvent ReadEvent(int fd, const StopFlag& stop, ProductIdRule productIds, std::string& error) {
  UsbmuxdEvent event;
  UsbmuxdPacket header;
  std::vector<char> body;
  // The event keeps its default Failed kind, so the caller treats the connection as unusable.
  if (!ReadPacket(fd, header, body, stop, error)) return event;  // Failed

  // From here the packet has been read whole, so an ignored event leaves the stream usable.
  event.kind = UsbmuxdEvent::Kind::Ignored;
  if (header.version != kUsbmuxdProtocolVersion) return event;

  PlistDict message;
  ReadXmlPlist(body.data(), message);
  std::string messageType;
  if (!message.GetString("MessageType", messageType)) return event;

  if (messageType == "Attached") {
    UsbmuxdDevice unlisted;
    if (ParseAttachedDevice(message, productIds, event.device)) {
      event.kind = UsbmuxdEvent::Kind::Attached;
    } else if (ParseAttachedDevice(message, ProductIdRule::OptionalForNetwork, unlisted)) {
      event.kind = UsbmuxdEvent::Kind::AttachedUnlisted;
      // The failed first parse may have filled part of `event.device`, so it is reset to hold only
      // the id.
      event.device = UsbmuxdDevice{};
      event.device.deviceId = unlisted.deviceId;
    }
  } else if (messageType == "Detached") {
    if (message.GetInteger("DeviceID", event.device.deviceId)) {
      event.kind = UsbmuxdEvent::Kind::Detached;
    }
  }
  return event;
}

const char* ResultCodeText(int32_t code) {
  // The enum has a fixed underlying type, so any code casts safely; values not named fall out of
  // the switch.
  switch (static_cast<UsbmuxdResult>(code)) {
    case UsbmuxdResult::Ok:
      return "";
    case UsbmuxdResult::BadCommand:
      return "Bad command";
    case UsbmuxdResult::BadDevice:
      return "Bad device";
    case UsbmuxdResult::ConnectionRefused:
      return "Connection refused";
    case UsbmuxdResult::BadMessageFormat:
      return "Unknown error: probably bad message format";
    case UsbmuxdResult::BadVersion:
      return "Bad version";
    case UsbmuxdResult::UnknownError:
    // 4 and 22 share the generic text with codes the daemon does not define.
    case UsbmuxdResult::InvalidArgument:
      break;
  }
  return "Unknown error";
}

}  // namespace muxbridge
