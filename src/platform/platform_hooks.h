#ifndef MUXBRIDGE_PLATFORM_PLATFORM_HOOKS_H_
#define MUXBRIDGE_PLATFORM_PLATFORM_HOOKS_H_

#include <string>

namespace muxbridge {

// What a thread blocks on when it tells the hooks that it waits.
enum class WaitKind {
  Socket,     // poll on a socket (and its stop descriptor)
  Linger,     // poll on a closing client socket, for its last bytes to go
  Semaphore,  // Semaphore::Wait or TimedWait
  Condition,  // CondVar::Wait
  LogWrite,   // writing a log line (standard output's lock may be held)
};

// A seam for tests. Production installs no hooks; each hook then costs one
// atomic load. A test installs them to fail the start of a named thread, or
// to learn when a thread begins and ends a blocking wait, so that it can wait
// on a condition instead of on what the scheduler happens to show. Every
// function may be null. The hooks run on the thread concerned and must not
// call back into the library.
struct PlatformHooks {
  void* context = nullptr;
  // Before NamedThread::Start creates a thread named `name`: a non-zero
  // error number makes that start fail with it, creating nothing.
  int (*beforeThreadStart)(void* context, const std::string& name) = nullptr;
  // On a thread started by NamedThread: first thing, and after its callback
  // has returned (CurrentThreadName() gives its name in both).
  void (*threadBegins)(void* context) = nullptr;
  void (*threadEnds)(void* context) = nullptr;
  // Just before and just after the calling thread blocks.
  void (*waitBegins)(void* context, WaitKind kind) = nullptr;
  void (*waitEnds)(void* context, WaitKind kind) = nullptr;
};

// Installs `hooks` (null: none) for the whole process. They must stay valid
// until no thread can call them any more.
void InstallPlatformHooks(const PlatformHooks* hooks);

// The hooks installed, or null.
const PlatformHooks* InstalledPlatformHooks();

// The name the calling thread was started under by NamedThread, whole (the
// system keeps only 15 bytes of it); "" on other threads.
const std::string& CurrentThreadName();
// For NamedThread, on the thread it starts: `name` outlives the thread.
void SetCurrentThreadName(const std::string* name);

// Tells the hooks that the calling thread blocks for the lifetime of the
// scope.
class WaitScope {
 public:
  explicit WaitScope(WaitKind kind);
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  const WaitKind kind_;
  const PlatformHooks* const hooks_;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_PLATFORM_HOOKS_H_
