#ifndef MUXBRIDGE_PLIST_XML_PLIST_WRITER_H_
#define MUXBRIDGE_PLIST_XML_PLIST_WRITER_H_

#include <cstdint>
#include <vector>

#include "plist/plist_dict.h"
#include "plist/xml_text.h"

namespace muxbridge {

// How a document is written. The default is the library's requests, byte
// for byte: text copied unescaped, every container on an opening and a
// closing line.
struct XmlStyle {
  XmlTextRule text = XmlTextRule::AsIs;  // for keys and strings
  // An empty array or dict as "<array/>" or "<dict/>", as the daemon
  // writes them.
  bool shortEmpty = false;
};

// As the daemon writes its replies: any text escaped, short empty
// containers.
inline constexpr XmlStyle kDaemonXmlStyle{XmlTextRule::Escaped, true};

// Appends the XML property-list document of `root` to `out` (never clears
// it): fixed header, TAB-indented body with LF line ends, fixed footer.
// Thread-safe for distinct trees and vectors.
void WriteXmlPlist(const PlistDict& root, std::vector<unsigned char>& out, XmlStyle style = {});

// Appends one dict and its content at nesting `depth` (0 for the root).
void WriteXmlDict(std::vector<unsigned char>& out, const PlistDict& dict, uint32_t depth,
                  XmlStyle style = {});

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLIST_XML_PLIST_WRITER_H_
