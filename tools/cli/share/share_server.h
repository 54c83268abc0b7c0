// A share of the daemon: listening sockets (Unix paths, TCP addresses)
// whose clients each get a ShareSession, and the rules of who may connect:
// a TCP client outside the allowed networks (loopback when none are named;
// loopback is then no longer one of them), one beyond the clients allowed
// at once, or beyond those allowed from its address, is closed before it
// can send anything, with a line.
//
// Start and Stop are called by the owning thread; one accept thread
// ("Share Accept") starts, stops and joins the sessions. Lines go to the
// settings' note, on the accept thread and the sessions' threads.
#ifndef MUXBRIDGE_TOOLS_CLI_SHARE_SHARE_SERVER_H_
#define MUXBRIDGE_TOOLS_CLI_SHARE_SHARE_SERVER_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/share/client_networks.h"
#include "cli/share/share_policy.h"
#include "cli/share/share_session.h"
#include "platform/named_thread.h"
#include "platform/stop_flag.h"
#include "platform/unique_fd.h"
#include "platform/unix_socket_file.h"
#include "platform/wake_event.h"
#include "usbmux/usbmuxd_address.h"

namespace muxbridge::cli {

// A client that has sent nothing this long after its accept is closed.
inline constexpr std::chrono::seconds kFirstRequestTime{30};

struct ShareSettings {
  ShareRules rules;
  UsbmuxdAddress daemon;
  // Where clients connect: Unix paths, and TCP at numeric addresses.
  std::vector<UsbmuxdAddress> listen;
  mode_t socketMode = 0660;  // of a Unix socket file
  ClientNetworks networks;   // TCP clients allowed: none named, loopback only
  size_t maxClients = 256;
  // One host's, or one user's on a Unix socket, at most three quarters of
  // maxClients so that one host cannot take every place. Through an SSH
  // tunnel every client comes from loopback: this is then the cap of them
  // all.
  size_t maxPerAddress = 256;
  std::chrono::milliseconds requestTime{5000};
  std::chrono::milliseconds firstRequestTime = kFirstRequestTime;
  std::function<void(const std::string&)> note;
};

class ShareServer {
 public:
  explicit ShareServer(ShareSettings settings);
  // Stop().
  ~ShareServer();
  ShareServer(const ShareServer&) = delete;
  ShareServer& operator=(const ShareServer&) = delete;

  // Opens every listening socket, then starts accepting. False with the
  // reason in `error`, and nothing left open, when one cannot be opened.
  bool Start(std::string& error);
  // Stops accepting, ends every session and joins it, and closes the
  // listening sockets (removing the socket files). Idempotent.
  void Stop();
  // Each listening address as users write it, TCP ports as bound.
  const std::vector<std::string>& addresses() const { return addresses_; }
  // Whether it stopped accepting on its own (said in a line), and a
  // descriptor that turns readable then (-1 when none could be had).
  bool failed() const { return failed_.load(); }
  int failedFd() const { return failedEvent_.fd(); }

 private:
  struct Listening {
    UnixSocketFile file;
    UniqueFd tcp;
    int fd = -1;
    bool isTcp = false;
  };
  bool Open(const UsbmuxdAddress& address, std::string& error);
  static void* Run(void* server);
  void AcceptLoop();
  // Takes every client waiting; false when the process has no descriptor
  // (or memory) to take one with.
  bool Accept(const Listening& listening);
  // Starts a session for the client, or closes it with a line.
  void Admit(UniqueFd client, const sockaddr_storage& peer, bool tcp);
  void Reap();

  const ShareSettings settings_;
  const size_t perAddress_;
  const SharePolicy policy_;
  std::vector<std::unique_ptr<Listening>> listening_;
  std::vector<std::string> addresses_;
  StopFlag stop_;
  WakeEvent sessionFinished_;
  std::atomic<bool> failed_{false};
  WakeEvent failedEvent_;
  // Owned by the accept thread while it runs.
  std::vector<std::unique_ptr<ShareSession>> sessions_;
  NamedThread thread_;
};

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_SHARE_SHARE_SERVER_H_
