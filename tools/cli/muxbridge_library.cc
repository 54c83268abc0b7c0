/*
 * Loads the muxbridge shared library at run time with dlopen and resolves four exported functions
 * whose pointers the other methods call. Load tries an explicit path, then the program's folder,
 * then an install folder beside it, then the bare name. Load must succeed before Start, Shutdown,
 * Devices or StartProxy, which use the resolved pointers and the support table as they stand. A
 * failed resolve closes the handle again.
 */
#include "cli/muxbridge_library.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace muxbridge::cli {
namespace {

// The folder this program was started from, "" when it cannot be told.
std::string ProgramFolder() {
  char path[PATH_MAX];
  // readlink writes no terminator, so one byte is kept back and the returned length bounds the
  // copy; a failure or an empty result gives "".
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "";
  std::string program(path, static_cast<size_t>(length));
  // The trailing slash is kept: "/opt/x/bin/muxbridge" gives "/opt/x/bin/". With no slash, npos +
  // 1 wraps to 0 and the result is "".
  return program.substr(0, program.rfind('/') + 1);
}

template <typename Function>
bool Resolve(void* handle, const char* name, Function& function, std::string& error) {
  function = reinterpret_cast<Function>(dlsym(handle, name));
  // Only the first missing name is reported, since later calls find error already set.
  if (function == nullptr && error.empty()) error = std::string("the library lacks ") + name;
  return function != nullptr;
}

}  // namespace

MuxbridgeLibrary::~MuxbridgeLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

bool MuxbridgeLibrary::Load(const std::string& path, std::string& error) {
  if (!path.empty()) return Open(path, error);
  std::string folder = ProgramFolder();
  if (!folder.empty()) {
    for (const std::string& candidate :
         {folder + MUXBRIDGE_LIBRARY_NAME,
          folder + MUXBRIDGE_INSTALLED_LIBRARY_FOLDER + "/" + MUXBRIDGE_LIBRARY_NAME}) {
      // The first candidate file that exists is opened, and its outcome is returned without trying
      // the bare name.
      if (access(candidate.c_str(), F_OK) == 0) return Open(candidate, error);
    }
  }
  if (Open(MUXBRIDGE_LIBRARY_NAME, error)) return true;
  error = std::string("cannot find ") + MUXBRIDGE_LIBRARY_NAME + " next to the program, in " +
          folder + MUXBRIDGE_INSTALLED_LIBRARY_FOLDER +
          " or on the loader's search path; name it with --library PATH";
  return false;
}

bool MuxbridgeLibrary::Open(const std::string& path, std::string& error) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "cannot load " + path;
    return false;
  }
  // The file the loader chose, also when it searched for a bare name.
  link_map* map = nullptr;
  path_ = dlinfo(handle_, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name[0] != '\0'
              ? map->l_name
              : path;
  if (ResolveExports(error)) return true;
  dlclose(handle_);
  handle_ = nullptr;
  return false;
}

bool MuxbridgeLibrary::ResolveExports(std::string& error) {
  error.clear();
  MuxbridgePlatformSupport* (*initialize)() = nullptr;
  // The && chain stops at the first missing export, so support_ is set only when all four resolve.
  bool ok = Resolve(handle_, "InitializePlatformSupportNativeLibrary", initialize, error) &&
            Resolve(handle_, "UsbmuxdGetDeviceCount", getDeviceCount_, error) &&
            Resolve(handle_, "UsbmuxdGetDevice", getDevice_, error) &&
            Resolve(handle_, "StartIosProxy", startProxy_, error);
  if (ok) support_ = initialize();
  return ok;
}

void MuxbridgeLibrary::Start() { support_->table->Start(support_); }

void MuxbridgeLibrary::Shutdown() { support_->table->Shutdown(support_); }

std::vector<Device> MuxbridgeLibrary::Devices() const {
  std::vector<Device> devices;
  int32_t count = getDeviceCount_();
  for (int32_t i = 0; i < count; ++i) {
    UsbmuxdDeviceInfo info;
    // The table may shrink between the two calls; a gone index reports 0.
    if (getDevice_(i, &info) != 1) break;
    // strnlen bounds the serial by the array's size, so a serial that fills it with no terminator
    // is cut at the array's end.
    devices.push_back({std::string(info.serial, strnlen(info.serial, sizeof info.serial)),
                       info.productId});
  }
  return devices;
}

bool MuxbridgeLibrary::StartProxy(uint16_t localPort, uint16_t devicePort,
                                  const std::string& device) {
  return startProxy_(localPort, devicePort, device.c_str());
}

}  // namespace muxbridge::cli
