// The framing of a device's lockdown service, reached through a tunnel: a
// message is a 4-byte big-endian length, then that many bytes of an XML
// property list whose root is a dict. Both directions use it. Each call
// runs on the calling thread on a caller-owned descriptor, with the
// conventions of socket_io.h for `stop` and `error`.
#ifndef MUXBRIDGE_USBMUX_LOCKDOWN_FRAME_H_
#define MUXBRIDGE_USBMUX_LOCKDOWN_FRAME_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket_io.h"
#include "platform/stop_flag.h"
#include "plist/plist_dict.h"

namespace muxbridge {

inline constexpr uint32_t kLockdownLengthSize = 4;
// Largest body either side sends or accepts; its messages are a few
// hundred bytes.
inline constexpr uint32_t kMaxLockdownMessageLength = 1024 * 1024;

// The message of `message`: length, then the document as WriteXmlPlist
// writes it (text unescaped: a caller whose strings may hold '<' or '&'
// escapes them first). Empty when the document exceeds
// kMaxLockdownMessageLength.
std::vector<unsigned char> EncodeLockdownMessage(const PlistDict& message);

// Sends `message` in one piece, by `deadline`. False, with `error` set,
// also when it is too long.
bool SendLockdownMessage(int fd, const PlistDict& message, const StopFlag& stop, std::string& error,
                         std::chrono::steady_clock::time_point deadline = kNoDeadline);

// Reads one message and adds the pairs of its dict to `message` (a body
// that is no property list adds none). False with `error` set when the
// stream ends inside a message, fails, or announces a length of 0 or over
// kMaxLockdownMessageLength (the rest is then left unread: the stream is
// no longer usable); false with `error` empty when the stream ends before
// a message begins, or `stop` is set; with kTimedOutText at `deadline`.
bool ReadLockdownMessage(int fd, PlistDict& message, const StopFlag& stop, std::string& error,
                         std::chrono::steady_clock::time_point deadline = kNoDeadline);

}  // namespace muxbridge

#endif  // MUXBRIDGE_USBMUX_LOCKDOWN_FRAME_H_
