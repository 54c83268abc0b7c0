// The --help text of `muxbridge share`, which help2man also turns into its
// part of the man page. A pure function; callable from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_SHARE_SHARE_HELP_H_
#define MUXBRIDGE_TOOLS_CLI_SHARE_SHARE_HELP_H_

namespace muxbridge::cli {

const char* ShareHelpText();

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_SHARE_SHARE_HELP_H_
