#include "platform/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace muxbridge {

void LogLine(const char* prefix, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string line(prefix);
  if (length > 0) {
    size_t prefixLength = line.size();
    line.resize(prefixLength + static_cast<size_t>(length) + 1);
    std::vsnprintf(line.data() + prefixLength, static_cast<size_t>(length) + 1, format, args);
    line.resize(prefixLength + static_cast<size_t>(length));
  }
  va_end(args);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(nullptr);
}

void LogRaw(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

std::string IntToString(int32_t value) { return std::to_string(value); }

std::string EscapeControlCharacters(std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      escaped.push_back(c);
      continue;
    }
    escaped += "\\x";
    escaped.push_back(kHexDigits[byte >> 4]);
    escaped.push_back(kHexDigits[byte & 0xF]);
  }
  return escaped;
}

}  // namespace muxbridge
