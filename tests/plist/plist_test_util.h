/*
 * Helpers shared by the plist tests. WriteToString runs WriteXmlPlist into a string, and
 * DictDocument wraps raw pairs between kPlistHeader and kPlistFooter. Read parses text into a
 * fresh dict, which stays empty when nothing is readable. SameNode and SameTree recurse into each
 * other to compare trees by structure. Keys lists a dict's keys in iteration order.
 */
#ifndef MUXBRIDGE_TESTS_PLIST_PLIST_TEST_UTIL_H_
#define MUXBRIDGE_TESTS_PLIST_PLIST_TEST_UTIL_H_

#include <algorithm>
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
  // `pairs` is not escaped, so tests can insert damaged or hostile markup directly.
  return kPlistHeader + "<dict>" + pairs + "</dict>\n" + kPlistFooter;
}

// `text` read into a fresh dict.
inline std::unique_ptr<PlistDict> Read(const std::string& text) {
  // ReadXmlPlist reports nothing back here; a failed read shows only as an empty dict.
  auto dict = std::make_unique<PlistDict>();
  ReadXmlPlist(text.c_str(), *dict);
  return dict;
}

// Declared ahead for the mutual recursion with SameNode.
inline bool SameTree(const PlistDict& a, const PlistDict& b);

// Structural equality of two nodes.
inline bool SameNode(const PlistNode& a, const PlistNode& b) {
  // Types are checked first, so the casts below always match both nodes.
  if (a.GetType() != b.GetType()) return false;
  switch (a.GetType()) {
    case PlistType::String:
      return static_cast<const PlistString&>(a).text == static_cast<const PlistString&>(b).text;
    case PlistType::Integer:
      return static_cast<const PlistInteger&>(a).value == static_cast<const PlistInteger&>(b).value;
    case PlistType::Data:
      return static_cast<const PlistData&>(a).bytes == static_cast<const PlistData&>(b).bytes;
    case PlistType::Dict:
      return SameTree(static_cast<const PlistDict&>(a), static_cast<const PlistDict&>(b));
    case PlistType::Array: {
      const auto& left = static_cast<const PlistArray&>(a).items;
      const auto& right = static_cast<const PlistArray&>(b).items;
      // The four-iterator std::equal also compares lengths, so arrays of different sizes are
      // unequal.
      return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                        [](const auto& x, const auto& y) { return SameNode(*x, *y); });
    }
  }
  // Reached only for a type outside the listed cases.
  return false;
}

// Structural equality of two trees.
inline bool SameTree(const PlistDict& a, const PlistDict& b) {
  // Entries are compared pairwise in iteration order: keys must match one for one, with equal
  // nodes under them, and a differing count fails.
  return std::equal(a.entries().begin(), a.entries().end(), b.entries().begin(), b.entries().end(),
                    [](const auto& x, const auto& y) {
                      return x.first == y.first && SameNode(*x.second, *y.second);
                    });
}

// Keys of `dict` in iteration order.
inline std::vector<std::string> Keys(const PlistDict& dict) {
  std::vector<std::string> keys;
  for (const auto& entry : dict.entries()) keys.push_back(entry.first);
  return keys;
}

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTS_PLIST_PLIST_TEST_UTIL_H_
