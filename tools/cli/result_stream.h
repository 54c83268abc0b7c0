// Where the program's output goes: its results, kept apart from the
// library's log, and its messages. The library writes its log to standard
// output, so ResultStream::Open() keeps a private copy of standard output
// for the results and points descriptor 1 at standard error (verbose) or
// /dev/null. Open() must run before anything else opens a descriptor. A
// ResultStream is owned by main and used from the main thread only;
// WriteMessage may be called from any thread.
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

  // Arranges the descriptors. Descriptors 0 to 2 that are closed are opened
  // on /dev/null first, so that no descriptor the program opens later takes
  // their place; a closed standard output leaves no results stream (every
  // WriteLine fails). False with `error` set when they cannot be arranged.
  bool Open(bool verbose, std::string& error);

  // Writes `text` and a line end at once (a reader of `watch` sees every line
  // as it happens). False when it cannot be written, e.g. the reader of a
  // pipe went away.
  bool WriteLine(const std::string& text);

  // The results descriptor, -1 when standard output was closed: a poll on it
  // reports an error or hang-up once a pipe's reader has gone.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Writes "muxbridge: " + `text` as a line to standard error, in one write.
void WriteMessage(const std::string& text);

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_RESULT_STREAM_H_
