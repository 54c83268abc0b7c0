/*
 * Turns text into XML character data under an XmlTextRule. XmlText walks the input one UTF-8
 * sequence at a time through DecodeUtf8. Escaped writes U+FFFD for bytes that do not decode or for
 * code points XML cannot hold. MarkupOnly copies such bytes through unchanged. Both rules escape
 * '&', '<' and '>'.
 */
#include "plist/xml_text.h"

namespace muxbridge {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// XML 1.0 holds TAB, LF, CR and every code point from U+0020 on but
// U+FFFE and U+FFFF (surrogates are no code points of UTF-8).
bool XmlHolds(uint32_t codePoint) {
  if (codePoint < 0x20) return codePoint == '\t' || codePoint == '\n' || codePoint == '\r';
  return codePoint != 0xFFFE && codePoint != 0xFFFF;
}

}  // namespace

size_t DecodeUtf8(std::string_view text, size_t at, uint32_t& codePoint) {
  // Past the end this reads 0, which is never a continuation byte, so a truncated sequence yields
  // length 0 without reading outside the text.
  const auto byte = [&](size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  size_t length = 0;
  uint32_t minimum = 0;
  // Leads 0xC0 and 0xC1 only start overlong forms, and leads from 0xF5 up would exceed U+10FFFF,
  // so both fall to the else branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  // E0 80 80 decodes to 0, below 0x800, so it counts as overlong; ED A0 80 gives U+D800, a
  // surrogate; both return 0.
  return codePoint < minimum || surrogate || codePoint > 0x10FFFF ? 0 : length;
}

std::string XmlText(std::string_view text, XmlTextRule rule) {
  if (rule == XmlTextRule::AsIs) return std::string(text);
  const bool replace = rule == XmlTextRule::Escaped;
  std::string xml;
  xml.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    uint32_t codePoint = 0;
    const size_t length = DecodeUtf8(text, at, codePoint);
    if (replace && (length == 0 || !XmlHolds(codePoint))) {
      xml += kReplacement;
    } else if (length == 0) {
      xml += text[at];
    } else if (codePoint == '&') {
      xml += "&amp;";
    } else if (codePoint == '<') {
      xml += "&lt;";
    } else if (codePoint == '>') {
      xml += "&gt;";
    } else {
      xml.append(text, at, length);
    }
    // A bad byte advances by one, so each bad byte gets its own replacement and the next byte is
    // tried as a lead.
    at += length == 0 ? 1 : length;
  }
  return xml;
}

}  // namespace muxbridge
