// The --help and --version texts of the muxbridge program, which help2man
// also turns into its man page. Pure functions; callable from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_HELP_TEXT_H_
#define MUXBRIDGE_TOOLS_CLI_HELP_TEXT_H_

#include <string>

#include "cli/command_line.h"

namespace muxbridge::cli {

// The --help text of the program (Command::None) or of one command.
std::string HelpText(Command command);

// "muxbridge 0.1.0".
std::string VersionText();

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_HELP_TEXT_H_
