/*
 * Escapes text for a terminal one byte or UTF-8 sequence at a time. Printable ASCII passes, and a
 * backslash is doubled when asked. Well-formed UTF-8 passes unless its code point falls in
 * kHidden. Everything else becomes \xHH per byte, each byte of a hidden character included.
 * IsHidden binary-searches the sorted, non-overlapping ranges of kHidden.
 */
#include "cli/terminal_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "plist/xml_text.h"

namespace muxbridge::cli {
namespace {

// Both ends are inclusive, so a single code point is a range whose first equals its last.
struct Range {
  char32_t first;
  char32_t last;
};

// The C1 controls, the characters of category Cf (Unicode 15), and the
// line and paragraph separators (U+2028, U+2029), in order.
constexpr Range kHidden[] = {
    {0x0080, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},
    {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool IsHidden(char32_t codePoint) {
  // upper_bound finds the first range that starts after codePoint, so only the range before it can
  // hold it. For example, U+200D finds {0x2028, 0x202E}, steps back to {0x200B, 0x200F}, and is
  // hidden.
  const Range* after =
      std::upper_bound(std::begin(kHidden), std::end(kHidden), codePoint,
                       [](char32_t value, const Range& range) { return value < range.first; });
  return after != std::begin(kHidden) && codePoint <= std::prev(after)->last;
}

void AppendEscaped(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  // High nibble first, in lowercase: byte 0xC3 gives \xc3.
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

}  // namespace

std::string PrintableText(std::string_view text, Backslash backslash) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t codePoint = 0;
    size_t length = 1;
    // Doubling keeps a literal backslash distinct from the \x escapes this function writes.
    if (c == '\\' && backslash == Backslash::Doubled) {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += text[i];
    } else if (c >= 0x80 && (length = DecodeUtf8(text, i, codePoint)) != 0 &&
               !IsHidden(codePoint)) {
      out.append(text, i, length);
    } else {
      // After a failed decode the length is 0, so max makes it 1: only the lead byte is escaped,
      // and scanning resumes at the next byte. A hidden U+200B instead escapes all three of its
      // bytes.
      length = std::max<size_t>(length, 1);
      for (size_t k = 0; k < length; ++k)
        AppendEscaped(out, static_cast<unsigned char>(text[i + k]));
    }
    i += length;
  }
  return out;
}

}  // namespace muxbridge::cli
