#ifndef MUXBRIDGE_TESTING_PRIVATE_RUN_H_
#define MUXBRIDGE_TESTING_PRIVATE_RUN_H_

namespace muxbridge::testing {

// Moves the calling process into new user, mount and network namespaces with
// a fresh tmpfs over /run, so "/var/run/usbmuxd" is private to this process
// and the machine's real daemon socket is never touched, and with a loopback
// interface of its own, so test processes running in parallel never compete
// for TCP ports. Must run before any thread
// is started. Exits the process with a message when the namespace cannot be
// made: a test that could reach the real daemon must not run.
void EnterPrivateRun();

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTING_PRIVATE_RUN_H_
