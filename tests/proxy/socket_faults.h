#ifndef MUXBRIDGE_TESTS_PROXY_SOCKET_FAULTS_H_
#define MUXBRIDGE_TESTS_PROXY_SOCKET_FAULTS_H_

#include <cstdint>

namespace muxbridge::testing {

// A test binary that links socket_faults.cc gets its own recv, send and
// splice, which pass every call to the C library's except the ones armed
// here (a splice from such a socket counts as a receive, into one as a send). Only
// TCP sockets whose local port is the armed one are affected, which on the
// proxy's side of the loopback are the proxy's accepted client sockets (a
// test's own client sockets have other local ports). Callable from any
// thread; one fault kind armed at a time.
enum class SocketCall { Recv, Send };

// The next `count` calls of `call` on such a socket fail with `error`
// without touching the socket.
void ArmSocketFault(SocketCall call, uint16_t localPort, int error, int count = 1);

// Armed failures not delivered yet.
int PendingSocketFaults();

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTS_PROXY_SOCKET_FAULTS_H_
