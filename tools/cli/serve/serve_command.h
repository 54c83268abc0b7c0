// The serve and ctl commands: serve forwards every device's ports from one
// process until SIGINT or SIGTERM (SIGHUP reads its config file again);
// ctl asks a running serve over its control socket. Run by the program's
// dispatch on the main thread; serve runs its event loop there.
#ifndef MUXBRIDGE_TOOLS_CLI_SERVE_SERVE_COMMAND_H_
#define MUXBRIDGE_TOOLS_CLI_SERVE_SERVE_COMMAND_H_

#include "cli/commands.h"

namespace muxbridge::cli::serve {

// 0 after a stop, 1 when serve cannot start, 2 for a usage error.
int RunServe(const CommandContext& context);
// 0 on success (ctl health: healthy), 1 otherwise, 2 for a usage error.
int RunCtl(const CommandContext& context);

}  // namespace muxbridge::cli::serve

#endif  // MUXBRIDGE_TOOLS_CLI_SERVE_SERVE_COMMAND_H_
