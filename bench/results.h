// Where a benchmark's measurements go: one line each (metric, subject,
// round, value, tab-separated) to its output file, which the report
// scripts read, echoed to standard output as the run goes. Owned by the
// benchmark's main thread.
#ifndef MUXBRIDGE_BENCH_RESULTS_H_
#define MUXBRIDGE_BENCH_RESULTS_H_

#include <fstream>
#include <string>

namespace muxbridge::bench {

// Says "PROGRAM: what" on standard error and ends the run with status 1.
[[noreturn]] void Die(const std::string& what);

class Results {
 public:
  // Dies when `path` cannot be written.
  explicit Results(const std::string& path);
  void Add(const std::string& metric, const std::string& subject, int round, double value);

 private:
  std::ofstream out_;
};

}  // namespace muxbridge::bench

#endif  // MUXBRIDGE_BENCH_RESULTS_H_
