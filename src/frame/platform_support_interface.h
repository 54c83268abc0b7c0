#ifndef MUXBRIDGE_FRAME_PLATFORM_SUPPORT_INTERFACE_H_
#define MUXBRIDGE_FRAME_PLATFORM_SUPPORT_INTERFACE_H_

#include "muxbridge/muxbridge.h"

namespace muxbridge {

// The object the host drives the library through. Its layout is part of the
// interface with the host: the first word points to a table of exactly two
// operations, slot 0 Start and slot 1 Shutdown (hence no virtual destructor).
// One constant-initialised instance exists; it is never allocated or freed.
// The host calls Start once, then Shutdown once, from one thread.
class PlatformSupportInterface {
 public:
  // Starts device discovery (the listener thread); returns at once.
  virtual void Start();
  // Stops every proxy still running, then the listener; returns when no
  // thread of the library runs any more.
  virtual void Shutdown();
};

// The single interface object, as the host sees it. Any thread, any time.
MuxbridgePlatformSupport* PlatformSupportForHost();

}  // namespace muxbridge

#endif  // MUXBRIDGE_FRAME_PLATFORM_SUPPORT_INTERFACE_H_
