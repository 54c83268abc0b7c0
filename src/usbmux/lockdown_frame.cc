/*
 * Frames lockdown messages as a big-endian length of kLockdownLengthSize bytes followed by an XML
 * plist body. Encoding writes the body behind a zeroed placeholder head and fills in the length
 * afterwards, returning an empty vector when the body is too long, which SendLockdownMessage turns
 * into an error. Reading takes the first head byte alone, then the rest of the head, checks the
 * length and reads exactly that many body bytes before parsing.
 */
#include "usbmux/lockdown_frame.h"

#include "platform/socket_io.h"
#include "plist/xml_plist_reader.h"
#include "plist/xml_plist_writer.h"

namespace muxbridge {

std::vector<unsigned char> EncodeLockdownMessage(const PlistDict& message) {
  std::vector<unsigned char> bytes(kLockdownLengthSize, 0);
  WriteXmlPlist(message, bytes);
  const size_t length = bytes.size() - kLockdownLengthSize;
  if (length > kMaxLockdownMessageLength) return {};
  // Most significant byte first: with a four-byte head, a body of 300 bytes gives 00 00 01 2C.
  for (uint32_t i = 0; i < kLockdownLengthSize; ++i) {
    bytes[i] = static_cast<unsigned char>(length >> (8 * (kLockdownLengthSize - 1 - i)));
  }
  return bytes;
}

bool SendLockdownMessage(int fd, const PlistDict& message, const StopFlag& stop, std::string& error,
                         std::chrono::steady_clock::time_point deadline) {
  const std::vector<unsigned char> bytes = EncodeLockdownMessage(message);
  // A successful encoding always holds at least the head, so an empty vector can only mean the
  // length check failed.
  if (bytes.empty()) {
    error = "lockdown message longer than " + std::to_string(kMaxLockdownMessageLength) + " bytes";
    return false;
  }
  return SendAll(fd, bytes.data(), static_cast<int32_t>(bytes.size()), stop, error, deadline);
}

bool ReadLockdownMessage(int fd, PlistDict& message, const StopFlag& stop, std::string& error,
                         std::chrono::steady_clock::time_point deadline) {
  // Cleared so that a false return with an empty error comes from the stop or an end of stream
  // rather than a stale reason.
  error.clear();
  unsigned char head[kLockdownLengthSize];
  // The first byte alone, so that an end of stream between messages is told
  // from one inside a message.
  if (!WaitForSocket(fd, SocketDirection::Readable, stop, error, deadline) ||
      ReceiveSome(fd, head, 1, stop, error) <= 0) {
    return false;
  }
  if (!ReceiveAll(fd, head + 1, kLockdownLengthSize - 1, stop, error, deadline)) return false;
  uint32_t length = 0;
  // Rebuilds the length in the same byte order the encoder wrote it.
  for (unsigned char byte : head) length = (length << 8) | byte;
  // A zero length is rejected as well as an overlong one, so every accepted message has a body.
  if (length == 0 || length > kMaxLockdownMessageLength) {
    error = "lockdown message length " + std::to_string(length) + " out of range";
    return false;
  }
  // One spare zero byte makes the body a text for the reader.
  std::vector<char> body(length + 1, '\0');
  if (!ReceiveAll(fd, body.data(), static_cast<int32_t>(length), stop, error, deadline)) {
    return false;
  }
  ReadXmlPlist(body.data(), message);
  return true;
}

}  // namespace muxbridge
