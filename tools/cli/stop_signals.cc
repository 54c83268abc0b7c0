#include "cli/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace muxbridge::cli {
namespace {

// Ends the process by `signal`'s default action, as if it had never been
// blocked.
[[noreturn]] void EndBy(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);  // the default action of these signals ends the process
}

// The number of the next pending signal of `fd`, 0 when none is pending.
int TakeSignal(int fd) {
  signalfd_siginfo info{};
  ssize_t count;
  while ((count = read(fd, &info, sizeof info)) < 0 && errno == EINTR) {
  }
  return count == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

}  // namespace

StopSignals::StopSignals(bool hangUpStops) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  if (!hangUpStops) sigdelset(&signals_, SIGHUP);
  signalFd_.reset(signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signalFd_.valid() && ended_.valid()) {
    thread_.Start(&StopSignals::ThreadMain, this, "Stop Signals", kForwardingThreadStackSize);
  }
}

StopSignals::~StopSignals() {
  ended_.Signal();
  thread_.Join();
}

void* StopSignals::ThreadMain(void* self) {
  static_cast<StopSignals*>(self)->Run();
  return nullptr;
}

void StopSignals::Run() {
  for (;;) {
    pollfd entries[2] = {{signalFd_.get(), POLLIN, 0}, {ended_.fd(), POLLIN, 0}};
    if (poll(entries, 2, -1) < 0 && errno != EINTR) return;
    if (entries[1].revents != 0) return;
    if (entries[0].revents == 0) continue;
    const int first = TakeSignal(signalFd_.get());
    if (first == 0) continue;
    // A signal after the first, or a second one that came with it.
    if (stop_.IsSet()) EndBy(first);
    if (const int second = TakeSignal(signalFd_.get())) EndBy(second);
    stop_.Set();
  }
}

}  // namespace muxbridge::cli
