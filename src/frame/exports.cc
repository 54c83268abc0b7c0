// The library's seven exports (listed in muxbridge.map, the version script
// beside this file), each handing the call to the object that owns the work.
#include "frame/device_info.h"
#include "frame/platform_support_interface.h"
#include "frame/process_objects.h"
#include "muxbridge/muxbridge.h"

using muxbridge::processObjects;

extern "C" {

MuxbridgePlatformSupport* InitializePlatformSupportNativeLibrary(void) {
  return muxbridge::PlatformSupportForHost();
}

void StartUsbmuxdListenThread(void) { processObjects.listener.Start(); }

void StopUsbmuxdListenThread(void) { processObjects.listener.Stop(); }

int32_t UsbmuxdGetDeviceCount(void) { return processObjects.deviceRegistry.Count(); }

int32_t UsbmuxdGetDevice(int32_t index, UsbmuxdDeviceInfo* info) {
  return muxbridge::CopyDeviceInfo(processObjects.deviceRegistry, index, info);
}

bool StartIosProxy(int32_t localPort, int32_t devicePort, const char* deviceSelector) {
  // With the defaults beneath: one client at a time on 127.0.0.1 through
  // the fixed daemon path.
  return processObjects.proxyRegistry.Start(localPort, devicePort, deviceSelector);
}

void StopIosProxy(int32_t localPort) { processObjects.proxyRegistry.Stop(localPort); }

}  // extern "C"
