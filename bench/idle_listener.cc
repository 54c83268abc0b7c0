// What an idle device listener costs: the listener keeps its daemon
// connection open with no events arriving for a few seconds, and we measure
// the process's CPU time and the listener thread's wake-ups. The fake daemon
// runs in a child process so that its threads do not count.
//
// Goal: under 0.5% of one core and about 30 wake-ups a second (one per 33 ms
// wait round).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/mutex.h"
#include "simulator/usbmuxd_simulator.h"
#include "support/private_run.h"
#include "usbmux/device_listener.h"
#include "usbmux/device_registry.h"

namespace {

constexpr double kIdleSeconds = 3.0;

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Voluntary context switches of every thread except the calling one: here
// only the listener thread.
long OtherThreadsVoluntarySwitches() {
  long total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == gettid()) continue;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
    }
  }
  closedir(tasks);
  return total;
}

// Runs the fake daemon with one device until `done` is closed by the parent.
[[noreturn]] void RunDaemon(int done) {
  muxbridge::sim::UsbmuxdSimulator simulator;
  if (!simulator.Start()) _exit(1);
  simulator.AttachDevice("idle-benchmark-device");
  char byte;
  while (read(done, &byte, 1) > 0) {
  }
  simulator.Stop();
  _exit(0);
}

bool WaitForDaemonSocket() {
  for (int i = 0; i < 1000; ++i) {
    struct stat info;
    if (stat("/var/run/usbmuxd", &info) == 0 && S_ISSOCK(info.st_mode)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main() {
  muxbridge::testing::EnterPrivateRun();
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return 1;
  pid_t daemon = fork();
  if (daemon < 0) return 1;
  if (daemon == 0) {
    close(pipeFds[1]);
    RunDaemon(pipeFds[0]);
  }
  close(pipeFds[0]);
  if (!WaitForDaemonSocket()) {
    std::fprintf(stderr, "the fake daemon did not start\n");
    return 1;
  }

  muxbridge::Mutex listenerLock;
  muxbridge::Mutex devicesLock;
  muxbridge::DeviceRegistry devices(devicesLock);
  muxbridge::DeviceListener listener(listenerLock, devices);
  listener.Start();
  for (int i = 0; i < 500 && devices.Count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (devices.Count() == 0) {
    std::fprintf(stderr, "the listener did not see the device\n");
    return 1;
  }

  double cpuBefore = ProcessCpuSeconds();
  double wallBefore = WallSeconds();
  long switchesBefore = OtherThreadsVoluntarySwitches();
  std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
  long switches = OtherThreadsVoluntarySwitches() - switchesBefore;
  double wall = WallSeconds() - wallBefore;
  double cpu = ProcessCpuSeconds() - cpuBefore;

  listener.Stop();
  close(pipeFds[1]);
  waitpid(daemon, nullptr, 0);

  double percent = 100.0 * cpu / wall;
  double wakeUps = static_cast<double>(switches) / wall;
  std::printf("idle listener over %.2f s: %.3f%% of one core (%.2f ms CPU), %.1f wake-ups/s\n",
              wall, percent, cpu * 1000.0, wakeUps);
  std::printf("goal: under 0.5%% of one core, about 30 wake-ups/s: %s\n",
              percent < 0.5 ? "met" : "NOT met");
  return 0;
}
