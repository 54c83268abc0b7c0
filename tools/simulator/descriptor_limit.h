// Room in the process's open-file limit for the clients the simulator is
// to serve at once. Called by main before any thread starts.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_DESCRIPTOR_LIMIT_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_DESCRIPTOR_LIMIT_H_

#include <cstddef>
#include <string>

namespace muxbridge::sim {

// A client holds its socket, and a relay's tunnel the server's too.
inline constexpr size_t kDescriptorsPerClient = 2;
// The listening sockets, the control socket and its clients, the standard
// streams, signal and wake-up descriptors, with a margin.
inline constexpr size_t kProgramDescriptors = 64;

// Raises the soft RLIMIT_NOFILE, up to the hard one, until `clients`
// clients fit. True when they do; otherwise false with a one-line warning
// in `warning` telling how many fit.
bool MakeRoomForClients(size_t clients, std::string& warning);

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_DESCRIPTOR_LIMIT_H_
