#ifndef MUXBRIDGE_USBMUX_USBMUX_PROTOCOL_H_
#define MUXBRIDGE_USBMUX_USBMUX_PROTOCOL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "muxbridge/usbmuxd.h"
#include "platform/stop_flag.h"
#include "platform/unique_fd.h"
#include "plist/plist_dict.h"

namespace muxbridge {

inline constexpr char kUsbmuxdSocketPath[] = MUXBRIDGE_USBMUXD_SOCKET_PATH;
inline constexpr char kUsbmuxdBundleId[] = "com.Vaskerholm.Brontel";
inline constexpr char kUsbmuxdClientVersion[] = "Awesome";
inline constexpr char kUsbmuxdProgramName[] = "Brontel";

// What reading one event produced.
struct UsbmuxdEvent {
  enum class Kind { Failed, Ignored, Attached, Detached };
  Kind kind = Kind::Failed;
  int32_t deviceId = 0;   // Attached, Detached
  int32_t productId = 0;  // Attached
  std::string serial;     // Attached
};

// A blocking, close-on-exec connection to the daemon's socket, or none.
// Writes no error text and leaves no descriptor open on failure. A daemon
// that does not accept holds the caller only until `stop` is set.
UniqueFd ConnectToUsbmuxd(const StopFlag& stop);

// The "Listen" and "Connect" request bodies; the caller owns the result.
std::unique_ptr<PlistDict> MakeListenRequest();
std::unique_ptr<PlistDict> MakeConnectRequest(int32_t deviceId, uint16_t port);

// Frames and sends `request` with `tag` (header, then body). Conventions of
// socket_io.h for `stop` and `error`.
bool SendRequest(int fd, std::unique_ptr<PlistDict> request, uint32_t tag,
                 const StopFlag& stop, std::string& error);

// Reads replies until one carries `expectedTag`; true when it is a "Result"
// with "Number" 0, otherwise false with the result's text in `error`.
bool ReadResult(int fd, uint32_t expectedTag, const StopFlag& stop, std::string& error);

// Reads one event. Failed means the connection is no longer usable.
UsbmuxdEvent ReadEvent(int fd, const StopFlag& stop, std::string& error);

// The text of a non-zero result code ("Bad command", ...; "Unknown error" for
// codes the daemon does not define); the empty text for 0.
const char* ResultCodeText(int32_t code);

}  // namespace muxbridge

#endif  // MUXBRIDGE_USBMUX_USBMUX_PROTOCOL_H_
