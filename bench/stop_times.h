// How long the library's stops take from the call to its return, measured
// as a host sees it: the .so loaded with dlopen, its exports called. Runs in
// a process of its own (the benchmark started again with --stop-times), so
// two revisions of the library never share one.
#ifndef MUXBRIDGE_BENCH_STOP_TIMES_H_
#define MUXBRIDGE_BENCH_STOP_TIMES_H_

#include <map>
#include <string>

namespace muxbridge::bench {

// In the process of its own: loads `library`, times each stop `repeats`
// times, and writes the median microseconds of each as "metric\tvalue"
// lines to `output`. The process's exit status.
int RunStopTimes(const std::string& library, int repeats, const std::string& output);

// Starts this program (`self`) for RunStopTimes; metric to microseconds,
// empty when it failed.
std::map<std::string, double> MeasureStopTimes(const std::string& self, const std::string& library,
                                               int repeats);

}  // namespace muxbridge::bench

#endif  // MUXBRIDGE_BENCH_STOP_TIMES_H_
