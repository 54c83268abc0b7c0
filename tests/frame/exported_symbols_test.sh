#!/bin/sh
# The shipped library exports exactly the seven host functions, and none of
# our classes carries run-time type information.
set -u
library="$1"
expected="InitializePlatformSupportNativeLibrary
StartIosProxy
StartUsbmuxdListenThread
StopIosProxy
StopUsbmuxdListenThread
UsbmuxdGetDevice
UsbmuxdGetDeviceCount"
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ:"; echo "$actual"
  exit 1
fi
typeinfo=$(nm -C "$library" | grep -E 'typeinfo (name )?for muxbridge::')
if [ -n "$typeinfo" ]; then
  echo "classes with typeinfo:"; echo "$typeinfo"
  exit 1
fi
echo "exports: 7 as expected; no typeinfo"
