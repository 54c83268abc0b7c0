/*
 * Formats each log line into one buffer before a single write, and escapes control bytes of
 * outside texts.
 */
#include "platform/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/platform_hooks.h"

namespace muxbridge {

void LogLine(const char* prefix, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  // A first pass with a null buffer only measures; it uses a copy because a va_list cannot be
  // reused once vsnprintf has consumed it.
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string line(prefix);
  // A format error (negative length) or an empty message leaves the prefix alone.
  if (length > 0) {
    size_t prefixLength = line.size();
    // One extra byte for the terminator vsnprintf always writes; the next resize trims it off.
    line.resize(prefixLength + static_cast<size_t>(length) + 1);
    std::vsnprintf(line.data() + prefixLength, static_cast<size_t>(length) + 1, format, args);
    line.resize(prefixLength + static_cast<size_t>(length));
  }
  va_end(args);
  WaitScope writing(WaitKind::LogWrite);
  std::fwrite(line.data(), 1, line.size(), stdout);
  // A null argument flushes every open output stream.
  std::fflush(nullptr);
}

void LogRaw(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WaitScope writing(WaitKind::LogWrite);
  std::vprintf(format, args);
  va_end(args);
}

std::string IntToString(int32_t value) { return std::to_string(value); }

std::string EscapeControlCharacters(std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  auto escape = [](std::string& out, unsigned char byte) {
    out += "\\x";
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0xF]);
  };
  std::string escaped;
  escaped.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    // Bytes C2 85 (U+0085) become \xC2\x85 together; a C2 followed by any other byte passes
    // through unchanged.
    if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // U+0080 to U+009F, which terminals take as control codes too.
      escape(escaped, byte);
      escape(escaped, next);
      ++i;
    } else if (byte < 0x20 || byte == 0x7F || byte == '\\') {
      escape(escaped, byte);
    } else {
      escaped.push_back(text[i]);
    }
  }
  return escaped;
}

}  // namespace muxbridge
