// Where the benchmark's child processes write their output: a folder on the
// machine's own file system (given with --logs), so that a relay's
// complaints can be read after the run; the private /run otherwise.
#ifndef MUXBRIDGE_BENCH_LOG_FOLDER_H_
#define MUXBRIDGE_BENCH_LOG_FOLDER_H_

#include <string>

namespace muxbridge::bench {

inline std::string& LogFolder() {
  static std::string folder = "/run";
  return folder;
}

// The log file of `program`.
inline std::string LogPath(const std::string& program) {
  return LogFolder() + "/bench-" + program + ".log";
}

}  // namespace muxbridge::bench

#endif  // MUXBRIDGE_BENCH_LOG_FOLDER_H_
