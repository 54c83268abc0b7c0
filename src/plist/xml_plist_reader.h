#ifndef MUXBRIDGE_PLIST_XML_PLIST_READER_H_
#define MUXBRIDGE_PLIST_XML_PLIST_READER_H_

#include "plist/plist_dict.h"

namespace muxbridge {

// Deepest element nesting the reader hands to the XML parser; a text nested
// deeper reads as an empty dict. The parser and its document's destructor
// recurse once per level, a few hundred bytes of stack each, so this keeps a
// hostile body far below any thread's stack. It is generous because the
// depth scan over-counts after a comment or other construct it does not
// model, and ordinary messages must still read then.
inline constexpr int kMaxXmlNestingDepth = 1024;

// Adds the pairs of the top-level dict of the NUL-terminated XML plist `text`
// to `into` (null text reads as empty). Forgiving: unknown elements are
// skipped, nothing is reported. Never reads outside the text. Thread-safe for
// distinct dicts.
void ReadXmlPlist(const char* text, PlistDict& into);

// An upper bound of the element nesting depth the XML parser reaches on the
// NUL-terminated `text`, found without parsing it. Exact for ordinary
// documents; where the text could be tokenised in more than one way the
// bound counts every later '<' as an element start. Stops early, with some
// value above `limit`, once the bound exceeds `limit`.
int ScanXmlNestingDepth(const char* text, int limit);

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLIST_XML_PLIST_READER_H_
