// The one wait of the program's own threads: on its stop flag, a change
// descriptor, an output stream and a deadline, asleep until one of them
// wakes it. Callable from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_WAIT_FOR_H_
#define MUXBRIDGE_TOOLS_CLI_WAIT_FOR_H_

#include <chrono>
#include <optional>

#include "platform/stop_flag.h"

namespace muxbridge::cli {

// What ended a wait of WaitFor.
enum class Woken { Stop, Change, OutputGone, Deadline };

// Waits until `stop` is set, `changeFd` turns readable, the reader of the
// pipe `outputFd` (-1: none) has gone, or `deadline` passes (nothing: no
// deadline). A change descriptor of -1 (the process had none to spare)
// wakes the wait in rounds, as Change; nothing: changes are not watched.
Woken WaitFor(const StopFlag& stop, std::optional<int> changeFd, int outputFd,
              std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_WAIT_FOR_H_
