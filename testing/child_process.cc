/*
 * Runs a program as a child process with piped or file-backed standard streams and collects what
 * it writes. Start builds the pipes and forks, and the child execs through Exec; the parent keeps
 * non-blocking read ends and a write end for input. Drain appends what the pipes hold to
 * outputText_ and errorText_, and every reader drains first. ReadLine moves taken_ forward without
 * removing text. Wait reaps the child, then drains until both pipes reach end of file.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "testing/wait.h"

namespace muxbridge::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Appends what `fd` holds now to `out`; closes it at its end.
void ReadAvailable(UniqueFd& fd, std::string& out) {
  char buffer[4096];
  while (fd.valid()) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // EAGAIN only means the pipe is empty for now, so the descriptor is kept; end of file or any
      // other error closes it, which marks the stream finished.
      if (n == 0 || errno != EAGAIN) fd.reset();
      return;
    }
  }
}

// Waits until `fd` has something to read, or is closed; false at `until`.
bool WaitReadable(const UniqueFd& fd, Clock::time_point until) {
  if (!fd.valid()) return false;
  // Rounded up, so 0.4 ms left still polls for 1 ms; with no time left it returns false without
  // polling.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  pollfd entry{fd.get(), POLLIN, 0};
  return left.count() > 0 && poll(&entry, 1, static_cast<int>(left.count())) > 0;
}

// A pipe whose read end is ours (non-blocking) and whose write end goes to
// the child; false when there is none to be had.
bool MakePipe(UniqueFd& ours, UniqueFd& theirs, bool readByUs) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  ours.reset(ends[readByUs ? 0 : 1]);
  theirs.reset(ends[readByUs ? 1 : 0]);
  // Only read ends become non-blocking, so Drain never stalls; the input end stays blocking, so
  // Write can block while the child does not read.
  if (readByUs) fcntl(ours.get(), F_SETFL, O_NONBLOCK);
  return true;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void Exec(const std::vector<char*>& argv, int in, int out, int err,
                       bool withoutCapabilities) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  // Closes every descriptor above 2, including the parent's pipe ends that were just duplicated
  // onto 0 to 2.
  close_range(3, ~0U, 0);
  // The parent may ignore SIGPIPE; the program gets the default.
  signal(SIGPIPE, SIG_DFL);
  if (withoutCapabilities) {
    // With an empty bounding set, root gains no capability at exec.
    for (int capability = 0; prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) == 0; ++capability) {
    }
  }
  execvp(argv[0], argv.data());
  _exit(127);
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const ChildOptions& options) {
  UniqueFd in, out, err;
  bool ready = true;
  if (options.pipeInput) {
    ready = MakePipe(input_, in, false);
  } else {
    in.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ready = in.valid();
  }
  if (options.outputFile.empty()) {
    ready = ready && MakePipe(output_, out, true) && MakePipe(errors_, err, true);
  } else {
    out.reset(open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    // Output and error share one open file description, so with O_APPEND both land in the file in
    // the order they were written.
    err.reset(dup(out.get()));
    ready = ready && out.valid() && err.valid();
  }
  if (!ready || argv.empty()) return false;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  // In the parent, in/out/err close when Start returns, so only the child holds those ends and end
  // of file comes when it exits.
  if (pid_ == 0) Exec(args, in.get(), out.get(), err.get(), options.withoutCapabilities);
  // A failed fork leaves pid_ at -1, so Signal and the destructor do nothing.
  return pid_ > 0;
}

bool ChildProcess::Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size() && input_.valid()) {
    const ssize_t n = write(input_.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  // Also false when input_ was closed before all the text went out.
  return done == text.size();
}

void ChildProcess::Drain() {
  ReadAvailable(output_, outputText_);
  ReadAvailable(errors_, errorText_);
}

const std::string& ChildProcess::Output() {
  Drain();
  return outputText_;
}

const std::string& ChildProcess::Errors() {
  Drain();
  return errorText_;
}

bool ChildProcess::ReadLine(std::string& line, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    Drain();
    // The search starts at taken_, so lines already returned are skipped, though outputText_ keeps
    // them for Output.
    const size_t end = outputText_.find('\n', taken_);
    if (end != std::string::npos) {
      line = outputText_.substr(taken_, end - taken_);
      taken_ = end + 1;
      return true;
    }
    // Once the pipe has closed, WaitReadable is false, so a last fragment without a newline is
    // never returned.
    if (!WaitReadable(output_, until)) return false;
  }
}

bool ChildProcess::WaitForLine(const std::string& wanted, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  std::string line;
  while (
      ReadLine(line, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()))) {
    if (line == wanted) return true;
  }
  return false;
}

bool ChildProcess::WaitForOutputLines(size_t count, std::chrono::milliseconds deadline) {
  return WaitUntil(
      [&] {
        const std::string& out = Output();
        return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= count;
      },
      deadline);
}

bool ChildProcess::WaitForErrors(const std::string& text, std::chrono::milliseconds deadline) {
  return WaitUntil([&] { return Errors().find(text) != std::string::npos; }, deadline);
}

const std::string& ChildProcess::ReadErrors(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  for (Drain(); errors_.valid() && WaitReadable(errors_, until); Drain()) {
  }
  return errorText_;
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

int ChildProcess::Wait(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return -1;
  int status = 0;
  if (!WaitUntil(
          [&] {
            Drain();
            // Draining while waiting keeps a child that writes a lot from blocking on a full pipe.
            return waitpid(pid_, &status, WNOHANG) == pid_;
          },
          deadline)) {
    return -1;
  }
  // Cleared once reaped, so Signal and the destructor never touch a process id that may be reused.
  pid_ = -1;
  // The child is gone; what is left in the pipes ends at end of file.
  WaitUntil([&] {
    Drain();
    return !output_.valid() && !errors_.valid();
  });
  // exit(3) gives 3; SIGKILL gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  const int status = Wait(grace);
  // Only a Wait that timed out on a running child goes on to SIGKILL.
  if (status != -1 || pid_ <= 0) return status;
  Signal(SIGKILL);
  return Wait();
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const ChildOptions& options) {
  ChildProcess child;
  // A child that cannot start gives status -1 and empty output.
  if (!child.Start(argv, options)) return {};
  const int status = child.Wait();
  return {status, child.Output(), child.Errors()};
}

}  // namespace muxbridge::testing
