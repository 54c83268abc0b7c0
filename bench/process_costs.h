// What a running relay costs while it waits and while it holds connections,
// read from /proc and from the kernel's socket table (ss), summed over the
// relay's processes. Every function only reads the processes it is given.
#ifndef MUXBRIDGE_BENCH_PROCESS_COSTS_H_
#define MUXBRIDGE_BENCH_PROCESS_COSTS_H_

#include <sys/types.h>

#include <vector>

namespace muxbridge::bench {

// Wake-ups per second and % of a core over `seconds` of the processes left
// alone: the context switches (each wake-up of a waiting thread is one)
// and CPU time of their threads. A window in which a thread came or went
// is measured again, up to three times, since an ended thread's counts
// are gone from /proc; the last is taken whatever it saw.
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
