#ifndef MUXBRIDGE_TESTS_SUPPORT_REQUIRED_TOOL_H_
#define MUXBRIDGE_TESTS_SUPPORT_REQUIRED_TOOL_H_

#include <gtest/gtest.h>

#include <string>

namespace muxbridge::testing {

// True when `tool` (a name looked up in PATH, or a path) can be run.
bool ToolAvailable(const std::string& tool);

// True when running under continuous integration (CI=true), where every
// tool the install script provides must be present.
bool RunningInCi();

}  // namespace muxbridge::testing

// Skips the current test when `tool` is missing, except in CI, where a
// missing tool is a missing install step and fails the test instead.
#define MUXBRIDGE_REQUIRE_TOOL(tool)                                                \
  do {                                                                              \
    if (!::muxbridge::testing::ToolAvailable(tool)) {                               \
      if (::muxbridge::testing::RunningInCi()) {                                    \
        FAIL() << (tool) << " is missing: scripts/install-deps.sh must provide it"; \
      }                                                                             \
      GTEST_SKIP() << (tool) << " is not installed";                                \
    }                                                                               \
  } while (0)

#endif  // MUXBRIDGE_TESTS_SUPPORT_REQUIRED_TOOL_H_
