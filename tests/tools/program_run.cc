/*
 * Runs a program as a child process, with standard input from /dev/null and standard output and
 * error each on its own non-blocking pipe, and gathers what it writes into two strings. Every
 * accessor and every wait drains the pipes first, so output is read only when the test asks for
 * it. Finish keeps draining while it polls for the exit, then drains until both pipes reach end of
 * file. The destructor kills and reaps a child that Finish did not reap. RunProgram is the
 * one-shot form: construct, Finish, then copy the gathered output.
 */
#include "program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "testing/wait.h"

namespace muxbridge::testing {
namespace {

// Appends what `fd` holds now to `out`; closes it (and sets -1) at its end.
void ReadAvailable(int& fd, std::string& out) {
  char buffer[4096];
  while (fd >= 0) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // EAGAIN means the pipe is empty for now, so the descriptor stays open for the next drain;
      // end of file (0) or any other error closes it and sets -1, which is how Finish learns that
      // a stream is done.
      if (n == 0 || errno != EAGAIN) {
        close(fd);
        fd = -1;
      }
      return;
    }
  }
}

}  // namespace

ProgramRun::ProgramRun(const std::string& program, const std::vector<std::string>& arguments,
                       bool withoutCapabilities) {
  // O_CLOEXEC keeps these originals out of the exec'd program; the dup2 copies made in the child
  // do not carry the flag, so only descriptors 0, 1 and 2 reach it.
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // If any of the three fails, every descriptor opened so far is closed and child_ stays -1, so
  // Finish returns -1 and both outputs stay empty.
  if (in < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in, out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) close(fd);
    }
    return;
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  child_ = fork();
  if (child_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    dup2(in, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // The loop drops bounding-set entries from 0 upward and ends when prctl fails on the first
    // number past the last capability the kernel knows.
    if (withoutCapabilities) {
      // With an empty bounding set, root gains no capability at exec.
      for (int capability = 0; prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) == 0; ++capability) {
      }
    }
    execv(program.c_str(), argv.data());
    // 127 is the status a failed execv leaves, and Finish reports it like any exit.
    _exit(127);
  }
  close(in);
  // The parent's write ends must close, or the pipes would never reach end of file after the child
  // exits.
  close(out[1]);
  close(err[1]);
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  fcntl(stdoutFd_, F_SETFL, O_NONBLOCK);
  fcntl(stderrFd_, F_SETFL, O_NONBLOCK);
}

ProgramRun::~ProgramRun() {
  if (child_ > 0) {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  if (stdoutFd_ >= 0) close(stdoutFd_);
  if (stderrFd_ >= 0) close(stderrFd_);
}

void ProgramRun::Drain() {
  ReadAvailable(stdoutFd_, stdout_);
  ReadAvailable(stderrFd_, stderr_);
}

const std::string& ProgramRun::Stdout() {
  Drain();
  return stdout_;
}

const std::string& ProgramRun::Stderr() {
  Drain();
  return stderr_;
}

bool ProgramRun::WaitForStdoutLines(size_t count) {
  return WaitUntil([&] {
    const std::string& out = Stdout();
    return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= count;
  });
}

bool ProgramRun::WaitForStderr(const std::string& text) {
  return WaitUntil([&] { return Stderr().find(text) != std::string::npos; });
}

void ProgramRun::Signal(int signal) {
  if (child_ > 0) kill(child_, signal);
}

int ProgramRun::Finish() {
  if (child_ <= 0) return -1;
  int status = 0;
  // Draining during the wait matters: a child writing more than a pipe holds blocks until someone
  // reads, and would then never exit.
  bool ended = WaitUntil([&] {
    Drain();
    return waitpid(child_, &status, WNOHANG) == child_;
  });
  if (!ended) return -1;
  // -1 stops the destructor from killing a reaped pid, and makes a second Finish return -1.
  child_ = -1;
  // The child is gone; what is left in the pipes ends at end of file.
  WaitUntil([&] {
    Drain();
    return stdoutFd_ < 0 && stderrFd_ < 0;
  });
  // A child killed by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         bool withoutCapabilities) {
  ProgramRun run(program, arguments, withoutCapabilities);
  int status = run.Finish();
  return {status, run.Stdout(), run.Stderr()};
}

}  // namespace muxbridge::testing
