/*
 * Works out how many open files a number of simultaneous clients needs, lifts the soft limit
 * toward that, and, when the hard limit stops short, reports how many clients fit.
 */
#include "simulator/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace muxbridge::sim {

bool MakeRoomForClients(size_t clients, std::string& warning) {
  const rlim_t needed = static_cast<rlim_t>(kProgramDescriptors + kDescriptorsPerClient * clients);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    warning = std::string("cannot read the open-file limit: ") + std::strerror(errno);
    return false;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    rlimit raised = limit;
    // With no hard ceiling the soft limit rises exactly to `needed`, otherwise no higher than the
    // hard limit; a refused raise leaves `limit` as it was read.
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return true;
  // For 100 clients `needed` is 264; capped at a hard limit of 200, (200 - 64) / 2 = 68 fit.
  const size_t fit = limit.rlim_cur > kProgramDescriptors
                         ? (limit.rlim_cur - kProgramDescriptors) / kDescriptorsPerClient
                         : 0;
  warning =
      "warning: " + std::to_string(clients) + " clients at once need " + std::to_string(needed) +
      " open files, the limit is " + std::to_string(limit.rlim_cur) + " (hard limit " +
      (limit.rlim_max == RLIM_INFINITY ? std::string("none") : std::to_string(limit.rlim_max)) +
      "): about " + std::to_string(fit) + " fit, and more wait unaccepted until one leaves";
  return false;
}

}  // namespace muxbridge::sim
