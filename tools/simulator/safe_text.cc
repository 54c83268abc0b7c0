/*
 * Checks and escapes text by walking it one UTF-8 sequence at a time with DecodeUtf8, whose length
 * of 0 marks a byte that does not begin a well-formed sequence. IsSafeText stops at the first such
 * byte or control code point. EscapedText instead keeps walking, writing each byte of a control
 * character, a backslash or an unreadable sequence as "\xNN".
 */
#include "simulator/safe_text.h"

#include <cstdint>

#include "plist/xml_text.h"

namespace muxbridge::sim {

namespace {

bool IsControl(uint32_t codePoint) {
  // C1 code points are two-byte sequences, so EscapedText escapes both bytes: U+0085 (C2 85)
  // becomes "\xC2\x85".
  return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

void AppendHex(std::string& out, unsigned char byte) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0xF]);
}

}  // namespace

bool IsSafeText(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    uint32_t codePoint = 0;
    const size_t length = DecodeUtf8(text, at, codePoint);
    if (length == 0 || IsControl(codePoint)) return false;
    at += length;
  }
  return true;
}

bool CheckSafeText(std::string_view what, std::string_view text, std::string& error) {
  if (IsSafeText(text)) return true;
  error = std::string(what) + " \"" + std::string(text) +
          "\": holds a control character or is not UTF-8";
  return false;
}

std::string EscapedText(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    uint32_t codePoint = 0;
    size_t length = DecodeUtf8(text, at, codePoint);
    // The backslash is escaped too, so a literal "\x41" in the input reads back as "\x5Cx41" and
    // cannot pass for an escape.
    if (length != 0 && !IsControl(codePoint) && codePoint != '\\') {
      escaped.append(text, at, length);
    } else {
      // An unreadable byte advances by one, so decoding resumes at the next byte: C3 28 gives
      // "\xC3(".
      length = length == 0 ? 1 : length;
      for (size_t i = 0; i < length; ++i)
        AppendHex(escaped, static_cast<unsigned char>(text[at + i]));
    }
    at += length;
  }
  return escaped;
}

}  // namespace muxbridge::sim
