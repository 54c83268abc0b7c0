/* A host built against the installed package, found with pkg-config or with
 * find_package: the installed header, the installed library linked by name. */
#include <muxbridge/muxbridge.h>
#include <stdio.h>

int main(void) {
  MuxbridgePlatformSupport* support = InitializePlatformSupportNativeLibrary();
  UsbmuxdDeviceInfo info;
  if (support == NULL || support != InitializePlatformSupportNativeLibrary() ||
      UsbmuxdGetDeviceCount() != 0 || UsbmuxdGetDevice(0, &info) != 0) {
    fprintf(stderr, "the installed library does not answer as it should\n");
    return 1;
  }
  return 0;
}
