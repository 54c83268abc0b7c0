// What `muxbridge serve` costs and how it forwards for a farm, side by
// side with Debian's iproxy run as one process per device (the way a farm
// runs it today): a plain program in the manner of db_bench, one line per
// measurement (results.h, all in round 1) to its output file;
// bench/serve_report.py puts them into docs/benchmarks.md.
//
//   - 64 devices x 8 device ports idle: threads, wake-ups a second,
//     resident and proportional memory, descriptors, and how long until
//     every port listens;
//   - 10,000 connections spread over the forwards: failures, resident
//     memory per open connection, set-up times with 1,000 open, and the
//     round trip with 10,000 open against one forward alone;
//   - 100,000 connections one after another: descriptors, threads and
//     memory after each 10,000;
//   - one download through one forward against none.
//
// It runs in private namespaces (its own /run and loopback); run as root,
// it first raises its hard descriptor limit so that 10,000 connections fit.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.h"
#include "process_costs.h"
#include "results.h"
#include "testing/child_process.h"
#include "testing/private_run.h"
#include "testing/test_client.h"

namespace {

using namespace muxbridge::bench;
using muxbridge::UniqueFd;
using muxbridge::testing::ChildOptions;
using muxbridge::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string simulator;
  std::string cli;
  std::string output;
  std::string logs = "/tmp";
  int devices = 64;
  int ports = 8;  // device ports per device: all echo but the last, a source
  int connections = 10000;
  int inARow = 100000;
  int idleSeconds = 10;
  uint64_t bytes = 1ull << 30;
  std::set<std::string> subjects = {"serve", "iproxy"};
};

constexpr uint16_t kFirstDevicePort = 7000;
constexpr uint16_t kFirstLocalPort = 20000;
constexpr char kSourcePath[] = "/run/serve-bench-source.sock";
constexpr int kMostFailuresInARow = 100;
// What serve keeps aside from its clients (serve_command.cc), and a margin.
constexpr rlim_t kServeOwnDescriptors = 2048 + 64;
constexpr char kSimulatorControl[] = "/run/serve-bench-simulator.control";
constexpr char kServeControl[] = "/run/serve-bench.sock";

std::string Serial(int device) {
  char serial[32];
  std::snprintf(serial, sizeof serial, "FARM-%04d", device);
  return serial;
}

uint16_t SourcePort(const Options& options) {
  return static_cast<uint16_t>(kFirstDevicePort + options.ports - 1);
}

// A field of /proc/PID/status or smaps_rollup, in KiB (or a count).
double Field(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atof(line.c_str() + name.size() + 1);
  }
  return 0;
}

struct Footprint {
  double threads = 0;
  double descriptors = 0;
  double residentKiB = 0;
  double proportionalKiB = 0;
};

Footprint Measure(const std::vector<pid_t>& pids) {
  Footprint sum;
  for (pid_t pid : pids) {
    const std::string proc = "/proc/" + std::to_string(pid);
    sum.threads += Field(proc + "/status", "Threads");
    sum.residentKiB += Field(proc + "/status", "VmRSS");
    sum.proportionalKiB += Field(proc + "/smaps_rollup", "Pss");
    if (DIR* folder = opendir((proc + "/fd").c_str())) {
      while (const dirent* entry = readdir(folder)) sum.descriptors += entry->d_name[0] != '.';
      closedir(folder);
    }
  }
  return sum;
}

// TCP sockets listening in this network namespace on ports [first, first + count).
int ListeningPorts(uint16_t first, int count) {
  std::set<unsigned> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const unsigned port = std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16);
      if (state == "0A" && port >= first && port < first + static_cast<unsigned>(count)) {
        ports.insert(port);
      }
    }
  }
  return static_cast<int>(ports.size());
}

class Simulator {
 public:
  void Start(const Options& options) {
    std::vector<std::string> argv = {options.simulator, "--max-clients",
                                     std::to_string(options.connections + 2000)};
    for (int port = 0; port + 1 < options.ports; ++port) {
      argv.insert(argv.end(), {"--echo", std::to_string(kFirstDevicePort + port)});
    }
    argv.insert(argv.end(), {"--control", kSimulatorControl});
    const std::string source = "source:" + std::to_string(options.bytes);
    argv.insert(argv.end(), {"--service", std::to_string(SourcePort(options)) + "=" + source,
                             "--unix-service", std::string(kSourcePath) + "=" + source});
    for (int device = 0; device < options.devices; ++device) {
      argv.insert(argv.end(), {"--device", Serial(device)});
    }
    ChildOptions child;
    child.pipeInput = false;
    child.outputFile = options.logs + "/serve-bench-simulator.log";
    if (!process_.Start(argv, child)) Die("the simulator does not start");
    for (int i = 0; i < 500 && !Connect(Endpoint{0, kSourcePath}).valid(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  ChildProcess process_;
};

// The relay under measurement: serve, or one iproxy per device.
class Subject {
 public:
  Subject(std::string name, const Options& options) : name_(std::move(name)), options_(options) {}

  // Starts it; the milliseconds until every port listens (-1: never).
  double Start() {
    const int forwards = options_.devices * options_.ports;
    const auto start = Clock::now();
    ChildOptions child;
    child.pipeInput = false;
    child.outputFile = options_.logs + "/serve-bench-" + name_ + ".log";
    if (name_ == "serve") {
      std::string ports;
      for (int port = 0; port < options_.ports; ++port) {
        if (port > 0) ports += ',';
        ports += std::to_string(kFirstDevicePort + port);
      }
      Launch(
          {options_.cli, "serve", "--port", ports, "--range", "20000-29999", "--state",
           "/run/serve-bench/ports.json", "--control", "/run/serve-bench.sock", "-s", "127.0.0.1"},
          child);
    } else {
      for (int device = 0; device < options_.devices; ++device) {
        std::vector<std::string> argv = {"iproxy", "-u", Serial(device)};
        for (int port = 0; port < options_.ports; ++port) {
          argv.push_back(std::to_string(LocalPort(device, port)) + ":" +
                         std::to_string(kFirstDevicePort + port));
        }
        Launch(argv, child);
      }
    }
    while (ListeningPorts(kFirstLocalPort, forwards) < forwards) {
      if (Clock::now() - start > std::chrono::seconds(30)) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  void Stop() { processes_.clear(); }

  // iproxy's port for `port` of `device` (serve's are listed by ctl).
  uint16_t LocalPort(int device, int port) const {
    return static_cast<uint16_t>(kFirstLocalPort + device * options_.ports + port);
  }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> pids;
    for (const auto& process : processes_) pids.push_back(process->pid());
    return pids;
  }
  const std::string& name() const { return name_; }

 private:
  void Launch(const std::vector<std::string>& argv, const ChildOptions& child) {
    processes_.push_back(std::make_unique<ChildProcess>());
    if (!processes_.back()->Start(argv, child)) Die("cannot start " + argv[0]);
  }

  std::string name_;
  const Options& options_;
  std::vector<std::unique_ptr<ChildProcess>> processes_;
};

// Serve's ports as ctl lists them, put in iproxy's order: device by serial,
// then device port. Empty when ctl does not answer.
std::vector<uint16_t> ServePortsInOrder(const Options& options) {
  std::vector<uint16_t> ports;
  const auto list =
      muxbridge::testing::RunProgram({options.cli, "ctl", "--control", kServeControl, "list"});
  std::istringstream lines(list.out);
  std::string line;
  std::getline(lines, line);
  std::vector<std::pair<std::string, uint16_t>> rows;  // "serial port" to local port
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string udid, connection, devicePort, addresses;
    fields >> udid >> connection >> devicePort >> addresses;
    const size_t colon = addresses.rfind(':');
    char key[64];
    std::snprintf(key, sizeof key, "%s %05d", udid.c_str(), std::atoi(devicePort.c_str()));
    rows.emplace_back(key, static_cast<uint16_t>(std::atoi(addresses.c_str() + colon + 1)));
  }
  std::sort(rows.begin(), rows.end());
  for (const auto& row : rows) ports.push_back(row.second);
  if (ports.size() != static_cast<size_t>(options.devices * options.ports)) ports.clear();
  return ports;
}

// One byte each way: the connection is tunnelled.
bool Echoes(int fd) {
  char byte = 'e';
  return SendAllBytes(fd, &byte, 1) && ReceiveExactly(fd, &byte, 1, 1000);
}

void Idle(Subject& subject, const Options& options, double listening, Results& results) {
  // Settled: the daemon's listener closes its first burst of announcements
  // 3 s after the last one (the library's rule), which wakes it once.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const IdleCost idle = MeasureIdle(subject.pids(), options.idleSeconds);
  const Footprint footprint = Measure(subject.pids());
  results.Add("farm_listening_ms", subject.name(), 1, listening);
  results.Add("farm_threads", subject.name(), 1, footprint.threads);
  results.Add("farm_wakeups", subject.name(), 1, idle.wakeUpsPerSecond);
  results.Add("farm_rss_MiB", subject.name(), 1, footprint.residentKiB / 1024);
  results.Add("farm_pss_MiB", subject.name(), 1, footprint.proportionalKiB / 1024);
  results.Add("farm_descriptors", subject.name(), 1, footprint.descriptors);
}

void ManyOpen(Subject& subject, const std::vector<uint16_t>& ports, const Options& options,
              Results& results) {
  // The round trip through one forward with nothing else open.
  const Endpoint first{ports[0], ""};
  const double alone = Percentile(RoundTrips(first, 2000), 0.5);
  int lost = 0;
  const std::vector<double> firstSetUps = SetUps(first, 500, lost);
  const double before = Measure(subject.pids()).residentKiB;
  std::vector<UniqueFd> open;
  std::vector<double> setUps;
  int failures = 0;
  for (int i = 0; i < options.connections; ++i) {
    const auto start = Clock::now();
    UniqueFd fd = Connect(Endpoint{ports[static_cast<size_t>(i) % ports.size()], ""});
    if (!fd.valid() || !Echoes(fd.get())) {
      ++failures;
      continue;
    }
    if (open.size() >= 1000 && setUps.size() < 1000) {
      setUps.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    open.push_back(std::move(fd));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Footprint footprint = Measure(subject.pids());
  // On a connection held from the start: the relay may take no more.
  std::vector<double> busyTrips;
  for (int i = 0; !open.empty() && i < 2000; ++i) {
    const auto sent = Clock::now();
    if (!Echoes(open.front().get())) break;
    busyTrips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  const double busy = Percentile(busyTrips, 0.5);
  results.Add("open_failures", subject.name(), 1, failures);
  results.Add("open_connections", subject.name(), 1, static_cast<double>(open.size()));
  results.Add("open_KiB_per_connection", subject.name(), 1,
              open.empty() ? -1 : (footprint.residentKiB - before) / open.size());
  results.Add("open_threads", subject.name(), 1, footprint.threads);
  results.Add("open_setup_alone_p50_us", subject.name(), 1, Percentile(firstSetUps, 0.5));
  results.Add("open_setup_alone_p99_us", subject.name(), 1, Percentile(firstSetUps, 0.99));
  results.Add("open_setup_p50_us", subject.name(), 1, Percentile(setUps, 0.5));
  results.Add("open_setup_p99_us", subject.name(), 1, Percentile(setUps, 0.99));
  results.Add("open_rtt_alone_us", subject.name(), 1, alone);
  results.Add("open_rtt_busy_us", subject.name(), 1, busy);
}

void InARow(Subject& subject, const std::vector<uint16_t>& ports, const Options& options,
            Results& results) {
  int failures = 0;
  const int step = std::max(1, options.inARow / 10);
  int done = 0;
  {
    // The relay may still be closing the connections held before: one
    // connection, not counted, waits until it is through them.
    UniqueFd fd = Connect(Endpoint{ports[0], ""});
    char byte = 'e';
    if (fd.valid() && SendAllBytes(fd.get(), &byte, 1)) ReceiveExactly(fd.get(), &byte, 1, 10000);
  }
  // A relay that loses connections costs a second each: 100 end the row.
  for (int i = 1; i <= options.inARow && failures < kMostFailuresInARow; ++i, ++done) {
    UniqueFd fd = Connect(Endpoint{ports[static_cast<size_t>(i) % ports.size()], ""});
    if (!fd.valid() || !Echoes(fd.get())) ++failures;
    if (i % step == 0 && (i == step || i == options.inARow)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // closes settle
      const Footprint footprint = Measure(subject.pids());
      const std::string at = i == step ? "first" : "last";
      results.Add("row_descriptors_" + at, subject.name(), 1, footprint.descriptors);
      results.Add("row_threads_" + at, subject.name(), 1, footprint.threads);
      results.Add("row_rss_MiB_" + at, subject.name(), 1, footprint.residentKiB / 1024);
    }
  }
  results.Add("row_failures", subject.name(), 1, failures);
  results.Add("row_done", subject.name(), 1, done);
}

void DownloadOnce(Subject& subject, const std::vector<uint16_t>& ports, const Options& options,
                  Results& results) {
  const uint16_t source = ports[static_cast<size_t>(options.ports) - 1];
  results.Add("download_MBps", subject.name(), 1, Download(Endpoint{source, ""}, options.bytes));
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// serve only: how long a forward added over the control socket takes to
// listen, and a detach to end its device's tunnel (another device's kept).
void Changes(Subject& subject, const std::vector<uint16_t>& ports, const Options& options,
             Results& results) {
  const uint16_t added = 30000;
  auto start = Clock::now();
  muxbridge::testing::ConverseOnUnixSocket(
      kServeControl, "{\"command\": \"add\", \"udid\": \"" + Serial(1) +
                         "\", \"local\": " + std::to_string(added) +
                         ", \"device\": " + std::to_string(kFirstDevicePort) + "}\n");
  UniqueFd fd = Connect(Endpoint{added, ""});
  results.Add("ctl_add_ms", subject.name(), 1,
              fd.valid() && Echoes(fd.get()) ? MillisecondsSince(start) : -1);
  UniqueFd gone = Connect(Endpoint{ports[0], ""});  // FARM-0000's
  UniqueFd kept = Connect(Endpoint{ports[static_cast<size_t>(options.ports)], ""});
  if (!gone.valid() || !Echoes(gone.get()) || !kept.valid() || !Echoes(kept.get())) {
    results.Add("detach_ms", subject.name(), 1, -1);
    return;
  }
  start = Clock::now();
  muxbridge::testing::ConverseOnUnixSocket(kSimulatorControl, "detach " + Serial(0) + "\n");
  std::vector<char> rest(64);
  const bool ended = ReceiveUntilEnd(gone.get(), rest) >= 0;
  results.Add("detach_ms", subject.name(), 1, ended ? MillisecondsSince(start) : -1);
  results.Add("detach_others_kept", subject.name(), 1, Echoes(kept.get()) ? 1 : 0);
}

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--simulator")
      options.simulator = value;
    else if (name == "--cli")
      options.cli = value;
    else if (name == "--output")
      options.output = value;
    else if (name == "--logs")
      options.logs = value;
    else if (name == "--devices")
      options.devices = std::atoi(value.c_str());
    else if (name == "--ports")
      options.ports = std::atoi(value.c_str());
    else if (name == "--connections")
      options.connections = std::atoi(value.c_str());
    else if (name == "--in-a-row")
      options.inARow = std::atoi(value.c_str());
    else if (name == "--idle-seconds")
      options.idleSeconds = std::atoi(value.c_str());
    else if (name == "--bytes")
      options.bytes = std::strtoull(value.c_str(), nullptr, 10);
    else if (name == "--subjects") {
      options.subjects.clear();
      std::istringstream list(value);
      for (std::string each; std::getline(list, each, ',');) options.subjects.insert(each);
    } else {
      Die("unknown option " + name);
    }
  }
  if (options.simulator.empty() || options.cli.empty() || options.output.empty() ||
      options.ports < 2 || options.devices < 1) {
    Die("usage: serve_bench --simulator PATH --cli PATH --output FILE [--logs DIR] "
        "[--devices N] [--ports N] [--connections N] [--in-a-row N] [--idle-seconds N] "
        "[--bytes N] [--subjects serve,iproxy]");
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = Parse(argc, argv);
  // 10,000 connections hold 10,000 descriptors here, twice that in the
  // relay and in the simulator: as root, the hard limit is raised first.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t wanted = static_cast<rlim_t>(options.connections) * 3 + 8192;
  if (limit.rlim_max < wanted) {
    rlimit raised{wanted, wanted};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  // Each connection takes two descriptors in serve, and some are its own:
  // past what the hard limit allows, the connections held are fewer.
  const int asked = options.connections;
  const int fit = static_cast<int>((limit.rlim_max - kServeOwnDescriptors) / 2);
  if (options.connections > fit) {
    std::fprintf(stderr, "serve_bench: %d connections fit under the hard limit of %llu, not %d\n",
                 fit, static_cast<unsigned long long>(limit.rlim_max), options.connections);
    options.connections = fit;
  }
  muxbridge::testing::EnterPrivateRun();
  signal(SIGPIPE, SIG_IGN);
  Results results(options.output);
  results.Add("farm_devices", "all", 1, options.devices);
  results.Add("farm_ports", "all", 1, options.ports);
  results.Add("connections", "all", 1, options.connections);
  results.Add("connections_asked", "all", 1, asked);
  results.Add("descriptor_limit", "all", 1, static_cast<double>(limit.rlim_max));
  results.Add("in_a_row", "all", 1, options.inARow);
  results.Add("download_MiB", "all", 1, static_cast<double>(options.bytes >> 20));
  results.Add("idle_seconds", "all", 1, options.idleSeconds);
  Simulator simulator;
  simulator.Start(options);
  results.Add("download_MBps", "none", 1, Download(Endpoint{0, kSourcePath}, options.bytes));
  for (const char* name : {"serve", "iproxy"}) {
    if (options.subjects.count(name) == 0) continue;
    Subject subject(name, options);
    const double listening = subject.Start();
    if (listening < 0) Die(std::string(name) + ": not every port listens");
    Idle(subject, options, listening, results);
    std::vector<uint16_t> ports;
    for (int device = 0; device < options.devices; ++device) {
      for (int port = 0; port < options.ports; ++port) {
        ports.push_back(subject.LocalPort(device, port));
      }
    }
    if (subject.name() == "serve") ports = ServePortsInOrder(options);
    if (ports.empty()) Die("serve's ports cannot be listed");
    std::vector<uint16_t> echoes;
    for (size_t i = 0; i < ports.size(); ++i) {
      if (static_cast<int>(i % options.ports) != options.ports - 1) echoes.push_back(ports[i]);
    }
    DownloadOnce(subject, ports, options, results);
    ManyOpen(subject, echoes, options, results);
    InARow(subject, echoes, options, results);
    if (subject.name() == "serve") Changes(subject, ports, options, results);
    subject.Stop();
  }
  return 0;
}
