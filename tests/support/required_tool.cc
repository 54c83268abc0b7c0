#include "support/required_tool.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace muxbridge::testing {

bool ToolAvailable(const std::string& tool) {
  if (tool.find('/') != std::string::npos) return access(tool.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view directory = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Built piecewise: GCC 12 at -O2 takes the plain concatenation for an
    // overlapping copy (-Wrestrict) and fails the release build.
    std::string candidate(directory.empty() ? std::string_view(".") : directory);
    candidate += '/';
    candidate += tool;
    if (access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool RunningInCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace muxbridge::testing
