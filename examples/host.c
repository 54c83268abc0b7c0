/*
 * The smallest host application of libmuxbridge, to copy from. It loads the
 * library at run time, as a host does, starts device discovery, waits for a
 * device, forwards a local port to a port of that device, sends one byte
 * through the forward and checks that the device sends it back (an echo
 * service), then shuts the library down and unloads it.
 *
 *   cc host.c $(pkg-config --cflags muxbridge) -o host
 *   ./host LOCAL_PORT DEVICE_PORT [LIBRARY]
 *
 * LIBRARY is the file to load, "libmuxbridge.so" (the installed name, found
 * on the loader's search path) unless given. Only the header is needed at
 * build time: nothing links the library. Exit status 0 when the byte came
 * back. The library writes its log lines to standard output.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <muxbridge/muxbridge.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* The library's functions, found by name. */
struct Library {
  MuxbridgePlatformSupport* (*initialize)(void);
  int32_t (*deviceCount)(void);
  int32_t (*getDevice)(int32_t index, UsbmuxdDeviceInfo* info);
  bool (*startProxy)(int32_t localPort, int32_t devicePort, const char* deviceSelector);
};

static int Resolve(void* handle, struct Library* library) {
  *(void**)&library->initialize = dlsym(handle, "InitializePlatformSupportNativeLibrary");
  *(void**)&library->deviceCount = dlsym(handle, "UsbmuxdGetDeviceCount");
  *(void**)&library->getDevice = dlsym(handle, "UsbmuxdGetDevice");
  *(void**)&library->startProxy = dlsym(handle, "StartIosProxy");
  return library->initialize && library->deviceCount && library->getDevice && library->startProxy;
}

/* Polls the device table for up to 10 s; 1 with the first device in *info. */
static int WaitForDevice(const struct Library* library, UsbmuxdDeviceInfo* info) {
  const struct timespec pause = {0, 20 * 1000 * 1000};
  for (int round = 0; round < 500; ++round) {
    if (library->deviceCount() > 0 && library->getDevice(0, info) == 1) return 1;
    nanosleep(&pause, NULL);
  }
  return 0;
}

/* Connects to 127.0.0.1:port, sends `byte` and reads one byte back within
 * 5 s: 1 when it is the same. */
static int EchoByte(int port, unsigned char byte) {
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unsigned char reply = 0;
  struct pollfd readable = {fd, POLLIN, 0};
  const int ok = fd >= 0 && connect(fd, (struct sockaddr*)&address, sizeof address) == 0 &&
                 send(fd, &byte, 1, MSG_NOSIGNAL) == 1 && poll(&readable, 1, 5000) == 1 &&
                 recv(fd, &reply, 1, 0) == 1 && reply == byte;
  if (fd >= 0) close(fd);
  return ok;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s LOCAL_PORT DEVICE_PORT [LIBRARY]\n", argv[0]);
    return 2;
  }
  const int localPort = atoi(argv[1]);
  const int devicePort = atoi(argv[2]);
  void* handle = dlopen(argc == 4 ? argv[3] : "libmuxbridge.so", RTLD_NOW | RTLD_LOCAL);
  struct Library library;
  if (handle == NULL || !Resolve(handle, &library)) {
    fprintf(stderr, "host: cannot use the library: %s\n",
            handle ? "an export is missing" : dlerror());
    return 1;
  }
  MuxbridgePlatformSupport* support = library.initialize();
  support->table->Start(support);

  UsbmuxdDeviceInfo device;
  int ok = WaitForDevice(&library, &device);
  if (!ok) fprintf(stderr, "host: no device attached within 10 s\n");
  if (ok) {
    printf("host: device %.41s (product id %d)\n", device.serial, (int)device.productId);
    ok = library.startProxy(localPort, devicePort, MUXBRIDGE_ANY_DEVICE);
    if (!ok) fprintf(stderr, "host: cannot forward port %d\n", localPort);
  }
  if (ok) {
    srand((unsigned)time(NULL) ^ (unsigned)getpid());
    const unsigned char byte = (unsigned char)(rand() & 0xFF);
    ok = EchoByte(localPort, byte);
    printf("host: byte 0x%02x through 127.0.0.1:%d to port %d: %s\n", byte, localPort, devicePort,
           ok ? "came back" : "did not come back");
  }
  fflush(stdout);
  /* Stops the proxy and discovery; no thread of the library runs after it. */
  support->table->Shutdown(support);
  dlclose(handle);
  return ok ? 0 : 1;
}
