#include "cli/resources.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace muxbridge::cli {
namespace {

// A client's connection holds its socket, the daemon's, a pipe for each
// direction that splices, and the wake-up descriptors of its stop and of
// its directions; a margin on top.
constexpr size_t kDescriptorsPerClient = 12;
// Each pair's listening sockets and wake-up descriptors.
constexpr size_t kDescriptorsPerPair = 6;
// The standard descriptors, the results, the stop signals, the listener and
// the table's change signal, with room for the daemon queries.
constexpr size_t kProgramDescriptors = 32;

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

size_t ClientLimit(size_t descriptors, size_t pairs) {
  const size_t fixed = kProgramDescriptors + kDescriptorsPerPair * pairs;
  if (descriptors <= fixed) return 1;
  return std::clamp<size_t>((descriptors - fixed) / kDescriptorsPerClient, 1, kMostClients);
}

}  // namespace muxbridge::cli
