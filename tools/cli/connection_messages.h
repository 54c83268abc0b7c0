// What forward says about its clients on standard error. With verbose, a
// line for every connection once it is done: the client, the device and the
// bytes each way, or why it failed. Without, a line when the clients of a
// port start failing (a refused device port, no such device, ...), and again
// only when the reason changes or after one was served; and a line for
// each client refused beyond the process's limit. Report is called on the
// proxies' connection threads; the object must outlive the proxies.
#ifndef MUXBRIDGE_TOOLS_CLI_CONNECTION_MESSAGES_H_
#define MUXBRIDGE_TOOLS_CLI_CONNECTION_MESSAGES_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "proxy/proxy_options.h"

namespace muxbridge::cli {

// How long forward lets the daemon take to accept a client's tunnel and
// answer its "Connect".
inline constexpr std::chrono::seconds kConnectAnswerTime{10};

class ConnectionMessages {
 public:
  explicit ConnectionMessages(bool verbose) : verbose_(verbose) {}
  ConnectionMessages(const ConnectionMessages&) = delete;
  ConnectionMessages& operator=(const ConnectionMessages&) = delete;

  // One client of the proxy forwarding to `devicePort` is done with.
  void Report(const ConnectionReport& report, uint16_t devicePort) EXCLUDES(lock_);

 private:
  const bool verbose_;
  Mutex lock_;
  // By local port: the failure last told, until a client is served.
  std::map<uint16_t, std::string> told_ GUARDED_BY(lock_);
};

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_CONNECTION_MESSAGES_H_
