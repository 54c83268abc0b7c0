/*
 * Renders a ServeStatus as Prometheus text. Each metric family gets its HELP and TYPE lines once.
 * After them comes one sample per forward, per failure reason or per device, with forwards
 * labelled by udid, device port and local port. Every label value that is text passes through
 * Escaped. The single values for forwards up, daemon reconnects and reachability follow the
 * per-forward families.
 */
#include "cli/serve/metrics_text.h"

#include <sstream>

namespace muxbridge::cli::serve {
namespace {

// A label value as the format wants it: backslash, quote and line feed
// escaped.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Produces udid="X",device_port="22",local_port="20000"; only the udid is text and needs escaping.
std::string Labels(const ForwardRow& row) {
  return "udid=\"" + Escaped(row.udid) + "\",device_port=\"" + std::to_string(row.devicePort) +
         "\",local_port=\"" + std::to_string(row.localPort) + "\"";
}

// The header is written even when there are no samples, so every family is always present.
void Family(std::ostringstream& out, const char* name, const char* type, const char* help) {
  out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

}  // namespace

std::string MetricsText(const ServeStatus& status) {
  std::ostringstream out;
  Family(out, "muxbridge_forward_bytes_total", "counter", "Bytes forwarded, by direction.");
  for (const ForwardRow& row : status.forwards) {
    out << "muxbridge_forward_bytes_total{" << Labels(row) << ",direction=\"to_device\"} "
        << row.stats.bytesToDevice << '\n';
    out << "muxbridge_forward_bytes_total{" << Labels(row) << ",direction=\"to_client\"} "
        << row.stats.bytesToClient << '\n';
  }
  Family(out, "muxbridge_forward_connections_total", "counter", "Clients tunnelled to the device.");
  for (const ForwardRow& row : status.forwards) {
    out << "muxbridge_forward_connections_total{" << Labels(row) << "} " << row.stats.connections
        << '\n';
  }
  Family(out, "muxbridge_forward_connections_open", "gauge", "Clients connected now.");
  for (const ForwardRow& row : status.forwards) {
    out << "muxbridge_forward_connections_open{" << Labels(row) << "} " << row.stats.clientsNow
        << '\n';
  }
  Family(out, "muxbridge_forward_connection_failures_total", "counter",
         "Clients refused or whose tunnel failed, by reason.");
  for (const ForwardRow& row : status.forwards) {
    // One sample per failure reason; the reason is escaped because it becomes a label value.
    for (const auto& [reason, count] : row.stats.failures) {
      out << "muxbridge_forward_connection_failures_total{" << Labels(row) << ",reason=\""
          << Escaped(reason) << "\"} " << count << '\n';
    }
  }
  size_t up = 0;
  // Only a state of exactly "up" is counted.
  for (const ForwardRow& row : status.forwards) up += row.state == "up" ? 1 : 0;
  Family(out, "muxbridge_forwards_up", "gauge", "Forwards listening with their device attached.");
  out << "muxbridge_forwards_up " << up << '\n';
  Family(out, "muxbridge_daemon_reconnects_total", "counter",
         "Times the daemon was reached again after it went away.");
  out << "muxbridge_daemon_reconnects_total " << status.daemonReconnects << '\n';
  Family(out, "muxbridge_daemon_reachable", "gauge", "Whether the daemon is reached now.");
  out << "muxbridge_daemon_reachable " << (status.daemonReachable ? 1 : 0) << '\n';
  Family(out, "muxbridge_device_attached", "gauge", "Each device known: attached (1) or away (0).");
  // One sample per known device, 1 when attached.
  for (const auto& [serial, attached] : status.devices) {
    out << "muxbridge_device_attached{udid=\"" << Escaped(serial) << "\"} " << (attached ? 1 : 0)
        << '\n';
  }
  return out.str();
}

}  // namespace muxbridge::cli::serve
