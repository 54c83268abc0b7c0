#include "plist/xml_plist_writer.h"

#include <charconv>
#include <string_view>

namespace muxbridge {

namespace {

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr std::string_view kFooter = "</plist>\n";
static_assert(kHeader.size() == 164 && kFooter.size() == 9);

void Append(std::vector<unsigned char>& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void AppendTabs(std::vector<unsigned char>& out, uint32_t count) {
  out.insert(out.end(), count, '\t');
}

// Same text as IntToString, without a temporary string.
void AppendDecimal(std::vector<unsigned char>& out, int32_t value) {
  char digits[16];
  auto result = std::to_chars(digits, digits + sizeof(digits), value);
  Append(out, std::string_view(digits, static_cast<size_t>(result.ptr - digits)));
}

}  // namespace

void WriteXmlPlist(const PlistDict& root, std::vector<unsigned char>& out) {
  Append(out, kHeader);
  WriteXmlDict(out, root, 0);
  Append(out, kFooter);
}

void WriteXmlDict(std::vector<unsigned char>& out, const PlistDict& dict, uint32_t depth) {
  const uint32_t inner = depth + 1;
  AppendTabs(out, depth);
  Append(out, "<dict>\n");
  for (const auto& [key, node] : dict.entries()) {
    AppendTabs(out, inner);
    Append(out, "<key>");
    Append(out, key);
    Append(out, "</key>\n");
    switch (node->GetType()) {
      case PlistType::String:
        AppendTabs(out, inner);
        Append(out, "<string>");
        Append(out, static_cast<const PlistString&>(*node).text);
        Append(out, "</string>\n");
        break;
      case PlistType::Integer:
        AppendTabs(out, inner);
        Append(out, "<integer>");
        AppendDecimal(out, static_cast<const PlistInteger&>(*node).value);
        Append(out, "</integer>\n");
        break;
      case PlistType::Dict:
        WriteXmlDict(out, static_cast<const PlistDict&>(*node), inner);
        break;
    }
  }
  AppendTabs(out, depth);
  Append(out, "</dict>\n");
}

}  // namespace muxbridge
