// libFuzzer target for the XML plist reader. Besides running the reader on
// arbitrary text (any crash or sanitizer report is a finding), it checks
// that the shape scan the reader relies on never under-estimates the depth
// the parser really reaches or the attributes it puts on one element, and
// that whatever was read can be written.
#include <tinyxml.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plist/plist_dict.h"
#include "plist/xml_plist_reader.h"
#include "plist/xml_plist_writer.h"

namespace {

// Deep enough to cover what the reader allows and more, shallow enough that
// the parser, whose time grows with depth times elements, stays quick on an
// input of the largest size; wide enough likewise, narrow enough that the
// parser's check of each attribute stays quick.
constexpr muxbridge::XmlShape kCheckedShape{4 * muxbridge::kMaxXmlNestingDepth, 256};

// The deepest element nesting and the most attributes on one element.
muxbridge::XmlShape ElementShape(const TiXmlNode& node) {
  muxbridge::XmlShape shape;
  for (const TiXmlElement* child = node.FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    muxbridge::XmlShape inner = ElementShape(*child);
    int attributes = 0;
    for (const TiXmlAttribute* a = child->FirstAttribute(); a != nullptr; a = a->Next()) {
      ++attributes;
    }
    shape.depth = std::max(shape.depth, 1 + inner.depth);
    shape.attributes = std::max({shape.attributes, inner.attributes, attributes});
  }
  return shape;
}

// The parser links every element it starts, even when it then fails, so the
// element tree shows the deepest recursion the parse reached and every
// attribute it checked.
void CheckShapeBound(const std::string& text) {
  muxbridge::XmlShape bound = muxbridge::ScanXmlShape(text.c_str(), kCheckedShape);
  if (bound.depth > kCheckedShape.depth || bound.attributes > kCheckedShape.attributes) return;
  std::string padded(text.c_str());
  padded.append(8, '\0');
  TiXmlDocument document;
  document.Parse(padded.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
  muxbridge::XmlShape real = ElementShape(document);
  if (real.depth > bound.depth || real.attributes > bound.attributes) {
    std::fprintf(stderr, "shape bound %d/%d below real %d/%d\n", bound.depth, bound.attributes,
                 real.depth, real.attributes);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader takes NUL-terminated text: it sees the bytes up to the first
  // NUL, and never any after it.
  std::string text(reinterpret_cast<const char*>(data), size);
  muxbridge::PlistDict dict;
  muxbridge::ReadXmlPlist(text.c_str(), dict);
  std::vector<unsigned char> out;
  muxbridge::WriteXmlPlist(dict, out);
  CheckShapeBound(text);
  return 0;
}
