// What a simulated device service does with a connection, and its text
// form on the command line:
//   echo                 sends every byte back
//   sink[:digest]        reads until end of stream, counting (and digesting)
//   sink:BYTES           reads BYTES, then answers one byte and closes (an
//                        upload the device acknowledges)
//   source[:BYTES[:SEED]]  sends constant text (or the seeded stream), BYTES
//                        of it or "endless"ly, then closes
//   relay:HOST:PORT      joins the connection to a TCP server
//   delay:MS             sends each piece it receives back MS milliseconds
//                        later (a device service that thinks before it
//                        answers)
//   serial               sends the device's serial number and a line end,
//                        then closes
//   lockdown             answers lockdown requests (lockdown_service.h)
// Plain values: copy freely, use from any thread.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_SERVICE_CONFIG_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_SERVICE_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>

namespace muxbridge::sim {

enum class ServiceKind { Echo, Sink, Source, Relay, Delay, Serial, Lockdown };

struct ServiceConfig {
  static ServiceConfig Echo();
  // `digest`: keep an FNV-1a digest of the bytes (about 1 ns per byte).
  static ServiceConfig Sink(bool digest = false);
  // Reads `bytes`, then answers kSinkAnswer and ends.
  static ServiceConfig AcknowledgingSink(uint64_t bytes);
  // `byteLimit` nullopt: until the peer goes away. `seed` nullopt: constant
  // text (kConstantText repeated), otherwise PseudoRandomBytes(seed).
  static ServiceConfig Source(std::optional<uint64_t> byteLimit = std::nullopt,
                              std::optional<uint32_t> seed = std::nullopt);
  static ServiceConfig Relay(std::string host, uint16_t port);
  static ServiceConfig Delay(uint32_t milliseconds);
  static ServiceConfig Serial();
  static ServiceConfig Lockdown();

  ServiceKind kind = ServiceKind::Echo;
  bool digest = false;                // Sink
  std::optional<uint64_t> byteLimit;  // Source, AcknowledgingSink
  std::optional<uint32_t> seed;       // Source
  std::string host;                   // Relay
  uint16_t port = 0;                  // Relay
  uint32_t delayMilliseconds = 0;     // Delay
};

// The period of a constant source's bytes.
inline constexpr char kConstantText[] =
    "muxbridge-sim source: constant data for throughput measurements.\n";

// What an acknowledging sink answers once it has every byte.
inline constexpr char kSinkAnswer = '.';

// Reads the text form; false when `text` is not one.
bool ParseServiceConfig(const std::string& text, ServiceConfig& out);
// The text form (ParseServiceConfig reads it back).
std::string ServiceConfigText(const ServiceConfig& config);

// Parses all of `text` as an unsigned decimal number no larger than `max`.
bool ParseDecimal(const std::string& text, uint64_t max, uint64_t& out);

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_SERVICE_CONFIG_H_
