// The live-control language of muxbridge-sim, one command a line, one reply
// line each ("ok ..." or "error: ..."); ControlCommandList() has them all.
// A blank line is no command and gets no reply. Used by one thread at a
// time (the control loop); the simulator it drives may be used by other
// threads meanwhile.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_CONTROL_COMMANDS_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_CONTROL_COMMANDS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "simulator/usbmuxd_simulator.h"

namespace muxbridge::sim {

// One command: its name, the words that may follow it, and what it does.
struct ControlCommandInfo {
  const char* name;
  const char* arguments;  // as the help shows them; "" for none
  size_t minArguments;    // not counting settings
  size_t maxArguments;
  const char* description;
  // Takes device settings (device_profile.h) after its first word: every
  // later word with a '='.
  bool takesSettings;
};

// Every command, in the order the help lists them.
std::span<const ControlCommandInfo> ControlCommandList();
// "attach SERIAL[:PRODUCTID], detach SERIAL, ...": every command with its
// arguments, for the reply to "help" and to an unknown command.
std::string ControlCommandSummary();

// Cuts a line into words at blanks. A double quote opens a part of the word
// that runs to the next one, blanks included; inside it a backslash takes
// the next character as it is (\" and \\). False with the reason in `error`
// for a quote left open.
bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error);

// Reads a USB product id: decimal or 0x hexadecimal, 0 to 65535.
bool ParseProductId(const std::string& text, int32_t& productId);

// Reads "SERIAL[:PRODUCTID]": a product id follows the last colon, if any.
// False with the reason in `error` for an empty serial, one that is not
// safe text (safe_text.h), or a bad product id.
bool ParseDeviceText(const std::string& text, std::string& serial, int32_t& productId,
                     std::string& error);

// "ID SERIAL PRODUCTID usb" or "ID SERIAL PRODUCTID network ADDRESS", as
// replies and the command line's log show a device connection.
std::string DeviceText(const SimulatedDevice& device);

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
  using Arguments = std::vector<std::string>;
  // One command each, its arguments checked for count; `devices` are those
  // attached when the line came.
  Outcome Attach(const Arguments& arguments, const Arguments& settings, const Devices& devices);
  Outcome Detach(const Arguments& arguments, const Devices& devices);
  Outcome Restart(const Devices& devices);
  static Outcome List(const Devices& devices);

  UsbmuxdSimulator& simulator_;
};

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_CONTROL_COMMANDS_H_
