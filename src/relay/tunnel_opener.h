#ifndef MUXBRIDGE_RELAY_TUNNEL_OPENER_H_
#define MUXBRIDGE_RELAY_TUNNEL_OPENER_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/cond_var.h"
#include "platform/error.h"
#include "platform/event_loop.h"
#include "platform/mutex.h"
#include "platform/named_thread.h"
#include "platform/stop_flag.h"
#include "platform/thread_annotations.h"
#include "usbmux/device_registry.h"
#include "usbmux/usbmuxd_client.h"

namespace muxbridge {

// Opens tunnels for an event loop: OpenTunnel blocks on the daemon, so it
// runs on a small pool of worker threads ("Relay Opener N", started as jobs
// need them, at most `workers`), and each result is posted back to the
// loop. Submit may be called from any thread; the results run on the loop
// thread, in no particular order. One device takes at most half of the
// workers at a time, so a device that is slow to answer (each open may
// wait up to its answer time) cannot hold up the others'. Stop wakes every open under way (their
// results come back failed) and joins the workers; jobs not started by
// then are dropped. `loop` and `devices` must outlive it.
class TunnelOpener {
 public:
  // Told on the loop thread. `tunnel` is null when the open failed, with
  // the reason in `error` (empty when Stop ended it).
  using Done = std::function<void(std::unique_ptr<Tunnel> tunnel, const Error& error)>;

  TunnelOpener(EventLoop& loop, DeviceRegistry& devices, size_t workers);
  // Stop().
  ~TunnelOpener();
  TunnelOpener(const TunnelOpener&) = delete;
  TunnelOpener& operator=(const TunnelOpener&) = delete;

  // Queues an open; false (nothing queued) once stopped, or when no worker
  // runs and none can start.
  bool Submit(TunnelRequest request, Done done) EXCLUDES(lock_);
  // Idempotent.
  void Stop() EXCLUDES(lock_);

  // Workers started so far.
  size_t workerCount() EXCLUDES(lock_);

 private:
  struct Job {
    TunnelRequest request;
    Done done;
  };
  static void* ThreadMain(void* self);
  void Work() EXCLUDES(lock_);
  // The first queued job whose device has room, or end().
  std::deque<Job>::iterator NextJob() REQUIRES(lock_);

  EventLoop& loop_;
  DeviceRegistry& devices_;
  const size_t most_;
  const size_t mostPerDevice_;
  StopFlag stop_;
  Mutex lock_;
  CondVar queued_{lock_};
  std::deque<Job> jobs_ GUARDED_BY(lock_);
  size_t idle_ GUARDED_BY(lock_) = 0;
  // Opens under way, by device selector.
  std::map<std::string, size_t> opening_ GUARDED_BY(lock_);
  bool stopped_ GUARDED_BY(lock_) = false;
  // Started under lock_, joined by Stop once stopped_ keeps others out.
  std::vector<std::unique_ptr<NamedThread>> workers_ GUARDED_BY(lock_);
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_RELAY_TUNNEL_OPENER_H_
