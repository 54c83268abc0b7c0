#include "platform/fatal_error.h"

#include <cstdio>
#include <cstdlib>

namespace muxbridge {

void FatalError() {
  std::perror("Fatal error");
  std::abort();
}

}  // namespace muxbridge
