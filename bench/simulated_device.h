// The device every relay reaches: one muxbridge-sim process serving each
// service on a device port (through the simulated daemon) and on a plain
// Unix socket (the no-relay baseline, and socat's far end). Owned by the
// benchmark's main thread; the simulator stops with the object.
#ifndef MUXBRIDGE_BENCH_SIMULATED_DEVICE_H_
#define MUXBRIDGE_BENCH_SIMULATED_DEVICE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "bench_client.h"
#include "testing/child_process.h"

namespace muxbridge::bench {

// Device ports of the services.
inline constexpr uint16_t kEchoPort = 7000;
inline constexpr uint16_t kSinkPort = 7001;    // answers after the transfer size
inline constexpr uint16_t kSourcePort = 7002;  // the transfer size, then the end
inline constexpr uint16_t kBlipPort = 7003;    // one byte, then the end
inline constexpr uint16_t kThinkPort = 7004;   // answers each request 100 ms later
inline constexpr uint16_t kBulkPort = 7005;    // kBulkBytes, then the end
inline constexpr uint16_t kDevicePorts[] = {kEchoPort, kSinkPort,  kSourcePort,
                                            kBlipPort, kThinkPort, kBulkPort};
inline constexpr uint64_t kBulkBytes = 16 << 20;
inline constexpr int kThinkMilliseconds = 100;

class SimulatedDevice {
 public:
  // Starts `simulator` with a source of `transferBytes`; false when it does
  // not serve.
  bool Start(const std::string& simulator, uint64_t transferBytes);

  // The plain Unix socket of the service on `devicePort`.
  static std::string ServicePath(uint16_t devicePort);
  static Endpoint Service(uint16_t devicePort) { return Endpoint{0, ServicePath(devicePort)}; }

 private:
  testing::ChildProcess simulator_;
};

}  // namespace muxbridge::bench

#endif  // MUXBRIDGE_BENCH_SIMULATED_DEVICE_H_
