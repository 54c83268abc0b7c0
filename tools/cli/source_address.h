// The addresses forward listens on for a --source value: a numeric IPv4 or
// IPv6 address, "localhost" (both loopback addresses), or a name looked up
// in the system's resolver (/etc/hosts, DNS). Callable from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_SOURCE_ADDRESS_H_
#define MUXBRIDGE_TOOLS_CLI_SOURCE_ADDRESS_H_

#include <string>
#include <vector>

#include "proxy/proxy_options.h"

namespace muxbridge::cli {

// The numeric addresses `source` stands for, brackets around an IPv6 one
// taken off; ::1 of localhost is optional (IPv6 may be off). Empty, with
// `why` set, when it names none.
std::vector<ListenAddress> ResolveSource(const std::string& source, std::string& why);

// True for 127.0.0.0/8 and ::1 (also as ::ffff:127.x.y.z).
bool IsLoopbackAddress(const std::string& numericAddress);

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_SOURCE_ADDRESS_H_
