// libFuzzer target for the XML plist reader. Besides running the reader on
// arbitrary text (any crash or sanitizer report is a finding), it checks
// that the nesting-depth scan the reader relies on never under-estimates the
// depth the parser really reaches, and that whatever was read can be written.
#include <tinyxml.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plist/plist_dict.h"
#include "plist/xml_plist_reader.h"
#include "plist/xml_plist_writer.h"

namespace {

// Deep enough to cover anything the default input sizes can nest, shallow
// enough for the parser's recursion on the fuzzer's stack.
constexpr int kCheckedDepth = 4000;

int ElementDepth(const TiXmlNode& node) {
  int deepest = 0;
  for (const TiXmlElement* child = node.FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    int depth = 1 + ElementDepth(*child);
    if (depth > deepest) deepest = depth;
  }
  return deepest;
}

// The parser links every element it starts, even when it then fails, so the
// element tree's depth is the deepest recursion the parse reached.
void CheckDepthBound(const std::string& text) {
  int bound = muxbridge::ScanXmlNestingDepth(text.c_str(), kCheckedDepth);
  if (bound > kCheckedDepth) return;
  std::string padded(text.c_str());
  padded.append(8, '\0');
  TiXmlDocument document;
  document.Parse(padded.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
  int depth = ElementDepth(document);
  if (depth > bound) {
    std::fprintf(stderr, "nesting bound %d below real depth %d\n", bound, depth);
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
  CheckDepthBound(text);
  return 0;
}
