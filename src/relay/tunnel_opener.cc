#include "relay/tunnel_opener.h"

#include <utility>

#include "platform/log.h"

namespace muxbridge {

TunnelOpener::TunnelOpener(EventLoop& loop, DeviceRegistry& devices, size_t workers)
    : loop_(loop),
      devices_(devices),
      most_(workers == 0 ? 1 : workers),
      mostPerDevice_(most_ > 1 ? most_ / 2 : 1) {}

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

std::deque<TunnelOpener::Job>::iterator TunnelOpener::NextJob() {
  // A plain loop: the lock analysis cannot see into a lambda.
  auto job = jobs_.begin();
  for (; job != jobs_.end(); ++job) {
    const auto busy = opening_.find(job->request.selector);
    if (busy == opening_.end() || busy->second < mostPerDevice_) break;
  }
  return job;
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
      while (!stopped_ && NextJob() == jobs_.end()) queued_.Wait();
      --idle_;
      if (stopped_) return;
      const auto next = NextJob();
      job = std::move(*next);
      jobs_.erase(next);
      ++opening_[job.request.selector];
    }
    auto tunnel = std::make_unique<Tunnel>();
    Error error;
    if (!OpenTunnel(devices_, job.request, stop_, *tunnel, error)) tunnel.reset();
    {
      MutexLock hold(lock_);
      // A job held back for this device is taken by this worker next.
      if (--opening_[job.request.selector] == 0) opening_.erase(job.request.selector);
    }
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
