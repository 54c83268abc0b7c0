/* A stand-in for libmuxbridge that the muxbridge program loads with
 * --library: once the host has read the first entry of its device table, a
 * device with a lower serial is attached, as a daemon's event may do between
 * two calls. It forwards nothing. */
#include <string.h>

#include "muxbridge/muxbridge.h"

static const char* const kSerials[] = {"SERIAL-A", "SERIAL-B", "SERIAL-C"};
static int32_t first = 1; /* the first of kSerials in the table */

static void DoNothing(MuxbridgePlatformSupport* self) { (void)self; }
static const MuxbridgePlatformSupportTable kTable = {DoNothing, DoNothing};
static MuxbridgePlatformSupport support = {&kTable};

MuxbridgePlatformSupport* InitializePlatformSupportNativeLibrary(void) { return &support; }

int32_t UsbmuxdGetDeviceCount(void) { return 3 - first; }

int32_t UsbmuxdGetDevice(int32_t index, UsbmuxdDeviceInfo* info) {
  if (index < 0 || index >= UsbmuxdGetDeviceCount() || info == NULL) return 0;
  memset(info, 0, sizeof *info);
  info->productId = 4776;
  strcpy(info->serial, kSerials[first + index]);
  first = 0;
  return 1;
}

bool StartIosProxy(int32_t localPort, int32_t devicePort, const char* deviceSelector) {
  (void)localPort;
  (void)devicePort;
  (void)deviceSelector;
  return false;
}
