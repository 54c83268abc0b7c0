// The daemon's side of the wire format: reading a client's request within
// bounds, and framing the replies and events a daemon sends. What serves
// the daemon's protocol to its clients (the simulator, a share) reads and
// writes with these. Pure functions on caller-owned descriptors and values:
// callable from any thread; `stop` may be set by another thread to end a
// wait at once.
#ifndef MUXBRIDGE_USBMUX_USBMUXD_SERVER_CODEC_H_
#define MUXBRIDGE_USBMUX_USBMUXD_SERVER_CODEC_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/stop_flag.h"
#include "plist/plist_dict.h"
#include "plist/xml_plist_reader.h"
#include "plist/xml_plist_writer.h"
#include "usbmux/usbmux_packet.h"

namespace muxbridge {

using PacketBytes = std::vector<unsigned char>;

// Like the real daemon, a request whose `length` exceeds this (or is below
// the header size) ends that client's connection.
inline constexpr uint32_t kMaxRequestLength = 64 * 1024;
// Header `message` of a result in the old binary form.
inline constexpr uint32_t kUsbmuxdMessageBinaryResult = 1;
// Deepest element nesting and most attributes on one element a request
// body may have: a request is a dict of plain values, its "PairRecordData"
// a data value.
inline constexpr XmlShape kRequestShapeLimit{8, 4};

struct ClientRequest {
  UsbmuxdPacket header;
  PacketBytes body;  // `length` - 16 bytes, as they came
};

enum class RequestRead {
  Request,    // a whole request within bounds
  Ended,      // the client ended its stream between requests
  BadLength,  // `length` out of bounds (the header is read, nothing else)
  TimedOut,   // a request begun was not finished in time
  Failed,     // a receive failed, the stream ended inside a request, or `stop`
};

// Reads the next request from `fd`. Waits for its first byte as long as it
// takes; once that has come, the rest must come within `completeWithin`
// (zero: no limit), so a client that sends half a header holds nothing for
// long. `error` says why on Failed (empty when `stop` ended it).
RequestRead ReadClientRequest(int fd, const StopFlag& stop,
                              std::chrono::milliseconds completeWithin, ClientRequest& request,
                              std::string& error);

// The dict of a request body: false, with `request` untouched, when the
// body holds a NUL byte or nests deeper (or holds more attributes) than
// kRequestShapeLimit.
bool ParseRequestBody(const PacketBytes& body, PlistDict& request);

// A header (length = 16 + body size) followed by `body`.
PacketBytes FramePacket(const UsbmuxdPacket& header, const PacketBytes& body);
// Property-list packets (version 1, message 8).
PacketBytes PlistPacket(uint32_t tag, const PacketBytes& xml);
PacketBytes DictPacket(uint32_t tag, const PlistDict& dict, XmlStyle style = kDaemonXmlStyle);
// "MessageType" "Result" with "Number" `code`.
PacketBytes ResultPacket(uint32_t tag, UsbmuxdResult code);
// The old binary form's result (version 0, message 1): a 4-byte
// little-endian code.
PacketBytes BinaryResultPacket(uint32_t tag, UsbmuxdResult code);

}  // namespace muxbridge

#endif  // MUXBRIDGE_USBMUX_USBMUXD_SERVER_CODEC_H_
