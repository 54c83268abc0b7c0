// What a running relay costs while it waits and while it holds connections,
// read from /proc and from the kernel's socket table (ss), summed over the
// relay's processes. Every function only reads the processes it is given.
#ifndef MUXBRIDGE_BENCH_PROCESS_COSTS_H_
#define MUXBRIDGE_BENCH_PROCESS_COSTS_H_

#include <sys/types.h>

#include <vector>

namespace muxbridge::bench {

// What a process has had of the processor so far, over all its threads.
struct ThreadCounters {
  // Context switches, voluntary and not: each wake-up of a waiting thread
  // is one.
  double switches = 0;
  double cpuNanoseconds = 0;
};
ThreadCounters ReadThreadCounters(const std::vector<pid_t>& pids);

// Wake-ups per second and % of a core over `seconds` of `pid` left alone.
struct IdleCost {
  double wakeUpsPerSecond = 0;
  double cpuPercent = 0;
};
IdleCost MeasureIdle(const std::vector<pid_t>& pids, int seconds);

// Resident memory.
double ResidentKibibytes(const std::vector<pid_t>& pids);
// What the kernel holds in the processes' sockets (receive and send
// queues, forward allocations, options), from `ss -tmpx`.
double KernelSocketKibibytes(const std::vector<pid_t>& pids);
// Open sockets, and pipes (each counted once, however many of its ends
// are open).
int SocketCount(const std::vector<pid_t>& pids);
int PipeCount(const std::vector<pid_t>& pids);

}  // namespace muxbridge::bench

#endif  // MUXBRIDGE_BENCH_PROCESS_COSTS_H_
