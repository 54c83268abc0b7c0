/*
 * Keeps the process-wide test hooks in an atomic pointer and the calling thread's name in a
 * thread-local pointer. WaitScope loads the hooks once at construction, so the begin and end of
 * one wait go to the same hooks even if others are installed in between.
 */
#include "platform/platform_hooks.h"

#include <atomic>

namespace muxbridge {
namespace {

std::atomic<const PlatformHooks*> installedHooks{nullptr};

thread_local const std::string* currentThreadName = nullptr;

}  // namespace

const std::string& CurrentThreadName() {
  static const std::string unnamed;
  return currentThreadName != nullptr ? *currentThreadName : unnamed;
}

void SetCurrentThreadName(const std::string* name) { currentThreadName = name; }

void InstallPlatformHooks(const PlatformHooks* hooks) { installedHooks.store(hooks); }

const PlatformHooks* InstalledPlatformHooks() { return installedHooks.load(); }

WaitScope::WaitScope(WaitKind kind) : kind_(kind), hooks_(installedHooks.load()) {
  if (hooks_ != nullptr && hooks_->waitBegins != nullptr)
    hooks_->waitBegins(hooks_->context, kind_);
}

WaitScope::~WaitScope() {
  if (hooks_ != nullptr && hooks_->waitEnds != nullptr) hooks_->waitEnds(hooks_->context, kind_);
}

}  // namespace muxbridge
