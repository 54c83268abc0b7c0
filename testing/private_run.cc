#include "testing/private_run.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace muxbridge::testing {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "cannot make a private /run (%s): %s\n", what, std::strerror(errno));
  std::exit(2);
}

void WriteFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;  // setgroups is absent on old kernels
    Fail(path);
  }
  ssize_t written = write(fd, text.data(), text.size());
  close(fd);
  if (written != static_cast<ssize_t>(text.size())) Fail(path);
}

// A new network namespace starts with its loopback interface down.
void BringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) Fail("read lo flags");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) Fail("bring lo up");
  close(fd);
}

}  // namespace

void EnterPrivateRun() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) Fail("unshare");
  WriteFile("/proc/self/setgroups", "deny");
  WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
  WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  // Keep our mounts from propagating back to the parent namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("make / private");
  if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) Fail("mount tmpfs on /run");
  // The daemon's path is under /var/run, which is a link to /run on Debian.
  // Where it is a folder of its own, it gets a tmpfs of its own too.
  char varRun[PATH_MAX] = {};
  if (realpath("/var/run", varRun) == nullptr || std::strcmp(varRun, "/run") != 0) {
    if (mount("tmpfs", "/var/run", "tmpfs", 0, "mode=0755") != 0) Fail("mount tmpfs on /var/run");
  }
  BringLoopbackUp();
}

}  // namespace muxbridge::testing
