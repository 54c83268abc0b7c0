// Text as XML character data, and the UTF-8 reading beneath it. Pure
// functions: callable from any thread.
#ifndef MUXBRIDGE_PLIST_XML_TEXT_H_
#define MUXBRIDGE_PLIST_XML_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace muxbridge {

// The code point of the well-formed UTF-8 sequence at `at` of `text` and
// its length, or a length of 0 when the bytes there are not one (overlong
// forms, surrogates and code points above U+10FFFF included).
size_t DecodeUtf8(std::string_view text, size_t at, uint32_t& codePoint);

// How text reaches an XML document.
enum class XmlTextRule {
  // Copied unescaped: what the library's requests have always held, byte
  // for byte (their texts hold no markup).
  AsIs,
  // '&', '<' and '>' escaped, and what XML cannot hold (C0 controls other
  // than TAB, LF and CR, U+FFFE, U+FFFF, bytes outside well-formed UTF-8)
  // written as U+FFFD: whatever the text, the document stays well-formed.
  // For every text that came from elsewhere.
  Escaped,
  // Only the markup escaped: a misbehaving peer's documents, for tests.
  MarkupOnly,
};

// `text` as XML character data under `rule`.
std::string XmlText(std::string_view text, XmlTextRule rule = XmlTextRule::Escaped);

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLIST_XML_TEXT_H_
