// The live-control language of muxbridge-sim, one command a line, one reply
// line each ("ok ..." or "error: ..."):
//   attach SERIAL[:PRODUCTID]   attach a device (next free number)
//   detach SERIAL               detach it
//   restart                     drop every client, number devices from 1
//   list                        the devices attached
//   quit                        stop the simulator
//   help                        this list
// Used by one thread at a time (the control loop); the simulator it drives
// may be used by other threads meanwhile.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_CONTROL_COMMANDS_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_CONTROL_COMMANDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "simulator/usbmuxd_simulator.h"

namespace muxbridge::sim {

inline constexpr char kControlHelp[] =
    "attach SERIAL[:PRODUCTID], detach SERIAL, restart, list, quit, help";

// Reads "SERIAL[:PRODUCTID]": a product id follows the last colon when it is
// a number, otherwise the whole text is the serial. False when empty.
bool ParseDeviceText(const std::string& text, std::string& serial, int32_t& productId);

class ControlCommands {
 public:
  struct Outcome {
    std::string reply;  // empty for an empty line: nothing to answer
    bool quit = false;
  };

  // `simulator` must outlive this object.
  explicit ControlCommands(UsbmuxdSimulator& simulator) : simulator_(simulator) {}

  // Carries out one line (without its line end).
  Outcome Execute(const std::string& line);

 private:
  using Devices = std::vector<SimulatedDevice>;
  // One command each, its argument checked for count; `devices` are those
  // attached when the line came.
  Outcome Attach(const std::string& argument, const Devices& devices);
  Outcome Detach(const std::string& argument, const Devices& devices);
  Outcome Restart(const Devices& devices);
  static Outcome List(const Devices& devices);

  UsbmuxdSimulator& simulator_;
};

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_CONTROL_COMMANDS_H_
