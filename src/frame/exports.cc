// The library's seven exports (listed in muxbridge.map, the version script
// beside this file), each handing the call to the object that owns the work.
#include "frame/device_info.h"
#include "frame/platform_support_interface.h"
#include "frame/process_objects.h"
#include "muxbridge/muxbridge.h"
#include "proxy/proxy_options.h"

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
  // The exports' own settings: the defaults, one client at a time on
  // 127.0.0.1 through the fixed daemon path. Made for each call, not kept
  // in a static: a host thread may still start a proxy while the process
  // exits and its statics go.
  const muxbridge::ProxyOptions exportOptions;
  return processObjects.proxyRegistry.Start(localPort, devicePort, deviceSelector, exportOptions);
}

void StopIosProxy(int32_t localPort) { processObjects.proxyRegistry.Stop(localPort); }

}  // extern "C"
