/*
 * Values the library shares with its host applications and its programs.
 */
#ifndef MUXBRIDGE_USBMUXD_H_
#define MUXBRIDGE_USBMUXD_H_

/* Where the usbmuxd daemon listens: the library's proxies and listener always
 * connect here. */
#define MUXBRIDGE_USBMUXD_SOCKET_PATH "/var/run/usbmuxd"

/* The device selector of StartIosProxy that means the first attached device
 * (in ascending serial order). */
#define MUXBRIDGE_ANY_DEVICE "iOS.Any"

#endif /* MUXBRIDGE_USBMUXD_H_ */
