// The commands of the program: devices, watch and forward. Each does its
// job with the library's parts and gives the exit status. Run by main on its
// thread, after the descriptors are arranged and the stop signals taken.
#ifndef MUXBRIDGE_TOOLS_CLI_COMMANDS_H_
#define MUXBRIDGE_TOOLS_CLI_COMMANDS_H_

#include <cstddef>

#include "cli/command_line.h"
#include "cli/program_output.h"
#include "platform/stop_flag.h"
#include "usbmux/usbmuxd_address.h"

namespace muxbridge::cli {

// What a command works with; everything borrowed outlives the command.
struct CommandContext {
  const Options& options;
  UsbmuxdAddress daemon;
  ProgramOutput& output;
  const StopFlag& stop;    // set by the first stop signal
  size_t clientLimit = 1;  // forward: clients served at once, over all pairs
};

// Runs context.options.command: 0 on success, 1 on failure.
int RunCommand(const CommandContext& context);

int RunForward(const CommandContext& context);

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_COMMANDS_H_
