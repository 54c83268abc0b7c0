// muxbridge: the command-line host of libmuxbridge. It loads the library the
// way a host application does and offers its jobs as commands (devices,
// watch, forward); `muxbridge --help` lists them.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/muxbridge_library.h"
#include "cli/result_stream.h"
#include "cli/stop_signals.h"

namespace cli = muxbridge::cli;

namespace {

// Writes `text` to standard output: 0 when it got there, 1 otherwise.
int Print(const std::string& text) {
  bool ok = std::fputs(text.c_str(), stdout) >= 0;
  return std::fflush(stdout) == 0 && ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  cli::ParsedCommandLine parsed = cli::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  const cli::Options& options = parsed.options;
  if (!parsed.error.empty()) {
    cli::WriteMessage(parsed.error);
    return 2;
  }
  if (options.help) return Print(cli::HelpText(options.command));
  if (options.version) return Print(cli::VersionText() + "\n");

  // A reader that goes away shows as a failed write, not as a signal.
  signal(SIGPIPE, SIG_IGN);
  cli::StopSignals signals;  // before the library starts any thread
  cli::ResultStream results;
  std::string error;
  if (!results.Open(options.verbose, error)) {
    cli::WriteMessage(error);
    return 1;
  }
  cli::MuxbridgeLibrary library;
  if (!library.Load(options.libraryPath, error)) {
    cli::WriteMessage("cannot load libmuxbridge: " + error);
    return 1;
  }
  if (options.verbose) cli::WriteMessage("library " + library.path());
  return cli::Commands(options, library, results, signals).Run();
}
