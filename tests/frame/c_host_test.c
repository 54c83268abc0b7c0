/* A host written in plain C: loads the shipped library with dlopen, resolves
 * the seven exports by name and drives the interface object through its
 * table, as a host application does. Runs with a private /run (see the
 * CMake registration), so the daemon is absent and discovery backs off. */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "muxbridge/muxbridge.h"

static int failures = 0;

#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      failures++;                                                                   \
    }                                                                               \
  } while (0)

static long FileSize(int fd) { return (long)lseek(fd, 0, SEEK_END); }

static char* ReadAll(int fd) {
  long size = FileSize(fd);
  char* text = calloc((size_t)size + 1, 1);
  if (text != NULL && size > 0 && pread(fd, text, (size_t)size, 0) != size) text[0] = '\0';
  return text;
}

static int LogContains(int fd, const char* text) {
  char* log = ReadAll(fd);
  int found = log != NULL && strstr(log, text) != NULL;
  free(log);
  return found;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s path/to/libmuxbridge.so\n", argv[0]);
    return 2;
  }
  /* Standard output goes to a file so the log can be checked. */
  char path[] = "/tmp/muxbridge-c-host-XXXXXX";
  int logFd = mkstemp(path);
  if (logFd < 0) return 2;
  unlink(path);
  fflush(stdout);
  int savedStdout = dup(STDOUT_FILENO);
  dup2(logFd, STDOUT_FILENO);

  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  MuxbridgePlatformSupport* (*initialize)(void) = (MuxbridgePlatformSupport * (*)(void))
      dlsym(library, "InitializePlatformSupportNativeLibrary");
  int32_t (*getDeviceCount)(void) = (int32_t(*)(void))dlsym(library, "UsbmuxdGetDeviceCount");
  int32_t (*getDevice)(int32_t, UsbmuxdDeviceInfo*) =
      (int32_t(*)(int32_t, UsbmuxdDeviceInfo*))dlsym(library, "UsbmuxdGetDevice");
  bool (*startProxy)(int32_t, int32_t, const char*) =
      (bool (*)(int32_t, int32_t, const char*))dlsym(library, "StartIosProxy");
  void (*stopProxy)(int32_t) = (void (*)(int32_t))dlsym(library, "StopIosProxy");
  CHECK(initialize != NULL && getDeviceCount != NULL && getDevice != NULL);
  CHECK(startProxy != NULL && stopProxy != NULL);
  CHECK(dlsym(library, "StartUsbmuxdListenThread") != NULL);
  CHECK(dlsym(library, "StopUsbmuxdListenThread") != NULL);
  if (failures > 0) return 1;

  MuxbridgePlatformSupport* support = initialize();
  CHECK(support != NULL);
  CHECK(initialize() == support);
  fflush(stdout);
  CHECK(FileSize(logFd) == 0); /* initialising logs nothing */

  CHECK(getDeviceCount() == 0);
  UsbmuxdDeviceInfo info;
  memset(&info, 0x5A, sizeof info);
  CHECK(getDevice(0, &info) == 0);
  CHECK(info.productId == 0x5A5A5A5A);
  CHECK(!startProxy(1, 2, ""));

  support->table->Start(support);
  /* Start returns at once; let the listener announce itself before stopping
   * it, so the order of the lines is fixed. */
  for (int round = 0; round < 1000 && !LogContains(logFd, "Listen thread started"); ++round) {
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  support->table->Shutdown(support);
  CHECK(dlclose(library) == 0);

  fflush(stdout);
  dup2(savedStdout, STDOUT_FILENO);
  char* log = ReadAll(logFd);
  const char* expected =
      "[proxy] Start proxy:  1->2\n"
      "[usbmuxd] Start listen thread\n"
      "[usbmuxd] Listen thread started\n"
      "[usbmuxd] Stop listen thread\n"
      "[usbmuxd] Listen thread exiting\n";
  if (log == NULL || strcmp(log, expected) != 0) {
    fprintf(stderr, "log was:\n%s\nexpected:\n%s", log ? log : "(none)", expected);
    failures++;
  }
  free(log);
  printf("%s\n", failures == 0 ? "c host: all checks passed" : "c host: checks failed");
  return failures == 0 ? 0 : 1;
}
