#include "usbmux/usbmux_protocol.h"

#include <vector>

#include "platform/socket.h"
#include "platform/socket_io.h"
#include "plist/xml_plist_reader.h"
#include "plist/xml_plist_writer.h"
#include "usbmux/usbmux_packet.h"

namespace muxbridge {
namespace {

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
bool ReadPacket(int fd, UsbmuxdPacket& header, std::vector<char>& body,
                const StopFlag& stop, std::string& error) {
  unsigned char raw[kUsbmuxdHeaderSize];
  if (!ReceiveAll(fd, raw, kUsbmuxdHeaderSize, stop, error)) return false;
  header = UsbmuxdPacket::Decode(raw);
  if (header.length < kUsbmuxdHeaderSize || header.length > kMaxUsbmuxdPacketLength) {
    error = "Invalid packet length";
    return false;
  }
  const uint32_t bodyLength = header.length - kUsbmuxdHeaderSize;
  body.assign(bodyLength + 1, '\0');
  return ReceiveAll(fd, body.data(), static_cast<int32_t>(bodyLength), stop, error);
}

}  // namespace

UniqueFd ConnectToUsbmuxd(const StopFlag& stop) {
  return SocketConnectUnix(kUsbmuxdSocketPath, stop);
}

std::unique_ptr<PlistDict> MakeListenRequest() { return MakeRequest("Listen"); }

std::unique_ptr<PlistDict> MakeConnectRequest(int32_t deviceId, uint16_t port) {
  std::unique_ptr<PlistDict> request = MakeRequest("Connect");
  request->SetInteger("DeviceID", deviceId);
  request->SetInteger("PortNumber", SwapPortBytes(port));
  return request;
}

bool SendRequest(int fd, std::unique_ptr<PlistDict> request, uint32_t tag,
                 const StopFlag& stop, std::string& error) {
  std::vector<unsigned char> body;
  WriteXmlPlist(*request, body);
  request.reset();
  UsbmuxdPacket header;
  header.length = kUsbmuxdHeaderSize + static_cast<uint32_t>(body.size());
  header.version = kUsbmuxdProtocolVersion;
  header.message = kUsbmuxdMessagePlist;
  header.tag = tag;
  unsigned char raw[kUsbmuxdHeaderSize];
  header.Encode(raw);
  return SendAll(fd, raw, kUsbmuxdHeaderSize, stop, error) &&
         SendAll(fd, body.data(), static_cast<int32_t>(body.size()), stop, error);
}

bool ReadResult(int fd, uint32_t expectedTag, const StopFlag& stop, std::string& error) {
  UsbmuxdPacket header;
  std::vector<char> body;
  // Replies to other requests (and events) may come first; pass them over.
  do {
    if (!ReadPacket(fd, header, body, stop, error)) return false;
  } while (header.tag != expectedTag);
  if (header.message != kUsbmuxdMessagePlist) {
    error = "Unexpected message format for result";
    return false;
  }
  if (stop.IsSet()) return false;

  PlistDict reply;
  ReadXmlPlist(body.data(), reply);
  std::string messageType;
  int32_t code = 0;
  if (!reply.GetString("MessageType", messageType) || messageType != "Result" ||
      !reply.GetInteger("Number", code)) {
    error = "Bad message format";
    return false;
  }
  if (code == 0) return true;
  error = ResultCodeText(code);
  return false;
}

UsbmuxdEvent ReadEvent(int fd, const StopFlag& stop, std::string& error) {
  UsbmuxdEvent event;
  UsbmuxdPacket header;
  std::vector<char> body;
  if (!ReadPacket(fd, header, body, stop, error)) return event;  // Failed

  event.kind = UsbmuxdEvent::Kind::Ignored;
  if (header.version != kUsbmuxdProtocolVersion) return event;

  PlistDict message;
  ReadXmlPlist(body.data(), message);
  std::string messageType;
  if (!message.GetString("MessageType", messageType)) return event;

  if (messageType == "Attached") {
    const PlistDict* properties = message.GetDict("Properties");
    int32_t deviceId = 0;
    std::string serial;
    int32_t productId = 0;
    if (properties == nullptr || !message.GetInteger("DeviceID", deviceId) ||
        !properties->GetString("SerialNumber", serial) ||
        !properties->GetInteger("ProductID", productId)) {
      return event;
    }
    event.kind = UsbmuxdEvent::Kind::Attached;
    event.deviceId = deviceId;
    event.productId = productId;
    event.serial = std::move(serial);
  } else if (messageType == "Detached") {
    int32_t deviceId = 0;
    if (!message.GetInteger("DeviceID", deviceId)) return event;
    event.kind = UsbmuxdEvent::Kind::Detached;
    event.deviceId = deviceId;
  }
  return event;
}

const char* ResultCodeText(int32_t code) {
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
    case UsbmuxdResult::InvalidArgument:
      break;
  }
  return "Unknown error";
}

}  // namespace muxbridge
