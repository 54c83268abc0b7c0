/*
 * Test helpers over raw sockets and /proc. TestClient drives one loopback TCP connection, polling
 * with a deadline before each recv so that no read can hang. HeldPort reserves a port by listening
 * on it, and the connect helpers call the platform socket functions with a stop flag that is never
 * raised. The counters read /proc/self/task and /proc/self/fd. The reads work from one
 * steady_clock end point, so a loop of several polls still stops at the deadline.
 */
#include "testing/test_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/socket.h"
#include "platform/socket_io.h"

namespace muxbridge::testing {
namespace {

// The fields of /proc/self/task/<tid>/stat from the state on (the command
// name before it, in parentheses, may hold spaces); empty when unreadable.
std::string ThreadStat(int tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The last ')' is used because the name may contain one too; +2 skips ") ", so "12 (a b) S 1"
  // gives "S 1". A thread that has ended gives an empty text and so "".
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 > text.size() ? "" : text.substr(close + 2);
}

int CountDirectoryEntries(const char* path) {
  int count = 0;
  DIR* directory = opendir(path);
  if (directory == nullptr) return -1;
  while (dirent* entry = readdir(directory)) {
    // Skips "." and ".."; -1 means the directory could not be opened.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(directory);
  return count;
}

int RemainingMilliseconds(std::chrono::steady_clock::time_point end) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // Clamped at 0 so poll never gets a negative, endless timeout; once past the deadline, poll
  // returns at once.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

TestClient::~TestClient() { Close(); }

bool TestClient::Connect(uint16_t port, int receiveBuffer) {
  // Closed first, so a reconnect does not leak the earlier socket.
  Close();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // With a deadline: a connection attempt the server's full queue drops is
  // retried by the kernel for minutes.
  timeval timeout{10, 0};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    timeout = {0, 0};  // sends wait as long as they need
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return true;
  }
  Close();
  return false;
}

bool TestClient::Send(const std::string& bytes) { return Send(bytes.data(), bytes.size()); }

bool TestClient::Send(const void* data, size_t size) {
  const StopFlag never;
  std::string error;
  return SendAll(fd_, data, static_cast<int32_t>(size), never, error);
}

std::string TestClient::Receive(size_t size, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  std::string received;
  char buffer[65536];
  while (received.size() < size) {
    pollfd entry{fd_, POLLIN, 0};
    int ready = poll(&entry, 1, RemainingMilliseconds(end));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // Asks only for what is still missing: with size 10 and 6 received, at most 4, so later bytes
    // stay queued for the next call.
    ssize_t count = recv(fd_, buffer, std::min(sizeof buffer, size - received.size()), 0);
    // 0 is end of stream and negative is an error; either way the partial data is returned.
    if (count <= 0) break;
    received.append(buffer, static_cast<size_t>(count));
  }
  return received;
}

bool TestClient::WaitForEnd(std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  char buffer[4096];
  for (;;) {
    pollfd entry{fd_, POLLIN, 0};
    int ready = poll(&entry, 1, RemainingMilliseconds(end));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t count = recv(fd_, buffer, sizeof buffer, 0);
    // End of stream or an error such as a reset ends it; arriving data is read and dropped.
    if (count <= 0) return true;
  }
}

bool TestClient::StaysSilent(std::chrono::milliseconds window) {
  pollfd entry{fd_, POLLIN, 0};
  // Only a timeout gives 0; data, end of stream, a hang-up or EINTR all count as not silent.
  return poll(&entry, 1, static_cast<int>(window.count())) == 0;
}

bool TestClient::RoundTrip(const std::string& bytes) {
  // Receive is skipped when the send fails.
  return Send(bytes) && Receive(bytes.size()) == bytes;
}

void TestClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

HeldPort::HeldPort(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  // With port 0 the system picks one, and getsockname reads which; on any failure port_ stays 0.
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      listen(fd_, 1) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  } else {
    Release();
  }
}

void HeldPort::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

UniqueFd ConnectUnix(const std::string& path) {
  const StopFlag never;
  Error ignored;
  return SocketConnectUnix(path.c_str(), never, ignored, kNoDeadline);
}

UniqueFd ConnectTcp(const std::string& host, uint16_t port) {
  const StopFlag never;
  Error ignored;
  return SocketConnectTcp(host, port, never, ignored, kNoDeadline);
}

std::string ConverseOnUnixSocket(const std::string& path, const std::string& lines) {
  UniqueFd connection = ConnectUnix(path);
  if (!connection.valid()) return "cannot connect";
  const int fd = connection.get();
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the shutdown then tells the server no
  // more input follows.
  send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  std::string text;
  char buffer[4096];
  pollfd entry{fd, POLLIN, 0};
  // Stops after 5 s with nothing ready, at end of stream, or on an error.
  for (ssize_t n; poll(&entry, 1, 5000) == 1 && (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The temporary HeldPort closes at the end of this statement, so the port is free but no longer
// guarded.
uint16_t FreeLoopbackPort() { return HeldPort().port(); }

int ThreadCount() { return CountDirectoryEntries("/proc/self/task"); }

// The directory's own descriptor is counted too, the same way each time.
int DescriptorCount() { return CountDirectoryEntries("/proc/self/fd"); }

double OtherThreadsCpuMilliseconds() {
  // At 100 ticks per second this is 10 ms per tick.
  const double millisecondsPerTick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == gettid()) continue;
    // After the state: ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt, then utime and stime in clock ticks.
    std::istringstream fields(ThreadStat(std::atoi(entry->d_name)));
    std::string skip;
    // The state plus the ten listed fields, eleven in all; on an empty stat the reads fail and
    // both times stay 0.
    for (int i = 0; i < 11; ++i) fields >> skip;
    double user = 0;
    double system = 0;
    fields >> user >> system;
    total += (user + system) * millisecondsPerTick;
  }
  closedir(tasks);
  return total;
}

}  // namespace muxbridge::testing
