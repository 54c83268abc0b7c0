#include "platform/named_thread.h"

#include "platform/fatal_error.h"

namespace muxbridge {

bool NamedThread::Start(Callback callback, void* userData, const std::string& name) {
  if (started_) return false;
  callback_ = callback;
  userData_ = userData;
  name_ = name;
  started_ = true;
  joined_ = false;
  FatalIfFailed(pthread_create(&handle_, nullptr, &NamedThread::Entry, this));
  return true;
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
  return self->callback_(self->userData_);
}

}  // namespace muxbridge
