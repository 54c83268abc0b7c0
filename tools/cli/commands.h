// The commands of the program: devices, watch and forward. Each does its
// job with the library's parts and gives the exit status. Run by main on its
// thread, after the descriptors are arranged and the stop signals taken.
#ifndef MUXBRIDGE_TOOLS_CLI_COMMANDS_H_
#define MUXBRIDGE_TOOLS_CLI_COMMANDS_H_

#include <chrono>
#include <cstddef>
#include <optional>

#include "cli/command_line.h"
#include "cli/result_stream.h"
#include "platform/stop_flag.h"
#include "usbmux/usbmuxd_address.h"

namespace muxbridge::cli {

// What a command works with; everything borrowed outlives the command.
struct CommandContext {
  const Options& options;
  UsbmuxdAddress daemon;
  ResultStream& results;
  const StopFlag& stop;    // set by the first stop signal
  size_t clientLimit = 1;  // forward: clients served at once, over all pairs
};

// Runs context.options.command: 0 on success, 1 on failure.
int RunCommand(const CommandContext& context);

int RunForward(const CommandContext& context);

// What ended a wait of WaitFor.
enum class Woken { Stop, Change, OutputGone, Deadline };

// Waits until `stop` is set, `changeFd` turns readable, the reader of the
// pipe `outputFd` (-1: none) has gone, or `deadline` passes (nothing: no
// deadline). A change descriptor of -1 (the process had none to spare)
// wakes the wait in rounds, as Change; nothing: changes are not watched.
Woken WaitFor(const StopFlag& stop, std::optional<int> changeFd, int outputFd,
              std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_COMMANDS_H_
