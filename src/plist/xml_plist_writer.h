#ifndef MUXBRIDGE_PLIST_XML_PLIST_WRITER_H_
#define MUXBRIDGE_PLIST_XML_PLIST_WRITER_H_

#include <cstdint>
#include <vector>

#include "plist/plist_dict.h"

namespace muxbridge {

// Appends the XML property-list document of `root` to `out` (never clears
// it): fixed header, TAB-indented body with LF line ends, fixed footer. Text is
// copied unescaped. Thread-safe for distinct trees and vectors.
void WriteXmlPlist(const PlistDict& root, std::vector<unsigned char>& out);

// Appends one dict and its content at nesting `depth` (0 for the root).
void WriteXmlDict(std::vector<unsigned char>& out, const PlistDict& dict, uint32_t depth);

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLIST_XML_PLIST_WRITER_H_
