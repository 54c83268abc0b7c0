// libmuxbridge as a host application uses it: loaded with dlopen, its
// exports resolved by name, the interface object driven through its table.
// Owned by main and used from the main thread; the library runs threads of
// its own between Start() and Shutdown(). The destructor unloads the
// library, so Shutdown() must have been called by then if Start() was.
#ifndef MUXBRIDGE_TOOLS_CLI_MUXBRIDGE_LIBRARY_H_
#define MUXBRIDGE_TOOLS_CLI_MUXBRIDGE_LIBRARY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "muxbridge/muxbridge.h"

namespace muxbridge::cli {

// One entry of the device table, copied out of the library.
struct Device {
  std::string serial;
  int32_t productId = 0;

  bool operator==(const Device&) const = default;
};

class MuxbridgeLibrary {
 public:
  MuxbridgeLibrary() = default;
  ~MuxbridgeLibrary();
  MuxbridgeLibrary(const MuxbridgeLibrary&) = delete;
  MuxbridgeLibrary& operator=(const MuxbridgeLibrary&) = delete;

  // Loads the library from `path`, or, when `path` is empty, from the first
  // place that has it: next to this program, the installed library folder
  // relative to this program, then the dynamic loader's search path. False
  // with `error` set when it cannot be loaded or lacks an export.
  bool Load(const std::string& path, std::string& error);
  // The file that was loaded.
  const std::string& path() const { return path_; }

  void Start();
  void Shutdown();
  // The device table, in the library's order (ascending serial).
  std::vector<Device> Devices() const;
  bool StartProxy(uint16_t localPort, uint16_t devicePort, const std::string& device);

 private:
  bool Open(const std::string& path, std::string& error);
  bool ResolveExports(std::string& error);

  void* handle_ = nullptr;
  std::string path_;
  MuxbridgePlatformSupport* support_ = nullptr;
  int32_t (*getDeviceCount_)() = nullptr;
  int32_t (*getDevice_)(int32_t, UsbmuxdDeviceInfo*) = nullptr;
  bool (*startProxy_)(int32_t, int32_t, const char*) = nullptr;
};

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_MUXBRIDGE_LIBRARY_H_
