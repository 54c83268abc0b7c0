// libFuzzer target for what the daemon sends: arbitrary bytes arrive on a
// connection and are read as events until the connection counts as broken,
// and, on a second connection, as the reply to a request. Any crash, hang or
// sanitizer report is a finding.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "usbmux/usbmux_protocol.h"

namespace {

// The bytes the peer sent, then its end of stream. Small inputs only, so
// they fit in the socket buffer and writing never blocks.
int Connection(const uint8_t* data, size_t size) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  if (size > 0 && send(ends[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
    close(ends[0]);
    close(ends[1]);
    return -1;
  }
  close(ends[1]);
  return ends[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::atomic<bool> stop{false};
  std::string error;

  int events = Connection(data, size);
  if (events < 0) return 0;
  while (muxbridge::ReadEvent(events, stop, error).kind != muxbridge::UsbmuxdEvent::Kind::Failed) {
  }
  close(events);

  int reply = Connection(data, size);
  if (reply < 0) return 0;
  muxbridge::ReadResult(reply, 1, stop, error);
  close(reply);
  return 0;
}
