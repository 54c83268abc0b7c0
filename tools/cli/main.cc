// muxbridge: the command-line host of the library's parts. It links them
// directly and offers their jobs as commands (devices, watch, forward);
// `muxbridge --help` lists them.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/help_text.h"
#include "cli/program_output.h"
#include "cli/resources.h"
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
  const cli::ParsedCommandLine parsed =
      cli::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  const cli::Options& options = parsed.options;
  std::string error = parsed.error;
  const auto daemon = error.empty() ? cli::ChooseDaemonAddress(
                                          options, std::getenv(cli::kDaemonAddressVariable), error)
                                    : std::nullopt;
  if (!error.empty()) {
    cli::WriteMessage(error);
    return 2;
  }
  if (options.help) return Print(cli::HelpText(options.command));
  if (options.version) return Print(cli::VersionText() + "\n");

  // A reader that goes away shows as a failed write, not as a signal.
  signal(SIGPIPE, SIG_IGN);
  const size_t descriptors = cli::RaiseDescriptorLimit();
  cli::ProgramOutput output;  // before anything else opens a descriptor
  if (!output.Open(options.verbose, error)) {
    cli::WriteMessage(error);
    return 1;
  }
  // Before any other thread starts; serve takes SIGHUP itself.
  cli::StopSignals signals(options.command != cli::Command::Serve);
  if (!signals.ok()) {
    cli::WriteMessage("cannot take the stop signals: out of descriptors or threads");
    return 1;
  }
  if (!output.Start(signals.stop(), error)) {
    cli::WriteMessage(error);
    return 1;
  }
  // Both loopback addresses unless --source names others.
  const size_t addresses = options.sources.empty() ? 2 : options.sources.size();
  const cli::CommandContext context{options, *daemon, output, signals.stop(),
                                    cli::ClientLimit(descriptors, options.pairs.size(), addresses)};
  return output.Close(cli::RunCommand(context));
}
