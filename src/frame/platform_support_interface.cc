#include "frame/platform_support_interface.h"

#include "frame/process_objects.h"
#include "muxbridge/muxbridge.h"

namespace muxbridge {
namespace {

constinit PlatformSupportInterface platformSupport;

}  // namespace

void PlatformSupportInterface::Start() { processObjects.listener.Start(); }

void PlatformSupportInterface::Shutdown() {
  processObjects.proxyRegistry.StopAll();
  processObjects.listener.Stop();
}

MuxbridgePlatformSupport* PlatformSupportForHost() {
  return reinterpret_cast<MuxbridgePlatformSupport*>(&platformSupport);
}

}  // namespace muxbridge

// The host sees the object through the C layout declared in the public header.
static_assert(sizeof(muxbridge::PlatformSupportInterface) == sizeof(MuxbridgePlatformSupport));
