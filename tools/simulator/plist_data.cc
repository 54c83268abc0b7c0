#include "simulator/plist_data.h"

#include <tinyxml.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "plist/base64.h"
#include "plist/xml_plist_reader.h"

namespace muxbridge::sim {

namespace {

constexpr char kBinaryMagic[] = "bplist00";
constexpr size_t kBinaryTrailerSize = 32;

// The root element of the XML property list `text` when it is a "dict" (the
// document owns it), or null. Deep nesting never reaches the parser, which
// recurses per level, nor an attribute flood, which keeps it busy; both
// bounds are the library reader's.
const TiXmlElement* ParseRootDict(const std::string& text, TiXmlDocument& document) {
  const std::optional<std::string> safe = ParserSafeText(text.c_str());
  if (!safe) return nullptr;
  document.Parse(safe->c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
  const TiXmlElement* plist = document.FirstChildElement("plist");
  const TiXmlElement* root = plist != nullptr ? plist->FirstChildElement() : nullptr;
  return root != nullptr && std::strcmp(root->Value(), "dict") == 0 ? root : nullptr;
}

uint64_t BigEndian(const unsigned char* bytes, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The binary format ends in a trailer naming the top object, whose first
// byte's high half is 0xD for a dict.
bool IsBinaryPlistDict(const std::vector<unsigned char>& bytes) {
  const size_t magicSize = sizeof(kBinaryMagic) - 1;
  if (bytes.size() < magicSize + kBinaryTrailerSize + 1) return false;
  const unsigned char* trailer = bytes.data() + bytes.size() - kBinaryTrailerSize;
  const size_t offsetSize = trailer[6];
  const uint64_t topObject = BigEndian(trailer + 16, 8);
  const uint64_t tableOffset = BigEndian(trailer + 24, 8);
  const uint64_t tableEnd = bytes.size() - kBinaryTrailerSize;
  if (offsetSize == 0 || offsetSize > 8 || tableOffset < magicSize || tableOffset >= tableEnd ||
      topObject >= (tableEnd - tableOffset) / offsetSize) {
    return false;
  }
  const uint64_t objectOffset =
      BigEndian(bytes.data() + tableOffset + topObject * offsetSize, offsetSize);
  return objectOffset >= magicSize && objectOffset < tableOffset &&
         (bytes[objectOffset] >> 4) == 0xD;
}

}  // namespace

bool FindDataValue(const std::string& xml, const std::string& key,
                   std::vector<unsigned char>& out) {
  TiXmlDocument document;
  const TiXmlElement* dict = ParseRootDict(xml, document);
  if (dict == nullptr) return false;
  for (const TiXmlElement* keyElement = dict->FirstChildElement("key"); keyElement != nullptr;
       keyElement = keyElement->NextSiblingElement("key")) {
    const char* text = keyElement->GetText();
    const TiXmlElement* value = keyElement->NextSiblingElement();
    if (text == nullptr || key != text || value == nullptr) continue;
    if (std::strcmp(value->Value(), "data") != 0) return false;
    const char* encoded = value->GetText();
    return Base64Decode(encoded != nullptr ? encoded : "", out);
  }
  return false;
}

bool IsPlistDict(const std::vector<unsigned char>& bytes) {
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kBinaryMagic, 8) == 0) {
    return IsBinaryPlistDict(bytes);
  }
  const std::string text(bytes.begin(), bytes.end());
  if (text.find('\0') != std::string::npos) return false;
  TiXmlDocument document;
  return ParseRootDict(text, document) != nullptr;
}

}  // namespace muxbridge::sim
