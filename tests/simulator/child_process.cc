/*
 * Runs a program as a child joined to the test by three pipes, on its standard input, output and
 * error. Start makes the pipes close-on-exec, forks, puts the child's ends on descriptors 0-2,
 * closes everything above them and execs. Write feeds input_, ReadLine collects output_ into
 * pending_ and hands it back one line at a time under a deadline, WaitForLine builds on ReadLine,
 * and ReadErrors drains errors_. Wait reaps the child by polling waitpid, and the destructor
 * closes all three pipes, then kills and reaps any child still recorded.
 */
#include "simulator/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/wait.h"

namespace muxbridge::testing {

namespace {

// Setting fd to -1 makes a second call a no-op, so CloseInput followed by the destructor closes
// input_ only once.
void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::~ChildProcess() {
  CloseIfOpen(input_);
  CloseIfOpen(output_);
  CloseIfOpen(errors_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::Start(const std::vector<std::string>& argv) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // O_CLOEXEC keeps every pipe end out of the exec'd program; dup2 clears that flag on the copies
  // it makes at 0-2, so only those survive exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) CloseIfOpen(*fd);
    return false;
  }
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // Closes every descriptor from 3 upward, the original pipe ends included, leaving the child
    // only its standard streams.
    close_range(3, ~0U, 0);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec fails; Wait then reports 127.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  input_ = in[1];
  output_ = out[0];
  errors_ = err[0];
  // When fork fails pid_ is -1 and false comes back, while the parent ends are kept and later
  // closed by the destructor.
  return pid_ > 0;
}

bool ChildProcess::Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::CloseInput() { CloseIfOpen(input_); }

bool ChildProcess::ReadLine(std::string& line, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd entry{output_, POLLIN, 0};
    // A timeout or poll error gives false; a partial line already read stays in pending_ for the
    // next call.
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(output_, buffer, sizeof(buffer));
    // At end of output a last line without '\n' is never returned.
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

bool ChildProcess::WaitForLine(const std::string& wanted) {
  std::string line;
  while (ReadLine(line)) {
    if (line == wanted) return true;
  }
  return false;
}

std::string ChildProcess::ReadErrors() {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd entry{errors_, POLLIN, 0};
    if (poll(&entry, 1, 10000) <= 0) break;
    ssize_t n = read(errors_, buffer, sizeof(buffer));
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

int ChildProcess::Wait(std::chrono::milliseconds deadline) {
  int status = 0;
  // On timeout pid_ is kept, so the destructor still kills and reaps the child.
  if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, deadline)) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace muxbridge::testing
