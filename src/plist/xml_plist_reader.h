#ifndef MUXBRIDGE_PLIST_XML_PLIST_READER_H_
#define MUXBRIDGE_PLIST_XML_PLIST_READER_H_

#include <optional>
#include <string>

#include "plist/plist_dict.h"

namespace muxbridge {

// Deepest element nesting the reader hands to the XML parser; a text nested
// deeper reads as an empty dict. The parser and its document's destructor
// recurse once per level, a few hundred bytes of stack each, and the parser
// walks up to the root for every element it links, so its time grows with
// depth times elements: this keeps a hostile body both far below any
// thread's stack and quick to read. Daemon messages nest three or four
// levels (a device list five); the depth scan reads comments and CDATA as
// the parser does, and over-counts only after constructs no daemon sends.
inline constexpr int kMaxXmlNestingDepth = 32;

// Most attributes the reader lets the parser meet on one element; a text
// with more reads as an empty dict. The parser checks each new attribute
// against every earlier one of its element, so a single element with
// thousands of them keeps it busy for seconds. Property lists use one (the
// "plist" element's version).
inline constexpr int kMaxXmlAttributes = 32;

// Upper bounds of what the XML parser meets in a text.
struct XmlShape {
  int depth = 0;       // deepest element nesting
  int attributes = 0;  // most attributes on one element
};

// Adds the pairs of the top-level dict of the NUL-terminated XML plist `text`
// to `into` (null text reads as empty). Reads "string", "integer" (64 bits;
// beyond them no integer: skipped), "data", "dict" and "array" values.
// Forgiving: other elements are skipped with their key, nothing is
// reported. Never reads outside the text. Thread-safe for distinct dicts.
void ReadXmlPlist(const char* text, PlistDict& into);

// `text` (NUL-terminated) as the XML parser may be given it: a truncated
// multi-byte character replaced with '?' (read left to right as the parser
// reads characters: a lead byte takes the bytes it announces), and NULs
// after its end, where
// the parser may step past a truncated character at the very end. Nothing
// for a null text, or one that nests deeper than kMaxXmlNestingDepth or
// has more than kMaxXmlAttributes on one element. For every caller of the
// parser: the reader, and the simulator's own property-list checks.
std::optional<std::string> ParserSafeText(const char* text);

// Upper bounds of the element nesting depth and of the attributes on one
// element that the XML parser meets in the NUL-terminated `text`, found
// without parsing it. Exact for ordinary documents; where the text could be
// tokenised in more than one way, every later '<' counts as an element start
// and every later '=' as an attribute of one element. Stops early, with a
// value above its limit, once either bound exceeds its limit in `limits`.
XmlShape ScanXmlShape(const char* text, const XmlShape& limits);

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLIST_XML_PLIST_READER_H_
