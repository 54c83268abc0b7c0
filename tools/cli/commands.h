// The commands of the program: devices, watch and forward. Each starts the
// library's discovery, does its job, shuts the library down and gives the
// exit status. Created and run by main on its thread, after the stop signals
// are blocked, the result stream is open and the library is loaded.
#ifndef MUXBRIDGE_TOOLS_CLI_COMMANDS_H_
#define MUXBRIDGE_TOOLS_CLI_COMMANDS_H_

#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/muxbridge_library.h"
#include "cli/result_stream.h"
#include "cli/stop_signals.h"

namespace muxbridge::cli {

// Writes "muxbridge: " + `text` as a line to standard error.
void WriteMessage(const std::string& text);

class Commands {
 public:
  // Borrows everything; all of it must outlive Run().
  Commands(const Options& options, MuxbridgeLibrary& library, ResultStream& results,
           StopSignals& signals);

  // Runs options.command: 0 on success, 1 on failure.
  int Run();

 private:
  int Devices();
  int Watch();
  int Forward();
  // Polls the device table until the listener has reported; false when a
  // stop signal came first.
  bool WaitForReport(std::vector<Device>& devices);
  // Starts a proxy for each pair and reports each that fails, with the
  // reason; returns the pairs that started.
  std::vector<PortPair> StartProxies();
  // Writes an `event` line for each device of `devices` that `others` lacks.
  bool WriteEvents(const char* event, const std::vector<Device>& devices,
                   const std::vector<Device>& others);

  const Options& options_;
  MuxbridgeLibrary& library_;
  ResultStream& results_;
  StopSignals& signals_;
};

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_COMMANDS_H_
