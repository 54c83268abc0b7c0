// One client of a share, from its accept to its close. On a thread of its
// own it reads the client's requests within bounds, judges each
// (SharePolicy) and carries out what is let through on a daemon connection
// of its own, each request made afresh (usbmuxd_requests.h); the replies
// go back with the client's tags. After a "Listen" it passes on the events
// of shared devices only. After a "Connect" the daemon joins, it forwards
// bytes both ways: that thread the client's, a second one the device's.
//
// It owns the client and daemon sockets. Made, started and joined by the
// share's accept thread; Stop may come from any thread. The Setting's
// borrowed parts outlive Join.
#ifndef MUXBRIDGE_TOOLS_CLI_SHARE_SHARE_SESSION_H_
#define MUXBRIDGE_TOOLS_CLI_SHARE_SHARE_SESSION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "cli/share/share_policy.h"
#include "platform/named_thread.h"
#include "platform/stop_flag.h"
#include "platform/unique_fd.h"
#include "platform/wake_event.h"
#include "plist/plist_dict.h"
#include "proxy/forwarder.h"
#include "usbmux/usbmuxd_address.h"

namespace muxbridge::cli {

class ShareSession {
 public:
  struct Setting {
    const SharePolicy& policy;
    const UsbmuxdAddress& daemon;
    // Once a client has sent the first byte of a request, the rest must
    // come within this.
    std::chrono::milliseconds requestTime;
    // A client's first request must begin within this from its accept.
    std::chrono::milliseconds firstRequestTime;
    // Called with a line (no prefix, no line end) for each refusal; on the
    // session's thread.
    const std::function<void(const std::string&)>& note;
    // Signalled once the session has finished.
    WakeEvent& finished;
  };

  // `peer` names the client in lines; `key` is what its share counts it
  // under (its address, or its user).
  ShareSession(const Setting& setting, UniqueFd client, std::string peer, std::string key);
  // Stops and joins it.
  ~ShareSession();
  ShareSession(const ShareSession&) = delete;
  ShareSession& operator=(const ShareSession&) = delete;

  // False (the client closed) when its thread cannot start.
  bool Start();
  // Ends the session at once. Any thread, any number of times.
  void Stop();
  bool finished() const { return finished_.load(); }
  void Join() { thread_.Join(); }
  const std::string& key() const { return key_; }

 private:
  static void* Run(void* session);
  static void* ToClientThread(void* session);
  void Serve();
  // Waits until the client sends (true), or the session is to end: `stop`,
  // `deadline`, or the daemon connection, while the client is between
  // requests, ending as at a daemon's restart.
  bool AwaitRequest(std::chrono::steady_clock::time_point deadline);
  // False when the session is to end after it.
  bool CarryOut(const Verdict& verdict, uint32_t tag);
  bool Reply(const std::vector<unsigned char>& packet);
  bool ReplyDict(uint32_t tag, const PlistDict& reply);
  // The daemon connection, made at the first request that needs it.
  bool Daemon();
  bool ListDevices(uint32_t tag);
  bool Connect(const Verdict& verdict, uint32_t tag);
  // A pair-record or BUID request, passed on once the daemon lists the
  // record's device where it must.
  bool PassOn(const Verdict& verdict, uint32_t tag);
  // Passes on the daemon's answer; once it listens, its events of shared
  // devices until either side ends. False when the session is to end.
  bool Listen(uint32_t tag);
  // Whether the daemon's event is of a shared device (and so for the
  // client); keeps the numbers shown.
  bool Shows(const PlistDict& event);
  void Forward();
  void DirectionEnded(Forwarder& ended, Forwarder& other);
  void Note(const std::string& line);

  const Setting setting_;
  const std::string peer_;
  const std::string key_;
  UniqueFd client_;
  UniqueFd daemon_;
  uint32_t daemonTag_ = 0;
  StopFlag stop_;
  // The numbers of shared devices a listening client has been shown.
  std::set<int32_t> shown_;
  Forwarder toDevice_{SourceEnd::PassOn};
  Forwarder toClient_{SourceEnd::PassOn, BulkMove::Copy};
  std::atomic<int> directionsEnded_{0};
  NamedThread thread_;
  NamedThread toClientThread_;
  std::atomic<bool> finished_{false};
};

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_SHARE_SHARE_SESSION_H_
