// Forwarding measured side by side: the same traffic to the same simulated
// device services, straight (no relay: the limit), through our `muxbridge
// forward`, through the same command of an earlier revision (when given),
// through socat and through Debian's iproxy (also with iproxy reaching the
// daemon through `muxbridge share`), in interleaved rounds; then
// what the relays cost while idle and per open connection, and how long
// the library's stops take.
//
// It runs in private namespaces (its own /run and loopback), so the
// machine's daemon socket is never touched. One line per measurement goes
// to the output file (metric, subject, round, value); bench/report.py turns
// them into the report. See bench/run.sh for the one command that builds,
// measures and reports.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.h"
#include "log_folder.h"
#include "process_costs.h"
#include "relays.h"
#include "results.h"
#include "simulated_device.h"
#include "stop_times.h"
#include "testing/private_run.h"

namespace {

using namespace muxbridge::bench;

struct Options {
  std::string simulator;
  Programs programs;
  std::string library;        // this build's .so, for the stop times
  std::string beforeLibrary;  // the earlier revision's .so
  std::string output;
  int rounds = 5;
  uint64_t bytes = 1ull << 30;
  int connections = 1000;
  int roundTrips = 2000;
  int endings = 200;
  int parallelBatches = 20;
  int parallelClients = 8;
  int bulkConnections = 64;
  int idleSeconds = 10;
  int stopRepeats = 20;
  // Only these relays (comma-separated); all when empty.
  std::string subjects;
};

constexpr uint16_t kCostPortBase = 30000;
constexpr int kLiveConnections = 100;
constexpr size_t kLiveBytes = 1 << 20;

// A percentile of samples that must number `expected`; -1 otherwise.
double PercentileOfAll(const std::vector<double>& samples, size_t expected, double fraction) {
  return samples.size() == expected ? Percentile(samples, fraction) : -1;
}

// The traffic measurements of one relay in one round. One that fails (a
// relay that wedged) is recorded as -1, which the report leaves out, and
// the relay is started afresh.
class TrafficRound {
 public:
  TrafficRound(Relay& relay, int round, const Options& options, Results& results)
      : relay_(relay), round_(round), options_(options), results_(results) {}

  void Run() {
    Transfers();
    Latencies();
    Concurrency();
  }

 private:
  Endpoint At(uint16_t devicePort) const { return relay_.ClientEndpoint(devicePort); }

  void Record(const std::string& metric, double value) {
    results_.Add(metric, relay_.name(), round_, value);
    if (value >= 0) return;
    relay_.Stop();
    if (!relay_.StartForAllServices()) Die(relay_.name() + " does not forward");
  }

  void Transfers() {
    const uint64_t bytes = options_.bytes;
    Record("up_MBps", Upload(At(kSinkPort), bytes));
    Record("down_MBps", Download(At(kSourcePort), bytes));
    Record("both_MBps", BothWays(At(kEchoPort), bytes));
  }

  void Latencies() {
    const std::vector<double> trips = RoundTrips(At(kEchoPort), options_.roundTrips);
    const size_t allTrips = static_cast<size_t>(options_.roundTrips);
    results_.Add("rtt_p50_us", relay_.name(), round_, PercentileOfAll(trips, allTrips, 0.5));
    Record("rtt_p99_us", PercentileOfAll(trips, allTrips, 0.99));
    int lost = 0;
    const std::vector<double> setUps = SetUps(At(kEchoPort), options_.connections, lost);
    const size_t answered = static_cast<size_t>(options_.connections - lost);
    results_.Add("setup_lost", relay_.name(), round_, setUps.size() == answered ? lost : -1);
    results_.Add("setup_p50_us", relay_.name(), round_, PercentileOfAll(setUps, answered, 0.5));
    Record("setup_p99_us", PercentileOfAll(setUps, answered, 0.99));
    const std::vector<double> endings = Endings(At(kBlipPort), options_.endings);
    const size_t allEndings = static_cast<size_t>(options_.endings);
    results_.Add("eos_p50_us", relay_.name(), round_, PercentileOfAll(endings, allEndings, 0.5));
    Record("eos_p99_us", PercentileOfAll(endings, allEndings, 0.99));
  }

  // Clients at once: requests a device answers after thinking (a batch in
  // which a client was not answered is counted, not timed), and many large
  // downloads.
  void Concurrency() {
    std::vector<double> batches;
    int lost = 0;
    for (int i = 0; i < options_.parallelBatches; ++i) {
      const double milliseconds = ParallelRequests(At(kThinkPort), options_.parallelClients);
      if (milliseconds >= 0) batches.push_back(milliseconds);
      lost += milliseconds < 0 ? 1 : 0;
    }
    results_.Add("parallel_lost", relay_.name(), round_, lost);
    Record("parallel_ms", Percentile(batches, 0.5));
    Record("many_MBps", ManyDownloads(At(kBulkPort), options_.bulkConnections, kBulkBytes));
  }

  Relay& relay_;
  const int round_;
  const Options& options_;
  Results& results_;
};

// What a relay costs left alone, and per live connection.
class CostRound {
 public:
  CostRound(const std::string& name, int round, const Options& options, Results& results)
      : name_(name), round_(round), options_(options), results_(results) {}

  void Run() {
    Relay watcher(name_, options_.programs);
    if (watcher.StartWatching()) Idle("idle_listener", watcher.pids());
    for (int proxies : {1, 10, kLiveConnections}) {
      const std::string what = "idle_" + std::to_string(proxies) + "_proxies";
      Relay relay(name_, options_.programs);
      // A relay that drops a connection now and then (iproxy) gets a second
      // and a third try.
      bool started = false;
      for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        relay.Stop();
        started = relay.StartForEchoes(kCostPortBase, proxies);
      }
      if (!started) {
        results_.Add(what + "_wakeups", name_, round_, -1);
        continue;
      }
      Idle(what, relay.pids());
      if (proxies == kLiveConnections) PerConnection(relay.pids());
    }
  }

 private:
  void Idle(const std::string& what, const std::vector<pid_t>& pids) {
    // What starting up leaves behind (a first burst of events, connections
    // that just closed) settles first.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const IdleCost cost = MeasureIdle(pids, options_.idleSeconds);
    results_.Add(what + "_wakeups", name_, round_, cost.wakeUpsPerSecond);
    results_.Add(what + "_pct", name_, round_, cost.cpuPercent);
  }

  // One live connection per proxy, each having carried 1 MiB each way and
  // then idle, and the cost of those idle connections.
  void PerConnection(const std::vector<pid_t>& pids) {
    const double resident = ResidentKibibytes(pids);
    const double kernel = KernelSocketKibibytes(pids);
    const int sockets = SocketCount(pids);
    const int pipes = PipeCount(pids);
    std::vector<Endpoint> echoes;
    for (int i = 0; i < kLiveConnections; ++i) {
      echoes.push_back(Endpoint{static_cast<uint16_t>(kCostPortBase + i), ""});
    }
    const std::vector<muxbridge::UniqueFd> live = LiveConnections(echoes, kLiveBytes);
    // What the connections hold once idle, not in the moment after their
    // last bytes.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto each = [&](const std::string& metric, double added) {
      results_.Add(metric, name_, round_, live.empty() ? -1 : added / kLiveConnections);
    };
    each("memory_per_connection_KiB", ResidentKibibytes(pids) - resident);
    each("kernel_per_connection_KiB", KernelSocketKibibytes(pids) - kernel);
    each("sockets_per_connection", SocketCount(pids) - sockets);
    each("pipes_per_connection", PipeCount(pids) - pipes);
    Idle("idle_100_connections", pids);
  }

  const std::string name_;
  const int round_;
  const Options& options_;
  Results& results_;
};

void RecordStopTimes(const std::string& name, const std::string& library, int round,
                     const Options& options, Results& results) {
  const std::map<std::string, double> times =
      MeasureStopTimes("/proc/self/exe", library, options.stopRepeats);
  if (times.empty()) results.Add("stop_proxy_us", name, round, -1);
  for (const auto& [metric, microseconds] : times) results.Add(metric, name, round, microseconds);
}

// The relays to measure (`costs`: those whose costs are measured).
std::vector<std::string> Subjects(const Options& options, bool costs) {
  std::set<std::string> wanted;
  std::stringstream list(options.subjects);
  for (std::string name; std::getline(list, name, ',');) wanted.insert(name);
  std::vector<std::string> names;
  for (const std::string name : {"none", "ours", "before", "socat", "iproxy", "share"}) {
    if (!wanted.empty() && wanted.count(name) == 0) continue;
    if (name == "before" && options.programs.beforeCli.empty()) continue;
    if (costs && (name == "none" || name == "socat" || name == "share")) continue;
    names.push_back(name);
  }
  return names;
}

// Each round in another order, so no relay always runs first.
void RunRounds(const Options& options, Results& results) {
  std::vector<std::string> names = Subjects(options, false);
  const std::vector<std::string> costed = Subjects(options, true);
  const auto measures = [&](const std::string& name) {
    return std::find(costed.begin(), costed.end(), name) != costed.end();
  };
  for (int round = 1; round <= options.rounds; ++round) {
    if (round > 1) std::rotate(names.begin(), names.begin() + 1, names.end());
    for (const std::string& name : names) {
      Relay relay(name, options.programs);
      if (!relay.StartForAllServices()) Die(name + " does not forward");
      TrafficRound(relay, round, options, results).Run();
    }
    if (options.idleSeconds <= 0) continue;  // traffic only
    for (const std::string& name : costed) CostRound(name, round, options, results).Run();
    if (measures("ours")) RecordStopTimes("ours", options.library, round, options, results);
    if (measures("before")) {
      RecordStopTimes("before", options.beforeLibrary, round, options, results);
    }
  }
}

// Flags that take a text, and those that take a number.
std::map<std::string, std::string*> TextFlags(Options& options) {
  return {{"--simulator", &options.simulator},
          {"--cli", &options.programs.cli},
          {"--before-cli", &options.programs.beforeCli},
          {"--before-cli-library", &options.programs.beforeLibrary},
          {"--library", &options.library},
          {"--before-library", &options.beforeLibrary},
          {"--output", &options.output},
          {"--logs", &LogFolder()},
          {"--subjects", &options.subjects}};
}
std::map<std::string, int*> NumberFlags(Options& options) {
  return {{"--rounds", &options.rounds},
          {"--connections", &options.connections},
          {"--idle-seconds", &options.idleSeconds},
          {"--repeats", &options.stopRepeats}};
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  const auto texts = TextFlags(options);
  const auto numbers = NumberFlags(options);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (texts.count(flag) != 0) {
      *texts.at(flag) = value;
    } else if (numbers.count(flag) != 0) {
      *numbers.at(flag) = std::atoi(value.c_str());
    } else if (flag == "--bytes") {
      options.bytes = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag != "--stop-times") {
      Die("unknown option " + flag);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);
  if (argc > 2 && std::string(argv[1]) == "--stop-times") {
    return RunStopTimes(argv[2], options.stopRepeats, options.output);
  }
  if (options.simulator.empty() || options.programs.cli.empty() || options.library.empty() ||
      options.output.empty()) {
    Die("usage: forwarding_bench --simulator PATH --cli PATH --library PATH --output FILE "
        "[--before-cli PATH [--before-cli-library PATH] --before-library PATH] [--rounds N] "
        "[--bytes N] [--connections N] [--idle-seconds N] [--repeats N] [--logs DIR] "
        "[--subjects none,ours,before,socat,iproxy,share]");
  }
  muxbridge::testing::EnterPrivateRun();
  signal(SIGPIPE, SIG_IGN);
  SimulatedDevice device;
  if (!device.Start(options.simulator, options.bytes)) Die("the simulator does not serve");
  Results results(options.output);
  results.Add("transfer_MiB", "all", 0, static_cast<double>(options.bytes >> 20));
  results.Add("idle_seconds", "all", 0, options.idleSeconds);
  results.Add("stop_repeats", "all", 0, options.stopRepeats);
  RunRounds(options, results);
  return 0;
}
