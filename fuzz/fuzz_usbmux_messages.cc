// libFuzzer target for what the daemon sends: arbitrary bytes arrive on a
// connection and are read as events until the connection counts as broken,
// and, on a second connection, as the reply to a request. Any crash, hang or
// sanitizer report is a finding. Inputs may be as large as the largest
// packet the library accepts.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "usbmux/usbmux_packet.h"
#include "usbmux/usbmux_protocol.h"

namespace {

// A connection on which the peer sends `data` and then ends its stream; the
// peer writes on a thread of its own, as the input may exceed what the
// socket buffers hold. Returns our end, or -1.
class Connection {
 public:
  Connection(const uint8_t* data, size_t size) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    fd_ = ends[0];
    peer_ = std::thread([peer = ends[1], data, size] {
      for (size_t sent = 0; sent < size;) {
        ssize_t n = send(peer, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      close(peer);
    });
  }
  ~Connection() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // a peer still writing gives up
    if (peer_.joinable()) peer_.join();
    if (fd_ >= 0) close(fd_);
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::thread peer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > muxbridge::kMaxUsbmuxdPacketLength) return 0;
  const muxbridge::StopFlag stop;
  std::string error;
  {
    Connection events(data, size);
    if (events.fd() < 0) return 0;
    while (
        muxbridge::ReadEvent(events.fd(), stop, muxbridge::ProductIdRule::OptionalForNetwork, error)
            .kind != muxbridge::UsbmuxdEvent::Kind::Failed) {
    }
  }
  {
    Connection reply(data, size);
    if (reply.fd() >= 0) muxbridge::ReadResult(reply.fd(), 1, stop, error);
  }
  Connection list(data, size);
  muxbridge::DeviceTable devices;
  if (list.fd() >= 0) {
    muxbridge::ReadDeviceList(list.fd(), 1, stop, muxbridge::ProductIdRule::OptionalForNetwork,
                              devices, error);
  }
  return 0;
}
