// A client of a server of the daemon's protocol, on a Unix socket or over
// TCP, sending raw bytes and reading whole packets with a deadline. Used
// by one test thread.
#ifndef MUXBRIDGE_TESTS_SUPPORT_RAW_CLIENT_H_
#define MUXBRIDGE_TESTS_SUPPORT_RAW_CLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "plist/plist_dict.h"
#include "plist/xml_plist_reader.h"
#include "testing/test_client.h"
#include "usbmux/usbmux_packet.h"

namespace muxbridge::testing {

inline constexpr int kIoDeadlineMs = 10000;

// A blocking client of a Unix socket whose reads wait with a deadline.
class RawClient {
 public:
  explicit RawClient(const std::string& path)
      : connection_(Connect(path)), fd_(connection_.get()) {}
  // Over TCP to `host` (an address text) and `port`.
  RawClient(const std::string& host, uint16_t port)
      : connection_(ConnectTcp(host, port)), fd_(connection_.get()) {}
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(const std::vector<unsigned char>& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Exactly `size` bytes; fewer at end of stream or the deadline.
  std::string Read(size_t size) {
    std::string got;
    while (got.size() < size) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, kIoDeadlineMs) <= 0) break;
      char buffer[65536];
      ssize_t n = recv(fd_, buffer, std::min(sizeof(buffer), size - got.size()), 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  // One packet: header and body.
  std::string ReadPacket() {
    std::string head = Read(16);
    if (head.size() < 16) return head;
    UsbmuxdPacket header =
        UsbmuxdPacket::Decode(reinterpret_cast<const unsigned char*>(head.data()));
    return head + Read(header.length - 16);
  }
  // The "Number" of the next packet, a "Result"; -1 when it has none.
  int32_t ReadNumber() {
    const std::string packet = ReadPacket();
    PlistDict reply;
    if (packet.size() > 16) ReadXmlPlist(packet.substr(16).c_str(), reply);
    int32_t number = -1;
    reply.GetInteger("Number", number);
    return number;
  }
  // True at end of stream (not at the deadline).
  bool AtEnd() {
    pollfd entry{fd_, POLLIN, 0};
    char byte;
    return poll(&entry, 1, kIoDeadlineMs) == 1 && recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  static UniqueFd Connect(const std::string& path) { return ConnectUnix(path); }
  static UniqueFd ConnectTcp(const std::string& host, uint16_t port) {
    sockaddr_in6 v6{};
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    const bool isV4 = inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1;
    if (!isV4 && inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return UniqueFd();
    UniqueFd fd(socket(isV4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr* address =
        isV4 ? reinterpret_cast<const sockaddr*>(&v4) : reinterpret_cast<const sockaddr*>(&v6);
    if (connect(fd.get(), address, isV4 ? sizeof(v4) : sizeof(v6)) != 0) fd.reset();
    return fd;
  }

  UniqueFd connection_;
  const int fd_;
};

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTS_SUPPORT_RAW_CLIENT_H_
