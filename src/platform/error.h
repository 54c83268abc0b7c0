#ifndef MUXBRIDGE_PLATFORM_ERROR_H_
#define MUXBRIDGE_PLATFORM_ERROR_H_

#include <string>

namespace muxbridge {

// Why something failed, carried up to whoever decides how to say it: what
// failed, in the words of the part that saw it ("127.0.0.1:8100",
// "Couldn't connect to usbmuxd"), and the system's error number behind it
// (0 when there is none). A plain value; the default one is no error.
class Error {
 public:
  Error() = default;
  Error(int code, std::string what) : code_(code), what_(std::move(what)) {}
  // `what`, with the calling thread's errno as the cause.
  static Error FromErrno(std::string what);

  // True when this is an error.
  explicit operator bool() const { return code_ != 0 || !what_.empty(); }
  int code() const { return code_; }
  const std::string& what() const { return what_; }
  // "what: the system's text for the code", or `what` alone without a code.
  std::string ToText() const;

 private:
  int code_ = 0;
  std::string what_;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_ERROR_H_
