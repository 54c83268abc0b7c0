// The client side of the benchmark: connections to a relay (or straight to
// a service) and the traffic each measurement sends through them. Every
// wait gives up after kStallMilliseconds without progress, so a relay that
// wedges costs one measurement, not the whole run. Functions are independent
// and may run on any thread; a failed measurement returns -1 (or fewer
// samples than asked for).
#ifndef MUXBRIDGE_BENCH_BENCH_CLIENT_H_
#define MUXBRIDGE_BENCH_BENCH_CLIENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace muxbridge::bench {

// Where a client connects: a TCP port on 127.0.0.1, or a Unix socket path.
struct Endpoint {
  uint16_t port = 0;
  std::string path;
};

inline constexpr int kStallMilliseconds = 10000;

// A blocking, close-on-exec connection (TCP_NODELAY on TCP); none when
// refused.
UniqueFd Connect(const Endpoint& endpoint);
// All `size` bytes, never raising SIGPIPE; false on an error or a stall.
bool SendAllBytes(int fd, const void* data, size_t size);
// Exactly `size` bytes; false at the end, an error or a stall.
bool ReceiveExactly(int fd, char* data, size_t size, int stallMilliseconds = kStallMilliseconds);
// Bytes received until the end of the stream; -1 on an error or a stall.
int64_t ReceiveUntilEnd(int fd, std::vector<char>& buffer);

// Until `endpoint` echoes a byte (relays start asynchronously), for at most
// 10 s.
bool WaitForEcho(const Endpoint& endpoint);

// MB/s (10^6 bytes) of `bytes` to a sink that answers once it has all of
// them (what a relay still buffers counts as not there yet).
double Upload(const Endpoint& sink, uint64_t bytes);
// MB/s of everything a source of `bytes` sends until its end.
double Download(const Endpoint& source, uint64_t bytes);
// MB/s each way of `bytes` to an echo service while the echo comes back.
double BothWays(const Endpoint& echo, uint64_t bytes);
// Aggregate MB/s of `connections` downloads at once from a source of
// `bytesEach`, each checked to end after exactly that many bytes.
double ManyDownloads(const Endpoint& source, int connections, uint64_t bytesEach);
// Milliseconds until `clients` connected at once have each had their
// request answered by a service that thinks before it answers; each closes
// once it has its answer.
double ParallelRequests(const Endpoint& service, int clients);

// Microseconds of `count` one-byte round trips on one echo connection.
std::vector<double> RoundTrips(const Endpoint& echo, int count);
// Microseconds from a connect to its first echoed byte, one connection
// after another; `lost` counts those not answered within 1 s.
std::vector<double> SetUps(const Endpoint& echo, int count, int& lost);
// Microseconds from a device's one-byte answer to the end of the stream at
// the client, the device closing right after answering.
std::vector<double> Endings(const Endpoint& blip, int count);

// Connections that have each carried `bytes` each way through an echo
// service and stay open; empty when one of them failed.
std::vector<UniqueFd> LiveConnections(const std::vector<Endpoint>& echoes, size_t bytes);

// The value at `fraction` (0 to 1) of the sorted samples; -1 for none.
double Percentile(std::vector<double> values, double fraction);

}  // namespace muxbridge::bench

#endif  // MUXBRIDGE_BENCH_BENCH_CLIENT_H_
