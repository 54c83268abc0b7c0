/*
 * Turns /proc and `ss` output into the cost figures declared in the header, summed over a list of
 * process ids. Entries and StatusField are the readers the /proc walks share. DescriptorTargets
 * feeds CountTargets, and SocketEntries feeds KernelSocketKibibytes through SocketMemoryBytes.
 * MeasureIdle samples ReadThreadCounters before and after a sleep. Nothing is kept between calls:
 * each call reads /proc afresh, so a process that has exited reads as empty folders and zero
 * fields.
 */
#include "process_costs.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace muxbridge::bench {

namespace {

// The names of the entries of a /proc folder, without "." and "..".
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    // Skipping every name that starts with '.' drops "." and ".."; fd and task entries are
    // numbers, so no real entry is lost.
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

// The number after "NAME:" in a status file; 0 when absent.
double StatusField(const std::string& path, const std::string& name) {
  std::ifstream status(path);
  for (std::string line; std::getline(status, line);) {
    // rfind at 0 is a prefix test, and the colon keeps "Threads" from matching a longer field
    // name. atof skips the spaces and stops at " kB", so "VmRSS:    1234 kB" gives 1234.
    if (line.rfind(name + ":", 0) == 0) return std::atof(line.c_str() + name.size() + 1);
  }
  return 0;
}

// The sum of the r, t, f, w and o fields of one "skmem:(...)" entry, bytes.
double SocketMemoryBytes(const std::string& entry) {
  const size_t start = entry.find("skmem:(");
  if (start == std::string::npos) return 0;
  const size_t end = entry.find(')', start);
  double total = 0;
  // 7 is the length of "skmem:(", so the first field starts right after the parenthesis.
  size_t field = start + 7;
  while (field < end) {
    size_t comma = entry.find(',', field);
    if (comma == std::string::npos || comma > end) comma = end;
    const std::string text = entry.substr(field, comma - field);
    // The key is the letters before the first digit. For
    // "skmem:(r0,rb131072,t0,tb87040,f4096,w0,o0,bl0,d0)" the keys rb, tb, bl and d are skipped,
    // and r+t+f+w+o gives 4096.
    const size_t digits = text.find_first_of("0123456789");
    const std::string key = text.substr(0, digits);
    if (key == "r" || key == "t" || key == "f" || key == "w" || key == "o") {
      total += std::atof(text.c_str() + digits);
    }
    // After the last field comma equals end, so this steps past end and ends the loop.
    field = comma + 1;
  }
  return total;
}

// The targets of the open descriptors of `pid` ("socket:[123]", ...).
std::vector<std::string> DescriptorTargets(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
  std::vector<std::string> targets;
  for (const std::string& fd : Entries(folder)) {
    // readlink writes no terminating NUL, so the string is built from `size`; 63 bytes is ample
    // for targets like "socket:[123]".
    char target[64] = {};
    const ssize_t size = readlink((folder + fd).c_str(), target, sizeof target - 1);
    if (size > 0) targets.emplace_back(target, static_cast<size_t>(size));
  }
  return targets;
}

// Distinct descriptor targets of the processes that start with `kind`.
int CountTargets(const std::vector<pid_t>& pids, const std::string& kind) {
  std::set<std::string> found;
  for (pid_t pid : pids) {
    for (const std::string& target : DescriptorTargets(pid)) {
      // The set counts a target once however many descriptors or processes hold it, so a pipe
      // whose two ends are both open counts as one.
      if (target.rfind(kind, 0) == 0) found.insert(target);
    }
  }
  return static_cast<int>(found.size());
}

// `ss` output, an entry per socket: a line and the indented lines after it.
std::vector<std::string> SocketEntries() {
  std::vector<std::string> entries;
  // -t TCP, -x Unix, -m memory, -p owning process, -n numeric, -H no header; any error text is
  // discarded, and a missing `ss` yields no entries.
  FILE* ss = popen("ss -tmpxnH 2>/dev/null", "r");
  if (ss == nullptr) return entries;
  char line[4096];
  while (std::fgets(line, sizeof line, ss) != nullptr) {
    // With -m the skmem line comes indented under its socket's line, so it is appended to that
    // entry. An indented line that comes before any entry is dropped.
    if ((line[0] == ' ' || line[0] == '\t') && !entries.empty()) {
      entries.back() += line;
    } else {
      entries.emplace_back(line);
    }
  }
  pclose(ss);
  return entries;
}

// What a thread has had of the processor so far.
struct ThreadCounters {
  double switches = 0;
  double cpuNanoseconds = 0;
};

// The counters of every thread of the processes, by "pid/tid".
std::map<std::string, ThreadCounters> ReadThreadCounters(const std::vector<pid_t>& pids) {
  std::map<std::string, ThreadCounters> threads;
  for (pid_t pid : pids) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/task/";
    for (const std::string& task : Entries(folder)) {
      // Keys carry the pid, so the same task name under different processes gets its own entry.
      ThreadCounters& counters = threads[std::to_string(pid) + "/" + task];
      const std::string status = folder + task + "/status";
      counters.switches = StatusField(status, "voluntary_ctxt_switches") +
                          StatusField(status, "nonvoluntary_ctxt_switches");
      std::ifstream schedstat(folder + task + "/schedstat");
      // The first field of schedstat is time spent on the CPU, in nanoseconds; if the file cannot
      // be read, the value stays 0.
      schedstat >> counters.cpuNanoseconds;
    }
  }
  return threads;
}

// Compares only which threads exist, not their counters: same count and every key of `a` present
// in `b`.
bool SameThreads(const std::map<std::string, ThreadCounters>& a,
                 const std::map<std::string, ThreadCounters>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [thread, counters] : a) {
    if (b.count(thread) == 0) return false;
  }
  return true;
}

}  // namespace

IdleCost MeasureIdle(const std::vector<pid_t>& pids, int seconds) {
  IdleCost cost;
  // At most three windows; the loop breaks early once no thread appeared or vanished during one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::map<std::string, ThreadCounters> before = ReadThreadCounters(pids);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::map<std::string, ThreadCounters> after = ReadThreadCounters(pids);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ThreadCounters used;
    for (const auto& [thread, counters] : after) {
      const auto earlier = before.find(thread);
      // A thread born during the window counts from zero, so all of its counters fall in this
      // window; a thread that ended is absent from `after` and adds nothing.
      const ThreadCounters initial = earlier == before.end() ? ThreadCounters{} : earlier->second;
      used.switches += counters.switches - initial.switches;
      used.cpuNanoseconds += counters.cpuNanoseconds - initial.cpuNanoseconds;
    }
    // Example: 50 switches and 2e8 ns of CPU over 10 s give 5 wake-ups a second and 100 * 2e8 /
    // 1e10 = 2% of a core.
    cost = IdleCost{used.switches / elapsed, 100.0 * used.cpuNanoseconds / (elapsed * 1e9)};
    if (SameThreads(before, after)) break;
  }
  return cost;
}

double ResidentKibibytes(const std::vector<pid_t>& pids) {
  double total = 0;
  // VmRSS is given in kB, so the sum is in KiB; a process that is gone adds 0.
  for (pid_t pid : pids) total += StatusField("/proc/" + std::to_string(pid) + "/status", "VmRSS");
  return total;
}

double KernelSocketKibibytes(const std::vector<pid_t>& pids) {
  double bytes = 0;
  for (const std::string& entry : SocketEntries()) {
    for (pid_t pid : pids) {
      // The trailing comma keeps pid=12 from matching pid=123. The break stops a socket shared by
      // two listed pids from being counted twice.
      if (entry.find("pid=" + std::to_string(pid) + ",") != std::string::npos) {
        bytes += SocketMemoryBytes(entry);
        break;
      }
    }
  }
  return bytes / 1024;
}

// CountTargets matches by prefix, so every "socket:[N]" and every "pipe:[N]" target counts.
int SocketCount(const std::vector<pid_t>& pids) { return CountTargets(pids, "socket:"); }
int PipeCount(const std::vector<pid_t>& pids) { return CountTargets(pids, "pipe:"); }

}  // namespace muxbridge::bench
