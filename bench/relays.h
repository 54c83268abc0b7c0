// The relays under measurement, each run as a process of its own as people
// run them: "none" (clients go straight to the service's Unix socket),
// "ours" (`muxbridge forward`), "before" (the same command of an earlier
// revision), "socat", "iproxy", and "share" (iproxy reaching the daemon
// through `muxbridge share` over TCP). Owned by the benchmark's main thread; a
// relay's processes stop with its object.
#ifndef MUXBRIDGE_BENCH_RELAYS_H_
#define MUXBRIDGE_BENCH_RELAYS_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench_client.h"
#include "testing/child_process.h"

namespace muxbridge::bench {

// The programs that make "ours" and "before".
struct Programs {
  std::string cli;
  std::string beforeCli;
  // The earlier revision's library, for a command line that must be told
  // which one to load; empty when it links its own.
  std::string beforeLibrary;
};

class Relay {
 public:
  Relay(std::string name, const Programs& programs) : name_(std::move(name)), programs_(programs) {}
  ~Relay() { Stop(); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  const std::string& name() const { return name_; }

  // Relays every service of the simulated device on its local port; false
  // when the relay does not echo.
  bool StartForAllServices();
  // Relays local ports first, first + 1, ... for `count` echo services
  // (one pair each); false when one does not echo. iproxy takes at most
  // kIproxyPairs pairs a process, so it runs as several.
  bool StartForEchoes(uint16_t first, int count);
  // The command line's `watch` (the device listener alone), for ours and
  // before; false for relays that have no such thing.
  bool StartWatching();
  void Stop();

  // Where clients reach the service on `devicePort`.
  Endpoint ClientEndpoint(uint16_t devicePort) const;
  // The processes that relay (none for "none").
  std::vector<pid_t> pids() const;

 private:
  // `muxbridge` (this or the earlier revision's) with `arguments` after it.
  std::vector<std::string> OurCommand(const std::vector<std::string>& arguments) const;
  bool Run(const std::vector<std::string>& argv);

  std::string name_;
  Programs programs_;
  std::vector<std::unique_ptr<testing::ChildProcess>> processes_;
};

// Beyond this many pairs iproxy mixes up the ports it forwards.
inline constexpr int kIproxyPairs = 16;

// The local port that relays the service on `devicePort`.
uint16_t LocalPort(uint16_t devicePort);

}  // namespace muxbridge::bench

#endif  // MUXBRIDGE_BENCH_RELAYS_H_
