#include "simulator/safe_text.h"

#include <cstdint>

namespace muxbridge::sim {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The code point of the well-formed UTF-8 sequence at `at` and its length,
// or a length of 0 when the bytes there are not one (overlong forms,
// surrogates and code points above U+10FFFF included).
size_t Decode(std::string_view text, size_t at, uint32_t& codePoint) {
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
  return codePoint < minimum || surrogate || codePoint > 0x10FFFF ? 0 : length;
}

bool IsControl(uint32_t codePoint) {
  return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

// XML 1.0 holds TAB, LF, CR and every code point from U+0020 on but
// U+FFFE and U+FFFF (surrogates are no code points of UTF-8).
bool XmlHolds(uint32_t codePoint) {
  if (codePoint < 0x20) return codePoint == '\t' || codePoint == '\n' || codePoint == '\r';
  return codePoint != 0xFFFE && codePoint != 0xFFFF;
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
    const size_t length = Decode(text, at, codePoint);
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

std::string XmlText(std::string_view text, bool replaceWhatXmlCannotHold) {
  std::string xml;
  xml.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    uint32_t codePoint = 0;
    const size_t length = Decode(text, at, codePoint);
    if (replaceWhatXmlCannotHold && (length == 0 || !XmlHolds(codePoint))) {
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
    at += length == 0 ? 1 : length;
  }
  return xml;
}

std::string EscapedText(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    uint32_t codePoint = 0;
    size_t length = Decode(text, at, codePoint);
    if (length != 0 && !IsControl(codePoint) && codePoint != '\\') {
      escaped.append(text, at, length);
    } else {
      length = length == 0 ? 1 : length;
      for (size_t i = 0; i < length; ++i)
        AppendHex(escaped, static_cast<unsigned char>(text[at + i]));
    }
    at += length;
  }
  return escaped;
}

}  // namespace muxbridge::sim
