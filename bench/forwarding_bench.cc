// Forwarding measured side by side: the same traffic to the same simulated
// device services, straight (no relay: the limit), through our proxy, through
// the proxy as it was before (when a library is given for it), through socat
// and through Debian's iproxy, in interleaved rounds. Each relay runs as a
// process of its own, as people run them; the simulator runs as one too.
//
// It runs in private namespaces (its own /run and loopback), so the
// machine's daemon socket is never touched. One line per measurement goes
// to the output file (metric, subject, round, value); bench/report.py turns
// them into the report. See bench/run.sh for the one command that builds,
// measures and reports.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_io.h"
#include "testing/private_run.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// All `size` bytes, blocking (never raising SIGPIPE).
bool SendAllBytes(int fd, const void* data, size_t size) {
  static const muxbridge::StopFlag never;
  std::string error;
  return muxbridge::SendAll(fd, data, static_cast<int32_t>(size), never, error);
}

// Device ports of the simulated services, and the local ports relaying them.
constexpr uint16_t kEchoPort = 7000;
constexpr uint16_t kSinkPort = 7001;
constexpr uint16_t kSourcePort = 7002;
constexpr uint16_t kBlipPort = 7003;    // one byte, then the end
constexpr uint16_t kLocalBase = 27000;  // + (device port - 7000)
constexpr char kServiceFolder[] = "/run/bench";

struct Options {
  std::string simulator;
  std::string cli;
  std::string library;
  std::string beforeLibrary;
  std::string output;
  int rounds = 5;
  uint64_t bytes = 1ull << 30;
  int connections = 1000;
  int roundTrips = 2000;
  int endings = 200;
  int idleSeconds = 10;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "forwarding_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- processes ----

pid_t Spawn(const std::vector<std::string>& arguments, const std::string& log) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The bench ignores SIGPIPE; the programs it starts get the default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &brokenPipe);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int result = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) Die("cannot start " + arguments[0] + ": " + std::strerror(result));
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// CPU time of the threads of `pid` other than its main thread (those the
// library started; the program's own thread only waits or polls the table
// for its output), in nanoseconds.
double LibraryCpuNanoseconds(pid_t pid) {
  double total = 0;
  std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(folder.c_str());
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == pid) continue;
    std::ifstream schedstat(folder + "/" + entry->d_name + "/schedstat");
    double running = 0;
    schedstat >> running;
    total += running;
  }
  closedir(tasks);
  return total;
}

double ResidentKibibytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
  }
  return 0;
}

// ---- sockets ----

// Where a client connects: a TCP port on 127.0.0.1, or a Unix socket path.
struct Endpoint {
  uint16_t port = 0;
  std::string path;
};

// How long a measurement waits for any progress before it counts as failed
// (a relay that wedges must not stop the whole run).
constexpr int kStallMilliseconds = 10000;

int Connect(const Endpoint& endpoint) {
  int fd = -1;
  int result = -1;
  if (endpoint.path.empty()) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(endpoint.port);
    result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  } else {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", endpoint.path.c_str());
    result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (result != 0) {
    close(fd);
    return -1;
  }
  timeval stall{kStallMilliseconds / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  return fd;
}

// Bytes received until the end of the stream, or -1 on error or when
// nothing arrives for a stall time.
int64_t ReceiveUntilEnd(int fd, std::vector<char>& buffer) {
  int64_t total = 0;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, kStallMilliseconds) <= 0) return -1;
    ssize_t count = recv(fd, buffer.data(), buffer.size(), 0);
    if (count == 0) return total;
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return -1;
    total += count;
  }
}

bool ReceiveExactly(int fd, char* data, size_t size, int stallMilliseconds = kStallMilliseconds) {
  while (size > 0) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, stallMilliseconds) <= 0) return false;
    ssize_t count = recv(fd, data, size, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    data += count;
    size -= static_cast<size_t>(count);
  }
  return true;
}

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }
double Microseconds(Clock::duration elapsed) {
  return std::chrono::duration<double, std::micro>(elapsed).count();
}

// ---- measurements ----

// A relay under test, or none: where its clients connect for each service.
struct Subject {
  std::string name;
  std::function<Endpoint(uint16_t devicePort)> endpoint;
  std::vector<pid_t> processes;
};

class Results {
 public:
  explicit Results(const std::string& path) : out_(path) {
    if (!out_) Die("cannot write " + path);
  }
  void Add(const std::string& metric, const std::string& subject, int round, double value) {
    out_ << metric << '\t' << subject << '\t' << round << '\t' << value << '\n';
    out_.flush();
    std::printf("%-14s %-8s round %d: %.1f\n", metric.c_str(), subject.c_str(), round, value);
    std::fflush(stdout);
  }

 private:
  std::ofstream out_;
};

constexpr char kSimulatorLog[] = "/run/bench-simulator.log";

// How many sink runs the simulator has logged as finished with exactly
// `bytes` bytes.
int SinkRunsOf(uint64_t bytes) {
  std::ifstream log(kSimulatorLog);
  const std::string finished = " finished: " + std::to_string(bytes) + " bytes";
  int runs = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("sink") != std::string::npos && line.find(finished) != std::string::npos) ++runs;
  }
  return runs;
}

// Upload: `bytes` to the sink, then our end of the stream; done when the
// sink has logged every byte as received (whatever the relay still holds
// in its buffers counts as not there yet). MB/s (10^6 bytes).
double Upload(const Endpoint& sink, uint64_t bytes) {
  std::vector<char> chunk(1 << 20, 'u');
  const int runsBefore = SinkRunsOf(bytes);
  int fd = Connect(sink);
  if (fd < 0) return -1;
  auto start = Clock::now();
  bool ok = true;
  for (uint64_t sent = 0; ok && sent < bytes; sent += chunk.size()) {
    ok = SendAllBytes(fd, chunk.data(), std::min<uint64_t>(chunk.size(), bytes - sent));
  }
  shutdown(fd, SHUT_WR);
  auto stalled = Clock::now() + std::chrono::milliseconds(kStallMilliseconds);
  while (ok && SinkRunsOf(bytes) == runsBefore) {
    if (Clock::now() > stalled) ok = false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  double seconds = Seconds(Clock::now() - start);
  close(fd);
  return ok ? static_cast<double>(bytes) / seconds / 1e6 : -1;
}

// Download: everything the source sends until its end. MB/s.
double Download(const Endpoint& source, uint64_t bytes) {
  std::vector<char> buffer(1 << 20);
  int fd = Connect(source);
  if (fd < 0) return -1;
  auto start = Clock::now();
  int64_t received = ReceiveUntilEnd(fd, buffer);
  double seconds = Seconds(Clock::now() - start);
  close(fd);
  return received == static_cast<int64_t>(bytes) ? static_cast<double>(bytes) / seconds / 1e6 : -1;
}

// Both ways at once: `bytes` to the echo service while its echo comes back.
// MB/s of each direction.
double BothWays(const Endpoint& echo, uint64_t bytes) {
  int fd = Connect(echo);
  if (fd < 0) return -1;
  std::atomic<bool> sentAll{false};
  auto start = Clock::now();
  std::thread sender([&] {
    std::vector<char> chunk(1 << 20, 'b');
    bool ok = true;
    for (uint64_t sent = 0; ok && sent < bytes; sent += chunk.size()) {
      ok = SendAllBytes(fd, chunk.data(), std::min<uint64_t>(chunk.size(), bytes - sent));
    }
    sentAll = ok;
  });
  std::vector<char> buffer(1 << 20);
  uint64_t received = 0;
  while (received < bytes) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, kStallMilliseconds) <= 0) break;
    ssize_t count = recv(fd, buffer.data(), buffer.size(), 0);
    if (count <= 0) break;
    received += static_cast<uint64_t>(count);
  }
  double seconds = Seconds(Clock::now() - start);
  shutdown(fd, SHUT_RDWR);
  sender.join();
  close(fd);
  return sentAll && received == bytes ? static_cast<double>(bytes) / seconds / 1e6 : -1;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// One-byte round trips on one echo connection, in microseconds.
std::vector<double> RoundTrips(const Endpoint& echo, int count) {
  std::vector<double> times;
  int fd = Connect(echo);
  if (fd < 0) return times;
  char byte = 'r';
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    if (!SendAllBytes(fd, &byte, 1) || !ReceiveExactly(fd, &byte, 1)) break;
    times.push_back(Microseconds(Clock::now() - start));
  }
  close(fd);
  return times;
}

// Connections one after another, each from its connect until its first
// echoed byte, in microseconds.
// A set-up that has not echoed within this time is counted as lost (some
// relays drop a connection now and then) and the next one is tried.
constexpr int kSetUpLostMilliseconds = 1000;
constexpr int kLostInARowMeansWedged = 20;

// Times of the set-ups that were answered; `lost` counts those that were not.
std::vector<double> SetUps(const Endpoint& echo, int count, int& lost) {
  std::vector<double> times;
  lost = 0;
  for (int i = 0, inARow = 0; i < count && inARow < kLostInARowMeansWedged; ++i) {
    auto start = Clock::now();
    int fd = Connect(echo);
    char byte = 's';
    bool ok = fd >= 0 && SendAllBytes(fd, &byte, 1) &&
              ReceiveExactly(fd, &byte, 1, kSetUpLostMilliseconds);
    if (ok) times.push_back(Microseconds(Clock::now() - start));
    if (fd >= 0) close(fd);
    lost += ok ? 0 : 1;
    inARow = ok ? 0 : inARow + 1;
  }
  return times;
}

// The device answers one byte and closes: microseconds from that byte to
// the end of the stream at the client.
std::vector<double> Endings(const Endpoint& blip, int count) {
  std::vector<double> times;
  std::vector<char> rest(16);
  for (int i = 0; i < count; ++i) {
    int fd = Connect(blip);
    char byte = 0;
    bool ok = fd >= 0 && ReceiveExactly(fd, &byte, 1);
    auto answered = Clock::now();
    ok = ok && ReceiveUntilEnd(fd, rest) == 0;
    if (ok) times.push_back(Microseconds(Clock::now() - answered));
    if (fd >= 0) close(fd);
    if (!ok) break;
  }
  return times;
}

// Waits until `endpoint` echoes; relays start asynchronously.
bool WaitForEcho(const Endpoint& endpoint) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    int fd = Connect(endpoint);
    char byte = 'w';
    bool ok = fd >= 0 && SendAllBytes(fd, &byte, 1) && ReceiveExactly(fd, &byte, 1);
    if (fd >= 0) close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string Pair(uint16_t devicePort) {
  return std::to_string(kLocalBase + devicePort - kEchoPort) + ":" + std::to_string(devicePort);
}

Endpoint Local(uint16_t devicePort) {
  return Endpoint{static_cast<uint16_t>(kLocalBase + devicePort - kEchoPort), ""};
}

std::string ServicePath(uint16_t devicePort) {
  static const std::map<uint16_t, std::string> names = {
      {kEchoPort, "echo"}, {kSinkPort, "sink"}, {kSourcePort, "source"}, {kBlipPort, "blip"}};
  return std::string(kServiceFolder) + "/" + names.at(devicePort);
}

const uint16_t kDevicePorts[] = {kEchoPort, kSinkPort, kSourcePort, kBlipPort};

// Starts the relays of `name` for the four services.
Subject StartSubject(const std::string& name, const Options& options) {
  Subject subject{name, Local, {}};
  const std::string log = "/run/bench-" + name + ".log";
  if (name == "none") {
    subject.endpoint = [](uint16_t port) { return Endpoint{0, ServicePath(port)}; };
    return subject;
  }
  if (name == "ours" || name == "before") {
    std::vector<std::string> argv = {options.cli, "--library",
                                     name == "ours" ? options.library : options.beforeLibrary,
                                     "forward"};
    for (uint16_t port : kDevicePorts) argv.push_back(Pair(port));
    subject.processes.push_back(Spawn(argv, log));
  } else if (name == "socat") {
    for (uint16_t port : kDevicePorts) {
      subject.processes.push_back(Spawn(
          {"socat", "-b131072",
           "TCP-LISTEN:" + std::to_string(Local(port).port) + ",bind=127.0.0.1,reuseaddr,fork",
           "UNIX-CONNECT:" + ServicePath(port)},
          log));
    }
  } else if (name == "iproxy") {
    std::vector<std::string> argv = {"iproxy"};
    for (uint16_t port : kDevicePorts) argv.push_back(Pair(port));
    subject.processes.push_back(Spawn(argv, log));
  }
  if (!WaitForEcho(subject.endpoint(kEchoPort))) Die(name + " does not forward");
  return subject;
}

void StopSubject(Subject& subject) {
  for (pid_t pid : subject.processes) Stop(pid);
  subject.processes.clear();
}

// Runs each measurement; one that fails (a relay that wedged) is recorded
// as -1, which the report leaves out, and the relay is started afresh.
void MeasureRound(Subject& subject, int round, const Options& options, Results& results) {
  const std::string name = subject.name;
  auto record = [&](const std::string& metric, double value) {
    results.Add(metric, name, round, value);
    if (value < 0) {
      StopSubject(subject);
      subject = StartSubject(name, options);
    }
  };
  record("up_MBps", Upload(subject.endpoint(kSinkPort), options.bytes));
  record("down_MBps", Download(subject.endpoint(kSourcePort), options.bytes));
  record("both_MBps", BothWays(subject.endpoint(kEchoPort), options.bytes));
  std::vector<double> trips = RoundTrips(subject.endpoint(kEchoPort), options.roundTrips);
  const bool allTrips = static_cast<int>(trips.size()) == options.roundTrips;
  results.Add("rtt_p50_us", name, round, allTrips ? Percentile(trips, 0.5) : -1);
  record("rtt_p99_us", allTrips ? Percentile(trips, 0.99) : -1);
  int lost = 0;
  std::vector<double> setUps = SetUps(subject.endpoint(kEchoPort), options.connections, lost);
  const bool setUpsDone = static_cast<int>(setUps.size()) + lost == options.connections;
  results.Add("setup_lost", name, round, setUpsDone ? lost : -1);
  results.Add("setup_p50_us", name, round, setUpsDone ? Percentile(setUps, 0.5) : -1);
  record("setup_p99_us", setUpsDone ? Percentile(setUps, 0.99) : -1);
  std::vector<double> endings = Endings(subject.endpoint(kBlipPort), options.endings);
  const bool allEndings = static_cast<int>(endings.size()) == options.endings;
  results.Add("eos_p50_us", name, round, allEndings ? Percentile(endings, 0.5) : -1);
  record("eos_p99_us", allEndings ? Percentile(endings, 0.99) : -1);
}

// CPU share of one core, in percent, that the library's threads in `pid`
// use over the idle window.
double IdleCpuPercent(pid_t pid, int seconds) {
  double before = LibraryCpuNanoseconds(pid);
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double used = LibraryCpuNanoseconds(pid) - before;
  return 100.0 * used / (Seconds(Clock::now() - start) * 1e9);
}

// Idle cost of the listener alone and with 1, 10 and 100 idle proxies, and
// the memory each live connection takes, for a library.
void MeasureCosts(const std::string& name, const std::string& library, int round,
                  const Options& options, Results& results) {
  const std::string log = "/run/bench-" + name + "-costs.log";
  pid_t watcher = Spawn({options.cli, "--library", library, "watch"}, log);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // settle: connect and listen
  results.Add("idle_listener_pct", name, round, IdleCpuPercent(watcher, options.idleSeconds));
  Stop(watcher);
  for (int proxies : {1, 10, 100}) {
    std::vector<std::string> argv = {options.cli, "--library", library, "forward"};
    for (int i = 0; i < proxies; ++i) argv.push_back(std::to_string(30000 + i) + ":7000");
    pid_t forwarder = Spawn(argv, log);
    if (!WaitForEcho(Endpoint{static_cast<uint16_t>(30000 + proxies - 1), ""})) {
      Die(name + " does not forward " + std::to_string(proxies) + " ports");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    results.Add("idle_" + std::to_string(proxies) + "_proxies_pct", name, round,
                IdleCpuPercent(forwarder, options.idleSeconds));
    if (proxies == 100) {
      // One live connection per proxy, each having carried 1 MiB each way.
      double before = ResidentKibibytes(forwarder);
      std::vector<int> clients;
      std::vector<char> chunk(1 << 20, 'm');
      std::vector<char> back(1 << 20);
      for (int i = 0; i < proxies; ++i) {
        int fd = Connect(Endpoint{static_cast<uint16_t>(30000 + i), ""});
        if (fd < 0) Die("a memory client could not connect");
        std::thread sender([&] { SendAllBytes(fd, chunk.data(), chunk.size()); });
        bool ok = ReceiveExactly(fd, back.data(), back.size());
        sender.join();
        if (!ok) Die("a memory client lost its echo");
        clients.push_back(fd);
      }
      double after = ResidentKibibytes(forwarder);
      results.Add("memory_per_connection_KiB", name, round, (after - before) / proxies);
      for (int fd : clients) close(fd);
    }
    Stop(forwarder);
  }
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--simulator")
      options.simulator = value;
    else if (flag == "--cli")
      options.cli = value;
    else if (flag == "--library")
      options.library = value;
    else if (flag == "--before-library")
      options.beforeLibrary = value;
    else if (flag == "--output")
      options.output = value;
    else if (flag == "--rounds")
      options.rounds = std::atoi(value.c_str());
    else if (flag == "--bytes")
      options.bytes = std::strtoull(value.c_str(), nullptr, 10);
    else if (flag == "--connections")
      options.connections = std::atoi(value.c_str());
    else if (flag == "--idle-seconds")
      options.idleSeconds = std::atoi(value.c_str());
    else
      Die("unknown option " + flag);
  }
  if (options.simulator.empty() || options.cli.empty() || options.library.empty() ||
      options.output.empty()) {
    Die("usage: forwarding_bench --simulator PATH --cli PATH --library PATH --output FILE "
        "[--before-library PATH] [--rounds N] [--bytes N] [--connections N] [--idle-seconds N]");
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);
  muxbridge::testing::EnterPrivateRun();
  signal(SIGPIPE, SIG_IGN);
  mkdir(kServiceFolder, 0755);

  std::vector<std::string> simulatorArgs = {options.simulator, "--device", "BENCH-DEVICE-1"};
  const std::map<uint16_t, std::string> services = {
      {kEchoPort, "echo"},
      {kSinkPort, "sink"},
      {kSourcePort, "source:" + std::to_string(options.bytes)},
      {kBlipPort, "source:1"}};
  for (const auto& [port, service] : services) {
    simulatorArgs.push_back("--service");
    simulatorArgs.push_back(std::to_string(port) + "=" + service);
    simulatorArgs.push_back("--unix-service");
    simulatorArgs.push_back(ServicePath(port) + "=" + service);
  }
  pid_t simulator = Spawn(simulatorArgs, kSimulatorLog);
  if (!WaitForEcho(Endpoint{0, ServicePath(kEchoPort)})) Die("the simulator does not serve");

  Results results(options.output);
  results.Add("transfer_MiB", "all", 0, static_cast<double>(options.bytes >> 20));
  std::vector<std::string> names = {"none", "ours"};
  if (!options.beforeLibrary.empty()) names.push_back("before");
  names.push_back("socat");
  names.push_back("iproxy");
  for (int round = 1; round <= options.rounds; ++round) {
    // Each round in another order, so no relay always runs first.
    if (round > 1) std::rotate(names.begin(), names.begin() + 1, names.end());
    for (const std::string& name : names) {
      Subject subject = StartSubject(name, options);
      MeasureRound(subject, round, options, results);
      StopSubject(subject);
    }
    MeasureCosts("ours", options.library, round, options, results);
    if (!options.beforeLibrary.empty()) {
      MeasureCosts("before", options.beforeLibrary, round, options, results);
    }
  }
  Stop(simulator);
  return 0;
}
