/*
 * Serialises a PlistDict tree into XML property-list bytes appended to a caller's vector.
 * WriteXmlPlist puts the fixed header and footer around WriteXmlDict. WriteXmlDict writes each key
 * line and passes its value to WriteXmlValue. Arrays and dicts recurse back with the depth raised
 * by one, so each nesting level adds one TAB of indent. The XmlStyle handed down unchanged decides
 * whether keys and strings pass through XmlText and whether empty containers take the self-closing
 * form.
 */
#include "plist/xml_plist_writer.h"

#include <charconv>
#include <string_view>

#include "plist/base64.h"

namespace muxbridge {

namespace {

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr std::string_view kFooter = "</plist>\n";
// Breaks the build if either fixed text changes length, so an edit to the header or footer must
// update these counts too.
static_assert(kHeader.size() == 164 && kFooter.size() == 9);

void Append(std::vector<unsigned char>& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void AppendTabs(std::vector<unsigned char>& out, uint32_t count) {
  out.insert(out.end(), count, '\t');
}

// Same text as IntToString, written into `digits` without a temporary string.
std::string_view Decimal(int64_t value, char (&digits)[24]) {
  // Twenty-four chars hold any int64, the longest being "-9223372036854775808" at 20, so this
  // never runs out of room; for example -42 yields "-42", length 3.
  auto result = std::to_chars(digits, digits + sizeof(digits), value);
  return std::string_view(digits, static_cast<size_t>(result.ptr - digits));
}

// One value line: `tabs` TABs, then <tag>text</tag> and a line end.
void AppendElement(std::vector<unsigned char>& out, uint32_t tabs, std::string_view tag,
                   std::string_view text, XmlTextRule rule = XmlTextRule::AsIs) {
  AppendTabs(out, tabs);
  out.push_back('<');
  Append(out, tag);
  out.push_back('>');
  // AsIs bypasses XmlText, which would only return a copy of the same bytes.
  if (rule == XmlTextRule::AsIs) {
    Append(out, text);
  } else {
    Append(out, XmlText(text, rule));
  }
  Append(out, "</");
  Append(out, tag);
  Append(out, ">\n");
}

// "<array/>" or "<dict/>" for an empty container in the short style;
// false when it is to be written in full.
bool AppendShortEmpty(std::vector<unsigned char>& out, uint32_t depth, std::string_view tag,
                      bool empty, const XmlStyle& style) {
  // A non-empty container, or any container in the long style, falls through so the caller writes
  // opening and closing lines.
  if (!empty || !style.shortEmpty) return false;
  AppendTabs(out, depth);
  out.push_back('<');
  Append(out, tag);
  Append(out, "/>\n");
  return true;
}

// Declared ahead because WriteXmlValue and WriteXmlArray call each other for nested arrays.
void WriteXmlArray(std::vector<unsigned char>& out, const PlistArray& array, uint32_t depth,
                   const XmlStyle& style);

// One value at `depth` TABs.
void WriteXmlValue(std::vector<unsigned char>& out, const PlistNode& node, uint32_t depth,
                   const XmlStyle& style) {
  switch (node.GetType()) {
    case PlistType::String:
      AppendElement(out, depth, "string", static_cast<const PlistString&>(node).text, style.text);
      break;
    case PlistType::Integer: {
      // Integers and Base64 data skip the text rule: digits, '-' and the Base64 alphabet contain
      // no markup characters.
      char digits[24];
      AppendElement(out, depth, "integer",
                    Decimal(static_cast<const PlistInteger&>(node).value, digits));
      break;
    }
    case PlistType::Data:
      AppendElement(out, depth, "data", Base64Encode(static_cast<const PlistData&>(node).bytes));
      break;
    case PlistType::Dict:
      WriteXmlDict(out, static_cast<const PlistDict&>(node), depth, style);
      break;
    case PlistType::Array:
      WriteXmlArray(out, static_cast<const PlistArray&>(node), depth, style);
      break;
  }
}

void WriteXmlArray(std::vector<unsigned char>& out, const PlistArray& array, uint32_t depth,
                   const XmlStyle& style) {
  if (AppendShortEmpty(out, depth, "array", array.items.empty(), style)) return;
  AppendTabs(out, depth);
  Append(out, "<array>\n");
  // Items sit one TAB deeper than the array's own tags.
  for (const auto& item : array.items) WriteXmlValue(out, *item, depth + 1, style);
  AppendTabs(out, depth);
  Append(out, "</array>\n");
}

}  // namespace

void WriteXmlPlist(const PlistDict& root, std::vector<unsigned char>& out, XmlStyle style) {
  Append(out, kHeader);
  WriteXmlDict(out, root, 0, style);
  Append(out, kFooter);
}

void WriteXmlDict(std::vector<unsigned char>& out, const PlistDict& dict, uint32_t depth,
                  XmlStyle style) {
  if (AppendShortEmpty(out, depth, "dict", dict.entries().empty(), style)) return;
  // Keys and their values share this indent; a root dict at depth 0 has its tags flush left and
  // its key lines after one TAB.
  const uint32_t inner = depth + 1;
  AppendTabs(out, depth);
  Append(out, "<dict>\n");
  for (const auto& [key, node] : dict.entries()) {
    AppendElement(out, inner, "key", key, style.text);
    WriteXmlValue(out, *node, inner, style);
  }
  AppendTabs(out, depth);
  Append(out, "</dict>\n");
}

}  // namespace muxbridge
