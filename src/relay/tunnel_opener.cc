#include "relay/tunnel_opener.h"

#include <utility>

#include "platform/log.h"

namespace muxbridge {

TunnelOpener::TunnelOpener(EventLoop& loop, DeviceRegistry& devices, size_t workers)
    : loop_(loop), devices_(devices), most_(workers == 0 ? 1 : workers) {}

TunnelOpener::~TunnelOpener() { Stop(); }

bool TunnelOpener::Submit(TunnelRequest request, Done done) {
  MutexLock hold(lock_);
  if (stopped_) return false;
  // A worker is started only when none waits: an idle relay holds none.
  if (idle_ <= jobs_.size() && workers_.size() < most_) {
    auto worker = std::make_unique<NamedThread>();
    const std::string name = "Relay Opener " + IntToString(static_cast<int32_t>(workers_.size()));
    if (worker->Start(&TunnelOpener::ThreadMain, this, name) == 0) {
      workers_.push_back(std::move(worker));
    } else if (workers_.empty()) {
      return false;
    }
  }
  jobs_.push_back(Job{std::move(request), std::move(done)});
  queued_.Signal();
  return true;
}

void TunnelOpener::Stop() {
  std::vector<std::unique_ptr<NamedThread>> workers;
  {
    MutexLock hold(lock_);
    stopped_ = true;
    jobs_.clear();
    workers.swap(workers_);
    queued_.SignalAll();
  }
  stop_.Set();
  for (const auto& worker : workers) worker->Join();
}

size_t TunnelOpener::workerCount() {
  MutexLock hold(lock_);
  return workers_.size();
}

void* TunnelOpener::ThreadMain(void* self) {
  static_cast<TunnelOpener*>(self)->Work();
  return nullptr;
}

void TunnelOpener::Work() {
  for (;;) {
    Job job;
    {
      MutexLock hold(lock_);
      ++idle_;
      while (jobs_.empty() && !stopped_) queued_.Wait();
      --idle_;
      if (stopped_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    auto tunnel = std::make_unique<Tunnel>();
    Error error;
    if (!OpenTunnel(devices_, job.request, stop_, *tunnel, error)) tunnel.reset();
    // The loop's task must be copyable: the tunnel travels in a shared one.
    std::shared_ptr<Tunnel> result(std::move(tunnel));
    loop_.Post([done = std::move(job.done), result, error]() mutable {
      std::unique_ptr<Tunnel> owned;
      if (result) owned = std::make_unique<Tunnel>(std::move(*result));
      done(std::move(owned), error);
    });
  }
}

}  // namespace muxbridge
