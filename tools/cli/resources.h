// The descriptors the program may open, and what that allows forward to
// serve. Called by main before anything else opens a descriptor or starts
// a thread.
#ifndef MUXBRIDGE_TOOLS_CLI_RESOURCES_H_
#define MUXBRIDGE_TOOLS_CLI_RESOURCES_H_

#include <cstddef>

namespace muxbridge::cli {

// The most clients forward serves at once, however many descriptors it may
// have: each takes two threads besides its descriptors.
inline constexpr size_t kMostClients = 1024;

// Raises the soft limit of open descriptors to the hard one, since many
// clients and port pairs need many; returns the soft limit then.
size_t RaiseDescriptorLimit();

// The clients forward may serve at once, over all of its `pairs` that
// listen on `addresses` each, with `descriptors` to open at most: 1 to
// kMostClients.
size_t ClientLimit(size_t descriptors, size_t pairs, size_t addresses);

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_RESOURCES_H_
