// Where the program's results go, kept apart from the library's log. The
// library writes its log to standard output, so Open() keeps a private copy
// of standard output for the results and points descriptor 1 at standard
// error (verbose) or /dev/null. Open() must run before the library is
// loaded. Owned by main; used from the main thread only.
#ifndef MUXBRIDGE_TOOLS_CLI_RESULT_STREAM_H_
#define MUXBRIDGE_TOOLS_CLI_RESULT_STREAM_H_

#include <string>

namespace muxbridge::cli {

class ResultStream {
 public:
  ResultStream() = default;
  ~ResultStream();
  ResultStream(const ResultStream&) = delete;
  ResultStream& operator=(const ResultStream&) = delete;

  // False with `error` set when the descriptors cannot be arranged.
  bool Open(bool verbose, std::string& error);

  // Writes `text` and a line end at once (a reader of `watch` sees every line
  // as it happens). False when it cannot be written, e.g. the reader of a
  // pipe went away.
  bool WriteLine(const std::string& text);

 private:
  int fd_ = -1;
};

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_RESULT_STREAM_H_
