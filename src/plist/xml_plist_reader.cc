#include "plist/xml_plist_reader.h"

#include <tinyxml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plist/base64.h"

namespace muxbridge {

namespace {

// The parser may step up to three bytes past the terminating NUL (after a
// truncated multi-byte character); these NULs stop it wherever it lands.
constexpr size_t kParsePadding = 8;

// The continuation bytes the parser takes after a lead byte `c`: its
// reading of a multi-byte character, whatever the bytes are. Bytes that
// lead no UTF-8 character (0xC0, 0xC1, 0xF5 and up) it takes alone.
size_t ContinuationBytes(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 1;
  if (c >= 0xE0 && c <= 0xEF) return 2;
  if (c >= 0xF0 && c <= 0xF4) return 3;
  return 0;
}

// Whether the character that starts at `i` of `text` (`length` bytes) is
// whole: every byte its lead announces is there and none is ASCII, which
// the parser would otherwise swallow ('<' of a closing tag, say).
bool WholeCharacter(const unsigned char* text, size_t length, size_t i) {
  const size_t continuation = ContinuationBytes(text[i]);
  for (size_t k = 1; k <= continuation; ++k) {
    if (i + k >= length || text[i + k] < 0x80) return false;
  }
  return true;
}

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsAsciiLetterOrDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Bytes that start an element name for the parser: its letter test accepts
// every byte from 0x7F up.
bool IsNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x7F;
}

// Walks the element structure the way the parser tokenises it, tracking the
// nesting depth and the attributes of each start tag. Where its reading and
// the parser's could differ, it gives up structure and counts every
// remaining '<' as a further level and every remaining '=' as an attribute
// of one element, which can only over-count. That keeps the bounds sound for
// hostile text while staying exact for the documents the daemon sends.
class ShapeScan {
 public:
  ShapeScan(const char* text, const XmlShape& limits)
      : text_(reinterpret_cast<const unsigned char*>(text)),
        length_(std::strlen(text)),
        limits_(limits),
        end_(FindUnsafeStep()) {}

  XmlShape Run() {
    shape_.depth = Structure();
    return shape_;
  }

 private:
  // The deepest nesting; attributes go to shape_ as they are found.
  int Structure() {
    size_t i = 0;
    while (i < end_) {
      if (text_[i] != '<') {
        ++i;
        continue;
      }
      std::optional<int> stopped = Markup(i);
      if (stopped) return *stopped;
    }
    return end_ < length_ ? CountRest(end_) : deepest_;
  }

  // The markup that starts with the '<' at `i`, which moves past it; the
  // scan's result when it has to stop there.
  std::optional<int> Markup(size_t& i) {
    const unsigned char next = Peek(i + 1);
    bool ok = true;
    if (next == '/') {
      // At depth 0 the parser reads "</" as an unknown construct up to '>'.
      if (depth_ == 0) return CountRest(i);
      --depth_;
      i += 2;
    } else if (IsNameStart(next)) {
      if (++depth_ > limits_.depth) return depth_;
      deepest_ = std::max(deepest_, depth_);
      ok = ScanTag(i + 2, i, false);
      if (shape_.attributes > limits_.attributes) return deepest_;
    } else if (next == '?') {
      ok = ScanTag(i + 2, i, true);
    } else if (StartsWith(i, "<!--")) {
      ok = SkipPast(i + 4, "-->", i);
    } else if (StartsWith(i, "<![CDATA[")) {
      ok = SkipPast(i + 9, "]]>", i);
    } else if (next == '!') {
      ok = ScanUnknown(i + 2, i);
    } else {
      ok = false;  // a stray '<': not in the messages we read
    }
    if (!ok) return CountRest(i);
    return std::nullopt;
  }

  bool StartsWith(size_t i, std::string_view prefix) const {
    return end_ - i >= prefix.size() && std::memcmp(text_ + i, prefix.data(), prefix.size()) == 0;
  }

  // A comment or CDATA section, whose body the parser takes byte by byte up
  // to the first `close`; `i` moves past that. Without one the parser takes
  // the rest of the text, and so does the scan.
  bool SkipPast(size_t from, std::string_view close, size_t& i) {
    for (size_t j = from; j < end_; ++j) {
      if (StartsWith(j, close)) {
        i = j + close.size();
        return true;
      }
    }
    // Not closed before the end the scan trusts: count what follows.
    return false;
  }

  unsigned char Peek(size_t i) const { return i < end_ ? text_[i] : 0; }

  // The first position from which the parser might consume an ASCII byte as
  // part of something longer: a lead byte of a multi-byte character followed
  // by too few continuation bytes, or a numeric character reference whose
  // text up to the next ';' is not plain alphanumeric (the parser takes the
  // whole stretch as one character). Before it, '<', '>', '/' and quotes mean
  // the same to the scan and the parser.
  size_t FindUnsafeStep() const {
    for (size_t i = 0; i < length_; ++i) {
      unsigned char c = text_[i];
      if (c >= 0xC0) {
        if (!WholeCharacter(text_, length_, i)) return i;
        i += ContinuationBytes(c);  // the parser's character, read as one
      } else if (c == '&' && i + 1 < length_ && text_[i + 1] == '#') {
        size_t k = i + 2;
        while (k < length_ && text_[k] != ';') {
          if (!IsAsciiLetterOrDigit(text_[k]) && text_[k] != '#') return i;
          ++k;
        }
        if (k == length_) return i;
        i = k;
      }
    }
    return length_;
  }

  // Inside a start tag, or a "<?" declaration (`declaration`), from `j` to
  // its closing '>'; on success `i` moves past it. Values are quoted right
  // after '='. A start tag's values may hold anything, and "/>" closes the
  // element at once. The parser reads a declaration's quoted values only
  // after certain names and then lets them hold '>'; with quotes allowed only
  // after '=' and values free of '<', '>', '=' and quotes, every reading ends
  // at the same '>'.
  // Each attribute of a start tag takes an '=' outside the quoted values.
  bool ScanTag(size_t j, size_t& i, bool declaration) {
    bool afterEquals = false;
    int equals = 0;
    while (j < end_) {
      unsigned char c = text_[j];
      if (c == '>') {
        i = j + 1;
        if (!declaration) shape_.attributes = std::max(shape_.attributes, equals);
        return true;
      }
      if (c == '<') return false;
      if (c == '/' && !declaration) {
        if (Peek(j + 1) != '>') return false;
        --depth_;
        i = j + 2;
        shape_.attributes = std::max(shape_.attributes, equals);
        return true;
      }
      if (c == '"' || c == '\'') {
        if (!afterEquals || !SkipQuoted(j, declaration)) return false;
        afterEquals = false;
        continue;
      }
      if (c == '=') {
        afterEquals = true;
        ++equals;
      } else if (!IsSpace(c)) {
        afterEquals = false;
      }
      ++j;
    }
    return false;
  }

  // The value quoted at `j`, which moves past its closing quote; false when
  // it is not closed, or holds what a declaration's value must not.
  bool SkipQuoted(size_t& j, bool declaration) const {
    const unsigned char quote = text_[j];
    size_t close = j + 1;
    while (close < end_ && text_[close] != quote) {
      unsigned char v = text_[close];
      if (declaration && (v == '<' || v == '>' || v == '=' || v == '"' || v == '\'')) {
        return false;
      }
      ++close;
    }
    if (close >= end_) return false;
    j = close + 1;
    return true;
  }

  // "<!DOCTYPE ...>" and the like: the parser reads to the first '>',
  // quotes or not.
  bool ScanUnknown(size_t j, size_t& i) {
    while (j < end_ && text_[j] != '>') {
      if (text_[j] == '<') return false;
      ++j;
    }
    if (j >= end_) return false;
    i = j + 1;
    return true;
  }

  int CountRest(size_t from) {
    int depth = depth_;
    int equals = 0;
    for (size_t k = from; k < length_; ++k) {
      if (text_[k] == '<' && ++depth > limits_.depth) return depth;
      if (text_[k] == '=' && ++equals > limits_.attributes) break;
    }
    shape_.attributes = std::max(shape_.attributes, equals);
    return std::max(deepest_, depth);
  }

  const unsigned char* text_;
  size_t length_;
  XmlShape limits_;
  size_t end_;
  int depth_ = 0;
  int deepest_ = 0;
  XmlShape shape_;
};

// strtoll's reading in base 10; nothing for a number beyond the 64-bit
// limits, which is no integer the reader can hold.
std::optional<int64_t> IntegerFromText(const char* text) {
  if (text == nullptr) return 0;
  const int savedErrno = errno;
  errno = 0;
  const long long wide = std::strtoll(text, nullptr, 10);
  const bool outOfRange = errno == ERANGE;
  errno = savedErrno;
  if (outOfRange) return std::nullopt;
  return wide;
}

// Base64 up to the first character outside the alphabet.
std::vector<unsigned char> DataFromText(const char* text) {
  std::vector<unsigned char> bytes;
  Base64Decode(text != nullptr ? text : "", bytes);
  return bytes;
}

void ReadXmlDict(const TiXmlElement* dictElement, PlistDict& into);
void ReadXmlArray(const TiXmlElement* arrayElement, PlistArray& into);

// The value of an array item, or null for an element the reader skips.
std::unique_ptr<PlistNode> ReadArrayItem(const TiXmlElement* element) {
  const char* name = element->Value();
  if (std::strcmp(name, "string") == 0) {
    auto node = std::make_unique<PlistString>();
    if (const char* text = element->GetText()) node->text = text;
    return node;
  }
  if (std::strcmp(name, "integer") == 0) {
    const std::optional<int64_t> value = IntegerFromText(element->GetText());
    if (!value) return nullptr;
    auto node = std::make_unique<PlistInteger>();
    node->value = *value;
    return node;
  }
  if (std::strcmp(name, "data") == 0) {
    auto node = std::make_unique<PlistData>();
    node->bytes = DataFromText(element->GetText());
    return node;
  }
  if (std::strcmp(name, "dict") == 0) {
    auto node = std::make_unique<PlistDict>();
    ReadXmlDict(element, *node);
    return node;
  }
  if (std::strcmp(name, "array") == 0) {
    auto node = std::make_unique<PlistArray>();
    ReadXmlArray(element, *node);
    return node;
  }
  return nullptr;
}

// The items of the "array" element `arrayElement`, in order; elements the
// reader does not know are left out.
void ReadXmlArray(const TiXmlElement* arrayElement, PlistArray& into) {
  for (const TiXmlElement* item = arrayElement->FirstChildElement(); item != nullptr;
       item = item->NextSiblingElement()) {
    if (std::unique_ptr<PlistNode> node = ReadArrayItem(item))
      into.items.push_back(std::move(node));
  }
}

// Stores the value element `valueElement` under `key` in `into`. A dict
// under a key that holds one already merges into it.
void ReadXmlValue(const std::string& key, const TiXmlElement* valueElement, PlistDict& into) {
  const char* name = valueElement->Value();
  if (std::strcmp(name, "string") == 0) {
    into.SetString(key, valueElement->GetText());
  } else if (std::strcmp(name, "integer") == 0) {
    // One that does not fit is no value: not even an earlier one of the key
    // stays.
    if (const std::optional<int64_t> value = IntegerFromText(valueElement->GetText())) {
      into.SetInteger(key, *value);
    } else {
      into.Remove(key);
    }
  } else if (std::strcmp(name, "data") == 0) {
    into.SetData(key, DataFromText(valueElement->GetText()));
  } else if (std::strcmp(name, "dict") == 0) {
    ReadXmlDict(valueElement, *into.SetDict(key));
  } else if (std::strcmp(name, "array") == 0) {
    ReadXmlArray(valueElement, *into.SetArray(key));
  }
  // Anything else is dropped with its key.
}

// Adds the key/value pairs of the "dict" element `dictElement` (null: none)
// to `into`, recursing into nested dicts and arrays.
void ReadXmlDict(const TiXmlElement* dictElement, PlistDict& into) {
  if (dictElement == nullptr) return;
  const TiXmlElement* keyElement = dictElement->FirstChildElement("key");
  while (keyElement != nullptr) {
    const TiXmlElement* valueElement = keyElement->NextSiblingElement();
    if (valueElement == nullptr) return;
    const char* keyText = keyElement->GetText();
    ReadXmlValue(keyText != nullptr ? keyText : "", valueElement, into);
    // Values without a key before them are never read.
    keyElement = valueElement->NextSiblingElement("key");
  }
}

}  // namespace

XmlShape ScanXmlShape(const char* text, const XmlShape& limits) {
  if (text == nullptr) return XmlShape{};
  return ShapeScan(text, limits).Run();
}

std::optional<std::string> ParserSafeText(const char* text) {
  if (text == nullptr) return std::nullopt;
  const size_t length = std::strlen(text);
  std::string safe;
  safe.reserve(length + kParsePadding);
  safe.assign(text, length);
  // The parser takes a lead byte and the bytes its value announces as one
  // character, whatever they are: a truncated character would swallow the
  // '<' of a closing tag after it and nest what follows one level deeper.
  // One pass, left to right, as the parser reads: the bytes a whole
  // character takes are its own, never the start of another.
  auto* bytes = reinterpret_cast<unsigned char*>(safe.data());
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] < 0xC0) continue;
    if (WholeCharacter(bytes, length, i)) {
      i += ContinuationBytes(bytes[i]);
    } else {
      bytes[i] = '?';
    }
  }
  // The parser recurses per element level (and so does the document's
  // destructor), and checks each attribute against all earlier ones of its
  // element: deep or wide text must never reach it.
  const XmlShape limits{kMaxXmlNestingDepth, kMaxXmlAttributes};
  const XmlShape shape = ScanXmlShape(safe.c_str(), limits);
  if (shape.depth > limits.depth || shape.attributes > limits.attributes) return std::nullopt;
  safe.append(kParsePadding, '\0');
  return safe;
}

void ReadXmlPlist(const char* text, PlistDict& into) {
  std::optional<std::string> safe = ParserSafeText(text);
  if (!safe) return;
  // The parse result is not consulted: a damaged text still yields the
  // elements linked before the damage, and some malformed texts "succeed"
  // with no root at all. Only the elements found count.
  TiXmlDocument document;
  document.Parse(safe->c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
  const TiXmlElement* plist = document.FirstChildElement("plist");
  if (plist != nullptr) ReadXmlDict(plist->FirstChildElement("dict"), into);
}

}  // namespace muxbridge
