/*
 * Reads a client's framed request with bounds on its length and on the time it takes, screens and
 * parses the XML body, and frames outgoing packets. ReadClientRequest waits without limit for a
 * header's first bytes, then reads the rest of the header and the body under one deadline.
 * ParseRequestBody checks the body's shape before handing it to the XML reader. FramePacket writes
 * the header with a recomputed length; the plist, dict, result and binary-result helpers each
 * build a body and pass it down to it.
 */
#include "usbmux/usbmuxd_server_codec.h"

#include <algorithm>
#include <cstring>

#include "platform/socket_io.h"
#include "plist/xml_plist_reader.h"
#include "usbmux/usbmux_protocol.h"

namespace muxbridge {

RequestRead ReadClientRequest(int fd, const StopFlag& stop,
                              std::chrono::milliseconds completeWithin, ClientRequest& request,
                              std::string& error) {
  unsigned char head[kUsbmuxdHeaderSize];
  // ReceiveSome returns as soon as any bytes arrive, so the wait for a request's start has no
  // deadline; 0 means the peer closed between requests.
  const ssize_t first = ReceiveSome(fd, head, sizeof head, stop, error);
  if (first == 0) return RequestRead::Ended;
  if (first < 0) return RequestRead::Failed;
  // The clock starts only after the first bytes: with 2000 ms, a client that sent 5 header bytes
  // has 2 s for the other 11 and the whole body.
  const Deadline deadline =
      completeWithin.count() > 0 ? std::chrono::steady_clock::now() + completeWithin : kNoDeadline;
  const auto result = [&] {
    // A timeout is told apart from other failures only by the error text ReceiveAll set.
    return error == kTimedOutText ? RequestRead::TimedOut : RequestRead::Failed;
  };
  const auto rest = static_cast<int32_t>(sizeof head - static_cast<size_t>(first));
  if (!ReceiveAll(fd, head + first, rest, stop, error, deadline)) return result();
  request.header = UsbmuxdPacket::Decode(head);
  if (request.header.length < kUsbmuxdHeaderSize || request.header.length > kMaxRequestLength) {
    return RequestRead::BadLength;
  }
  // The length was checked first, so the subtraction cannot wrap; a length of exactly 16 gives an
  // empty body.
  request.body.assign(request.header.length - kUsbmuxdHeaderSize, 0);
  if (!ReceiveAll(fd, request.body.data(), static_cast<int32_t>(request.body.size()), stop, error,
                  deadline)) {
    return result();
  }
  return RequestRead::Request;
}

bool ParseRequestBody(const PacketBytes& body, PlistDict& request) {
  // A NUL would end the c_str() text early, so such bodies are refused rather than parsed short.
  if (std::find(body.begin(), body.end(), '\0') != body.end()) return false;
  const std::string text(body.begin(), body.end());
  const XmlShape shape = ScanXmlShape(text.c_str(), kRequestShapeLimit);
  if (shape.depth > kRequestShapeLimit.depth || shape.attributes > kRequestShapeLimit.attributes) {
    return false;
  }
  ReadXmlPlist(text.c_str(), request);
  return true;
}

PacketBytes FramePacket(const UsbmuxdPacket& header, const PacketBytes& body) {
  UsbmuxdPacket framed = header;
  // The header's own length is ignored and recomputed: a 200-byte body gives 216.
  framed.length = static_cast<uint32_t>(kUsbmuxdHeaderSize + body.size());
  PacketBytes packet(kUsbmuxdHeaderSize + body.size());
  framed.Encode(packet.data());
  std::copy(body.begin(), body.end(), packet.begin() + kUsbmuxdHeaderSize);
  return packet;
}

PacketBytes PlistPacket(uint32_t tag, const PacketBytes& xml) {
  return FramePacket(UsbmuxdPacket{0, kUsbmuxdProtocolVersion, kUsbmuxdMessagePlist, tag}, xml);
}

PacketBytes DictPacket(uint32_t tag, const PlistDict& dict, XmlStyle style) {
  PacketBytes xml;
  WriteXmlPlist(dict, xml, style);
  return PlistPacket(tag, xml);
}

PacketBytes ResultPacket(uint32_t tag, UsbmuxdResult code) {
  PlistDict result;
  result.SetString("MessageType", "Result");
  result.SetInteger("Number", static_cast<int32_t>(code));
  return DictPacket(tag, result);
}

PacketBytes BinaryResultPacket(uint32_t tag, UsbmuxdResult code) {
  const auto value = static_cast<uint32_t>(code);
  PacketBytes body(4);
  // Least significant byte first: a code of 3 gives the bytes 03 00 00 00.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<unsigned char>(value >> (8 * i));
  return FramePacket(UsbmuxdPacket{0, 0, kUsbmuxdMessageBinaryResult, tag}, body);
}

}  // namespace muxbridge
