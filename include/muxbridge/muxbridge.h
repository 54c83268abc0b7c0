/*
 * muxbridge: reach iOS devices attached over USB through the usbmuxd daemon.
 *
 * The host loads libmuxbridge.so (for example with dlopen), obtains the
 * interface object with InitializePlatformSupportNativeLibrary, calls its
 * Start operation to begin device discovery, polls the device table, starts
 * and stops port forwarders, calls Shutdown and unloads the library.
 *
 * The functions may be called from any thread. The interface object's Start
 * and Shutdown are called once each, in that order, from one thread; other
 * orders are tolerated (a second call is ignored, a Start after Shutdown
 * starts discovery again). Shutdown returns only once every proxy and the
 * listener have stopped, stops made on other threads meanwhile included:
 * with no other call still running, the library may be unloaded then.
 */
#ifndef MUXBRIDGE_MUXBRIDGE_H_
#define MUXBRIDGE_MUXBRIDGE_H_

#include <stdbool.h>
#include <stdint.h>

#include "muxbridge/usbmuxd.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(MUXBRIDGE_BUILDING_LIBRARY)
#define MUXBRIDGE_EXPORT __attribute__((visibility("default")))
#else
#define MUXBRIDGE_EXPORT
#endif

/* One attached device as UsbmuxdGetDevice hands it out: exactly 45 bytes. */
#pragma pack(push, 1)
typedef struct UsbmuxdDeviceInfo {
  int32_t productId; /* USB product id, native byte order */
  /* Serial number bytes, zero-padded; a serial of 41 bytes or more fills all
   * 41 bytes and has no terminating zero. */
  char serial[41];
} UsbmuxdDeviceInfo;
#pragma pack(pop)

/* The interface object as a C host sees it: its first word points to a table
 * of two operations, each taking the object's address. */
typedef struct MuxbridgePlatformSupport MuxbridgePlatformSupport;
typedef struct MuxbridgePlatformSupportTable {
  void (*Start)(MuxbridgePlatformSupport* self);    /* slot 0: start discovery */
  void (*Shutdown)(MuxbridgePlatformSupport* self); /* slot 1: stop proxies, then discovery */
} MuxbridgePlatformSupportTable;
struct MuxbridgePlatformSupport {
  const MuxbridgePlatformSupportTable* table;
};

/* Returns the single interface object; no side effect, same pointer always. */
MUXBRIDGE_EXPORT MuxbridgePlatformSupport* InitializePlatformSupportNativeLibrary(void);

/* Starts the device listener thread (arguments passed anyway are ignored). */
MUXBRIDGE_EXPORT void StartUsbmuxdListenThread(void);
/* Stops the device listener; returns once its thread has ended. */
MUXBRIDGE_EXPORT void StopUsbmuxdListenThread(void);

/* Number of attached devices at the moment of the call. */
MUXBRIDGE_EXPORT int32_t UsbmuxdGetDeviceCount(void);
/* Fills *info with the device at `index` (ascending serial order) and returns
 * 1; returns 0 and writes nothing for an index out of range or a null info. */
MUXBRIDGE_EXPORT int32_t UsbmuxdGetDevice(int32_t index, UsbmuxdDeviceInfo* info);

/* Forwards 127.0.0.1:localPort to devicePort on the device chosen by
 * `deviceSelector` (a serial number, or MUXBRIDGE_ANY_DEVICE, "iOS.Any", for
 * the first attached device). Ports are taken as their low 16 bits; local
 * port 0 (65536 too) is refused. True once listening. Each proxy serves one
 * client at a time; further clients wait in the listening queue. */
MUXBRIDGE_EXPORT bool StartIosProxy(int32_t localPort, int32_t devicePort,
                                    const char* deviceSelector);
/* Stops the proxy on localPort; returns once its threads and sockets are gone,
 * also when another call is stopping it already. */
MUXBRIDGE_EXPORT void StopIosProxy(int32_t localPort);

#ifdef __cplusplus
}
#endif

#endif /* MUXBRIDGE_MUXBRIDGE_H_ */
