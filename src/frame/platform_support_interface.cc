#include "frame/platform_support_interface.h"

#include "muxbridge/muxbridge.h"
#include "proxy/proxy_registry.h"

namespace muxbridge {
namespace {

constinit PlatformSupportInterface platformSupport;

}  // namespace

void PlatformSupportInterface::Start() { StartUsbmuxdListenThread(); }

void PlatformSupportInterface::Shutdown() {
  StopAllIosProxies();
  StopUsbmuxdListenThread();
}

}  // namespace muxbridge

// The host sees the object through the C layout declared in the public header.
static_assert(sizeof(muxbridge::PlatformSupportInterface) == sizeof(MuxbridgePlatformSupport));

extern "C" MuxbridgePlatformSupport* InitializePlatformSupportNativeLibrary(void) {
  return reinterpret_cast<MuxbridgePlatformSupport*>(&muxbridge::platformSupport);
}
