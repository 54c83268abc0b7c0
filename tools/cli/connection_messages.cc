/*
 * Turns each finished client of a forwarding proxy into lines on standard error. Report drops
 * connections the stop ended before any failure, always tells clients refused over the budget, and
 * with verbose writes one full line per connection. Without verbose it keeps, per local port, the
 * failure last told in told_, so a run of clients failing for the same reason gives one line,
 * while a served client clears it. The helpers above Report only build the text; told_ is shared
 * by the proxies' connection threads and read and written under lock_.
 */
#include "cli/connection_messages.h"

#include <cstdio>

#include "cli/device_format.h"
#include "cli/program_output.h"
#include "cli/terminal_text.h"
#include "platform/socket_io.h"
#include "usbmux/usbmux_packet.h"
#include "usbmux/usbmux_protocol.h"

namespace muxbridge::cli {
namespace {

// The proxy's reasons when the selector names no attached device, and when
// a client is refused beyond the connection budget.
constexpr char kNoSuchDevice[] = "Couldn't find device id";
constexpr char kOverBudget[] = "too many connections";

std::string DeviceText(const ConnectionReport& report) {
  return report.serial.empty() ? "the device" : "device " + PrintableText(UdidText(report.serial));
}

// A failure as the user reads it.
std::string FailureText(const ConnectionReport& report, uint16_t devicePort) {
  // The failure is matched as text, so only a report whose failure reads exactly as the daemon's
  // refused result code gets the port wording.
  if (report.failure == ResultCodeText(static_cast<int32_t>(UsbmuxdResult::ConnectionRefused))) {
    return "port " + std::to_string(devicePort) + " of " + DeviceText(report) +
           " refused the connection";
  }
  if (report.failure == kNoSuchDevice) return "no such device is attached";
  // The time shown is kConnectAnswerTime, so this reads "... within 10 s".
  if (report.failure == kTimedOutText) {
    return "usbmuxd did not answer for " + DeviceText(report) + " within " +
           std::to_string(kConnectAnswerTime.count()) + " s";
  }
  // Any other failure is passed on as given, made printable.
  return PrintableText(report.failure);
}

std::string Seconds(std::chrono::milliseconds duration) {
  char text[32];
  // 1234 ms becomes "1.234 s".
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(duration.count()) / 1000);
  return text;
}

// "127.0.0.1:54321 on port 27015".
std::string ClientText(const ConnectionReport& report) {
  return (report.client.empty() ? "a client" : report.client) + " on port " +
         std::to_string(report.localPort);
}

std::string ConnectionLine(const ConnectionReport& report, uint16_t devicePort) {
  if (!report.connected) {
    return "connection " + ClientText(report) + " failed: " + FailureText(report, devicePort) +
           " (" + Seconds(report.duration) + ")";
  }
  return "connection " + ClientText(report) + " to port " + std::to_string(devicePort) + " of " +
         DeviceText(report) + ": " + std::to_string(report.bytesToDevice) +
         " bytes to the device, " + std::to_string(report.bytesToClient) + " bytes back, " +
         Seconds(report.duration);
}

}  // namespace

void ConnectionMessages::Report(const ConnectionReport& report, uint16_t devicePort) {
  // A connection that the stop ended while it was prepared did not fail.
  if (!report.connected && report.failure.empty()) return;
  // A prefix test: the failure may go on after "too many connections" and is told whole, with a
  // line for every refusal and no use of told_.
  if (!report.connected && report.failure.rfind(kOverBudget, 0) == 0) {
    WriteMessage("refused a client on port " + std::to_string(report.localPort) + ": " +
                 report.failure);
    return;
  }
  if (verbose_) {
    WriteMessage(ConnectionLine(report, devicePort));
    return;
  }
  MutexLock lock(lock_);
  // A port seen for the first time gets an empty entry, which differs from any failure, so its
  // first failure is told.
  std::string& told = told_[report.localPort];
  if (report.connected) {
    // Clearing lets the same failure be told again once a client was served in between.
    told.clear();
  } else if (told != report.failure) {
    told = report.failure;
    WriteMessage("clients of port " + std::to_string(report.localPort) +
                 " fail: " + FailureText(report, devicePort));
  }
}

}  // namespace muxbridge::cli
