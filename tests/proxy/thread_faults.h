#ifndef MUXBRIDGE_TESTS_PROXY_THREAD_FAULTS_H_
#define MUXBRIDGE_TESTS_PROXY_THREAD_FAULTS_H_

namespace muxbridge::testing {

// A test binary that links thread_faults.cc gets its own pthread_create,
// which passes every call to the C library's except the armed ones. Only
// threads created with the library's stack size (kThreadStackSize) are
// affected: the library's own, not std::thread's of the test nor the
// simulator's (which have a stack size of their own). Callable from any thread. Calls that pass go on to the next
// definition, which under a sanitizer with a shared runtime (the gcc presets)
// is the sanitizer's own.

// Of the next such creations, lets `skip` pass, then fails `count` with
// EAGAIN, as a system out of threads or address space does.
void ArmThreadFault(int skip, int count);

// Armed failures not delivered yet.
int PendingThreadFaults();

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTS_PROXY_THREAD_FAULTS_H_
