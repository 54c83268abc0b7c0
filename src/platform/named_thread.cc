#include "platform/named_thread.h"

#include <cerrno>

#include "platform/fatal_error.h"
#include "platform/platform_hooks.h"

namespace muxbridge {
int NamedThread::Start(Callback callback, void* userData, const std::string& name,
                       size_t stackSize) {
  if (started_) return EBUSY;
  const PlatformHooks* hooks = InstalledPlatformHooks();
  if (hooks != nullptr && hooks->beforeThreadStart != nullptr) {
    if (int refused = hooks->beforeThreadStart(hooks->context, name); refused != 0) return refused;
  }
  callback_ = callback;
  userData_ = userData;
  name_ = name;
  // The stack size is set explicitly: a thread would otherwise take it from
  // the process's stack limit, which the host may have set too small for
  // the XML parser's recursion.
  pthread_attr_t attributes;
  FatalIfFailed(pthread_attr_init(&attributes));
  FatalIfFailed(pthread_attr_setstacksize(&attributes, stackSize));
  int result = pthread_create(&handle_, &attributes, &NamedThread::Entry, this);
  FatalIfFailed(pthread_attr_destroy(&attributes));
  if (result != 0) return result;
  started_ = true;
  joined_ = false;
  return 0;
}

void NamedThread::Join() {
  if (!started_ || joined_) return;
  FatalIfFailed(pthread_join(handle_, nullptr));
  joined_ = true;
}

bool NamedThread::Rearm() {
  if (started_ && !joined_) return false;
  started_ = false;
  joined_ = false;
  return true;
}

void* NamedThread::Entry(void* record) {
  auto* self = static_cast<NamedThread*>(record);
  // Linux accepts 15 bytes; longer names are refused and the thread keeps the
  // name it inherited. The outcome does not matter to anyone.
  pthread_setname_np(pthread_self(), self->name_.c_str());
  SetCurrentThreadName(&self->name_);
  const PlatformHooks* hooks = InstalledPlatformHooks();
  if (hooks != nullptr && hooks->threadBegins != nullptr) hooks->threadBegins(hooks->context);
  void* result = self->callback_(self->userData_);
  if (hooks != nullptr && hooks->threadEnds != nullptr) hooks->threadEnds(hooks->context);
  return result;
}

}  // namespace muxbridge
