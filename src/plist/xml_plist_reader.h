#ifndef MUXBRIDGE_PLIST_XML_PLIST_READER_H_
#define MUXBRIDGE_PLIST_XML_PLIST_READER_H_

#include "plist/plist_dict.h"

namespace muxbridge {

// Deepest element nesting the reader hands to the XML parser; a text nested
// deeper reads as an empty dict (the parser recurses once per level).
inline constexpr int kMaxXmlNestingDepth = 64;

// Adds the pairs of the top-level dict of the NUL-terminated XML plist `text`
// to `into` (null text reads as empty). Forgiving: unknown elements are
// skipped, nothing is reported. Never reads outside the text.
void ReadXmlPlist(const char* text, PlistDict& into);

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLIST_XML_PLIST_READER_H_
