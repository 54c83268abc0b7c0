#ifndef MUXBRIDGE_PLATFORM_LOG_H_
#define MUXBRIDGE_PLATFORM_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace muxbridge {

inline constexpr char kUsbmuxdLogPrefix[] = "[usbmuxd] ";
inline constexpr char kProxyLogPrefix[] = "[proxy] ";

// The ordinary log form: `prefix` followed by the formatted message (whose
// format ends in "\n"), then every output stream is flushed. Prefix and
// message go out in one stdio call so that lines written by two threads at
// the same moment never interleave inside a line. Callable from any thread.
void LogLine(const char* prefix, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The one-piece log form: `format` already holds the prefix; one formatted
// write to standard output, no flush.
void LogRaw(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Decimal text of a signed 32-bit value: "-" for negatives, then the digits.
std::string IntToString(int32_t value);

// `text` with every control character (bytes 0x00-0x1F and 0x7F, and the
// UTF-8 forms of U+0080-U+009F) and the backslash itself written as "\xNN",
// for texts from outside (serial numbers, selectors) in log lines: such a
// text can then neither forge a line of its own nor drive the terminal, and
// reads back unambiguously. Other bytes pass unchanged.
std::string EscapeControlCharacters(std::string_view text);

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_LOG_H_
