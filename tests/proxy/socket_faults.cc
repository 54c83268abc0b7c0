/*
 * Replaces recv, send and splice for the test binary so chosen calls on one local port fail with a
 * chosen errno. ArmSocketFault writes four shared atomics; each wrapper asks TakeFault, which
 * matches the call kind and the socket's local IPv4 port and then takes one from the remaining
 * count. On a match the wrapper sets errno and returns -1 without touching the socket; otherwise
 * it forwards to the next definition found with dlsym(RTLD_NEXT).
 */
#include "proxy/socket_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace muxbridge::testing {
namespace {

std::atomic<int> armedCall{0};
std::atomic<int> armedPort{-1};
std::atomic<int> armedError{0};
// Zero until armed, so every call passes through by default.
std::atomic<int> remaining{0};

// True when this call is to fail; takes one armed failure.
bool TakeFault(SocketCall call, int fd) {
  // The cheap atomic checks come first, so unarmed calls never pay for a getsockname system call.
  if (remaining.load() <= 0 || armedCall.load() != static_cast<int>(call)) return false;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // Non-sockets fail getsockname, and Unix or IPv6 sockets fail the family test, so neither can
  // match.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET || ntohs(address.sin_port) != armedPort.load()) {
    return false;
  }
  // A failed compare_exchange_weak reloads `left`; two threads racing for the last armed fault
  // cannot both take it.
  int left = remaining.load();
  while (left > 0) {
    if (remaining.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

}  // namespace

void ArmSocketFault(SocketCall call, uint16_t localPort, int error, int count) {
  // Zeroing the count first keeps a concurrent caller from taking a fault while kind, port and
  // error are half written; the count is stored last.
  remaining.store(0);
  armedCall.store(static_cast<int>(call));
  armedPort.store(localPort);
  armedError.store(error);
  remaining.store(count);
}

int PendingSocketFaults() { return remaining.load(); }

}  // namespace muxbridge::testing

using muxbridge::testing::SocketCall;

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
  using Recv = ssize_t (*)(int, void*, size_t, int);
  // The static local is resolved once, on the first call.
  static Recv realRecv = reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
  if (muxbridge::testing::TakeFault(SocketCall::Recv, fd)) {
    errno = muxbridge::testing::armedError.load();
    return -1;
  }
  return realRecv(fd, buffer, length, flags);
}

extern "C" ssize_t send(int fd, const void* data, size_t length, int flags) {
  using Send = ssize_t (*)(int, const void*, size_t, int);
  static Send realSend = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
  if (muxbridge::testing::TakeFault(SocketCall::Send, fd)) {
    errno = muxbridge::testing::armedError.load();
    return -1;
  }
  return realSend(fd, data, length, flags);
}

// The to-device direction moves bytes with splice: reading its client socket
// counts as a receive, writing a socket as a send.
extern "C" ssize_t splice(int fdIn, loff_t* offsetIn, int fdOut, loff_t* offsetOut, size_t length,
                          unsigned int flags) {
  using Splice = ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned int);
  static Splice realSplice = reinterpret_cast<Splice>(dlsym(RTLD_NEXT, "splice"));
  // The || short-circuits, so one splice takes at most one fault.
  if (muxbridge::testing::TakeFault(SocketCall::Recv, fdIn) ||
      muxbridge::testing::TakeFault(SocketCall::Send, fdOut)) {
    errno = muxbridge::testing::armedError.load();
    return -1;
  }
  return realSplice(fdIn, offsetIn, fdOut, offsetOut, length, flags);
}
