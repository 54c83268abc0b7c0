// Entry point of every test binary: each test process gets its own /run
// before anything else happens, so the library's fixed daemon path points
// into a private tmpfs, and watches the library's threads.
#include <gtest/gtest.h>

#include <cstring>

#include "testing/platform_watch.h"
#include "testing/private_run.h"

int main(int argc, char** argv) {
  bool listingOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listingOnly = true;
  }
  if (!listingOnly) muxbridge::testing::EnterPrivateRun();
  // Installed before any thread of the library runs, so that it sees every
  // thread start and every wait.
  muxbridge::testing::PlatformWatch::Get();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
