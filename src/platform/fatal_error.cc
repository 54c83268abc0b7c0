/*
 * Aborts after printing errno's text.
 */
#include "platform/fatal_error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace muxbridge {

void FatalError() {
  std::perror("Fatal error");
  std::abort();
}

void FatalIfFailed(int result) {
  if (result == 0) return;
  // perror reads errno, so the pthread code goes there first.
  errno = result;
  FatalError();
}

}  // namespace muxbridge
