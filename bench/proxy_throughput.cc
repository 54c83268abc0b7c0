// Throughput of the port proxy: 1 GiB from a TCP client through a proxy to
// the simulated device's sink service, against the same 1 GiB sent straight
// to the sink over a daemon connection of our own. Prints both rates and
// their ratio. Runs in a private /run, so it never meets a real daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "proxy/proxy_registry.h"
#include "simulator/pseudo_random_stream.h"
#include "simulator/usbmuxd_simulator.h"
#include "support/private_run.h"
#include "support/test_client.h"
#include "usbmux/usbmux_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// 1 GiB; TimeTransfer also requires the sink to record exactly this many bytes.
constexpr uint64_t kTotalBytes = 1ull << 30;
constexpr uint16_t kSinkPort = 7001;

bool SendEverything(int fd, const std::vector<unsigned char>& chunk) {
  for (uint64_t sent = 0; sent < kTotalBytes;) {
    // Each send is clamped to what is left; a partial send advances `sent` by what the kernel
    // took.
    size_t size = static_cast<size_t>(std::min<uint64_t>(chunk.size(), kTotalBytes - sent));
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE ending the bench.
    ssize_t result = send(fd, chunk.data(), size, MSG_NOSIGNAL);
    // Only EINTR is retried; any other error, or a zero return, fails the transfer.
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return false;
    sent += static_cast<uint64_t>(result);
  }
  return true;
}

// Seconds from the first byte sent on `fd` until the sink has recorded the
// connection numbered `index`; negative on failure. Closes `fd`.
double TimeTransfer(muxbridge::sim::UsbmuxdSimulator& simulator, int fd, size_t index,
                    const std::vector<unsigned char>& chunk) {
  // The clock starts before the first byte and stops once the sink reports, so the sink's
  // receiving is included.
  Clock::time_point start = Clock::now();
  bool sent = SendEverything(fd, chunk);
  // Closing ends the stream, which lets the sink complete its record before the wait below.
  close(fd);
  muxbridge::sim::ServiceRecord record;
  // Fails on a send error, on no record within five minutes, or on a byte count other than
  // kTotalBytes.
  if (!sent || !simulator.WaitForServiceRecord(kSinkPort, index, record, std::chrono::minutes(5)) ||
      record.byteCount != kTotalBytes) {
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int ConnectThroughProxy(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// `stop` is never set; the calls below only need a flag to watch.
int ConnectDirectly(int32_t deviceId) {
  std::atomic<bool> stop{false};
  std::string error;
  int fd = muxbridge::ConnectToUsbmuxd(stop);
  if (fd < 0) return -1;
  // The request and the awaited result share tag 1; `error` is filled by whichever call fails.
  if (!muxbridge::SendRequest(fd, muxbridge::MakeConnectRequest(deviceId, kSinkPort), 1, stop,
                              error) ||
      !muxbridge::ReadResult(fd, 1, stop, error)) {
    std::fprintf(stderr, "direct connect failed: %s\n", error.c_str());
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main() {
  // The private /run is entered before the simulator starts, so its socket is created there.
  muxbridge::testing::EnterPrivateRun();
  muxbridge::sim::UsbmuxdSimulator simulator;
  if (!simulator.Start()) {
    std::fprintf(stderr, "simulator did not start\n");
    return 1;
  }
  simulator.policy().AddService(kSinkPort, muxbridge::sim::ServiceConfig::Sink());
  int32_t deviceId = simulator.AttachDevice("bench-device");
  muxbridge::Mutex devicesLock;
  muxbridge::DeviceRegistry devices(devicesLock);
  muxbridge::Mutex proxiesLock;
  muxbridge::ProxyRegistry proxies(devices, proxiesLock);
  // The proxy's registry gets the id the simulator handed out, so the proxy's connect requests
  // name the same device.
  devices.Attach("bench-device", deviceId, muxbridge::sim::kDefaultProductId);
  // One 1 MiB chunk (1u << 20 bytes), sent over and over until 1 GiB has gone out.
  std::vector<unsigned char> chunk = muxbridge::sim::PseudoRandomBytes(1, 1u << 20);

  uint16_t port = muxbridge::testing::FreeLoopbackPort();
  if (!proxies.Start(port, kSinkPort, "iOS.Any")) return 1;
  int proxied = ConnectThroughProxy(port);
  // This is the sink's connection index 0 and the direct one below is index 1, so the two
  // transfers must run in this order.
  double proxySeconds = proxied < 0 ? -1 : TimeTransfer(simulator, proxied, 0, chunk);
  // The proxy is stopped before the direct run, so it is idle and out of the way while that run is
  // timed.
  proxies.Stop(port);

  int direct = ConnectDirectly(deviceId);
  double directSeconds = direct < 0 ? -1 : TimeTransfer(simulator, direct, 1, chunk);
  simulator.Stop();
  // A failed transfer returns -1, so `<= 0` catches both kinds of failure.
  if (proxySeconds <= 0 || directSeconds <= 0) {
    std::fprintf(stderr, "a transfer failed\n");
    return 1;
  }
  // 2^30 / 2^20 = 1024 MiB.
  const double mebibytes = static_cast<double>(kTotalBytes) / (1 << 20);
  double proxyRate = mebibytes / proxySeconds;
  double directRate = mebibytes / directSeconds;
  std::printf("through proxy: %.1f MiB/s\n", proxyRate);
  std::printf("direct:        %.1f MiB/s\n", directRate);
  // Below 1 means the proxy is slower than going direct.
  std::printf("proxy/direct:  %.3f\n", proxyRate / directRate);
  return 0;
}
