#ifndef MUXBRIDGE_TESTS_PLIST_PLIST_TEST_UTIL_H_
#define MUXBRIDGE_TESTS_PLIST_PLIST_TEST_UTIL_H_

#include <memory>
#include <string>
#include <vector>

#include "plist/plist_dict.h"
#include "plist/xml_plist_reader.h"
#include "plist/xml_plist_writer.h"
#include "support/golden_requests.h"

namespace muxbridge::testing {

// The whole document `root` is written as.
inline std::string WriteToString(const PlistDict& root) {
  std::vector<unsigned char> out;
  WriteXmlPlist(root, out);
  return std::string(out.begin(), out.end());
}

// A document whose top-level dict holds `pairs` verbatim.
inline std::string DictDocument(const std::string& pairs) {
  return kPlistHeader + "<dict>" + pairs + "</dict>\n" + kPlistFooter;
}

// `text` read into a fresh dict.
inline std::unique_ptr<PlistDict> Read(const std::string& text) {
  auto dict = std::make_unique<PlistDict>();
  ReadXmlPlist(text.c_str(), *dict);
  return dict;
}

// Structural equality of two trees.
inline bool SameTree(const PlistDict& a, const PlistDict& b) {
  if (a.entries().size() != b.entries().size()) return false;
  auto other = b.entries().begin();
  for (const auto& [key, node] : a.entries()) {
    if (key != other->first || node->GetType() != other->second->GetType()) return false;
    switch (node->GetType()) {
      case PlistType::String:
        if (static_cast<const PlistString&>(*node).text !=
            static_cast<const PlistString&>(*other->second).text) {
          return false;
        }
        break;
      case PlistType::Integer:
        if (static_cast<const PlistInteger&>(*node).value !=
            static_cast<const PlistInteger&>(*other->second).value) {
          return false;
        }
        break;
      case PlistType::Dict:
        if (!SameTree(static_cast<const PlistDict&>(*node),
                      static_cast<const PlistDict&>(*other->second))) {
          return false;
        }
        break;
    }
    ++other;
  }
  return true;
}

// Keys of `dict` in iteration order.
inline std::vector<std::string> Keys(const PlistDict& dict) {
  std::vector<std::string> keys;
  for (const auto& entry : dict.entries()) keys.push_back(entry.first);
  return keys;
}

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTS_PLIST_PLIST_TEST_UTIL_H_
