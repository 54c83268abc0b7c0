/*
 * Captures errno into error values and renders them as text.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace muxbridge {

Error Error::FromErrno(std::string what) { return Error(errno, std::move(what)); }

std::string Error::ToText() const {
  if (code_ == 0) return what_;
  const std::string cause = std::strerror(code_);
  // An empty `what` leaves the system text alone, with no leading colon.
  return what_.empty() ? cause : what_ + ": " + cause;
}

}  // namespace muxbridge
