#include "cli/resources.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace muxbridge::cli {
namespace {

// What a client's ProxyConnection holds: the client's socket and the
// daemon's, the pipe of the one direction that splices (the client's bulk;
// the device's is copied), and the eventfds of its stop flag and of both
// directions' wake events.
constexpr size_t kDescriptorsPerClient = 2 + 2 + 3;
// Each pair's proxy instance, besides a socket per listening address: the
// eventfds of its stop flag and of its connections' changes.
constexpr size_t kDescriptorsPerPair = 2;
// The standard descriptors and the results' copy; the stop signals'
// signalfd and two eventfds; the output queues' eventfds and the log
// drain's pipe; the listener's socket, stop flag and socket-file watch;
// the table's change signal; and room for a refused client, accepted to be
// closed.
constexpr size_t kProgramDescriptors = 4 + 3 + 3 + 3 + 1 + 2;

}  // namespace

size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(limit.rlim_cur);
}

size_t ClientLimit(size_t descriptors, size_t pairs, size_t addresses) {
  const size_t fixed = kProgramDescriptors + (kDescriptorsPerPair + addresses) * pairs;
  if (descriptors <= fixed) return 1;
  return std::clamp<size_t>((descriptors - fixed) / kDescriptorsPerClient, 1, kMostClients);
}

}  // namespace muxbridge::cli
