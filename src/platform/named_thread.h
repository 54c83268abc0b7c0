#ifndef MUXBRIDGE_PLATFORM_NAMED_THREAD_H_
#define MUXBRIDGE_PLATFORM_NAMED_THREAD_H_

#include <pthread.h>

#include <cstddef>
#include <string>

namespace muxbridge {

// Stacks of the library's threads, set explicitly whatever the process's
// stack limit (a host may have set it too small). A thread that parses
// daemon messages needs room for the XML parser, which recurses once per
// element level up to the reader's nesting bound: a few KiB, tens of KiB
// with sanitizers. A thread that only moves bytes needs little. Only the
// pages a thread touches take memory; the reserve bounds the address space
// of many open connections.
inline constexpr size_t kParsingThreadStackSize = 256 * 1024;
inline constexpr size_t kForwardingThreadStackSize = 64 * 1024;

// A joinable thread that carries a name, a callback and its user data. The
// record runs at most one thread at a time and is never detached: its owner
// joins it before destroying the record (the destructor does not join).
// Start, Join and Rearm are called by the owning thread only.
class NamedThread {
 public:
  using Callback = void* (*)(void* userData);

  NamedThread() = default;
  ~NamedThread() = default;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;

  // Creates the thread, with a stack of `stackSize` bytes, which names
  // itself `name` (passed whole; a name the system refuses leaves the
  // inherited one, and CurrentThreadName() still gives it whole) and runs
  // callback(userData). Returns 0, or an error number with nothing created:
  // EBUSY when the record has been started and not rearmed, the system's
  // error when it cannot create the thread (out of memory or threads, say),
  // or the error the platform hooks chose. Whether that is fatal is the
  // caller's choice.
  int Start(Callback callback, void* userData, const std::string& name,
            size_t stackSize = kParsingThreadStackSize);

  // Waits for the thread to end. Returns at once when the record was never
  // started or its thread has already been joined. A failing join (the
  // record's thread is the caller, say) is fatal: returning would let the
  // owner free what the thread still uses.
  void Join();

  // Makes a joined (or never started) record startable again; returns false
  // while a started thread has not been joined yet.
  bool Rearm();

  bool started() const { return started_; }

 private:
  static void* Entry(void* record);

  pthread_t handle_{};
  bool started_ = false;
  bool joined_ = false;
  std::string name_;
  Callback callback_ = nullptr;
  void* userData_ = nullptr;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_NAMED_THREAD_H_
