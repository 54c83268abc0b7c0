// Serve's metrics in the Prometheus text exposition format (version
// 0.0.4). A pure function; callable from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_SERVE_METRICS_TEXT_H_
#define MUXBRIDGE_TOOLS_CLI_SERVE_METRICS_TEXT_H_

#include <string>

#include "cli/serve/serve_status.h"

namespace muxbridge::cli::serve {

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

std::string MetricsText(const ServeStatus& status);

}  // namespace muxbridge::cli::serve

#endif  // MUXBRIDGE_TOOLS_CLI_SERVE_METRICS_TEXT_H_
