/*
 * Makes a deep copy of a plist tree. CopyPlist builds a fresh node of the same kind for strings,
 * integers, data and arrays. Dicts go through CopyInto, which rebuilds each entry through the
 * target dict's setters. Array items and nested dicts call back into CopyPlist or CopyInto, so the
 * two functions recurse into each other down to the leaves.
 */
#include "plist/plist_copy.h"

#include "plist/plist_dict.h"

namespace muxbridge {
namespace {

// A dict is filled through its setters, which keep its keys in order.
void CopyInto(const PlistDict& from, PlistDict& to) {
  for (const auto& [key, child] : from.entries()) {
    switch (child->GetType()) {
      case PlistType::String:
        // Passing c_str() copies the whole text only because a PlistString never holds a NUL byte.
        to.SetString(key, static_cast<const PlistString&>(*child).text.c_str());
        break;
      case PlistType::Integer:
        to.SetInteger(key, static_cast<const PlistInteger&>(*child).value);
        break;
      case PlistType::Data:
        to.SetData(key, static_cast<const PlistData&>(*child).bytes);
        break;
      case PlistType::Dict:
        // The key is new in the target, so SetDict returns a fresh, empty child, which the
        // recursion then fills.
        CopyInto(static_cast<const PlistDict&>(*child), *to.SetDict(key));
        break;
      case PlistType::Array: {
        // SetArray gives an empty array, and each item is deep-copied into it in order.
        PlistArray* array = to.SetArray(key);
        for (const auto& item : static_cast<const PlistArray&>(*child).items) {
          array->items.push_back(CopyPlist(*item));
        }
        break;
      }
    }
  }
}

}  // namespace

std::unique_ptr<PlistNode> CopyPlist(const PlistNode& node) {
  switch (node.GetType()) {
    case PlistType::String: {
      auto copy = std::make_unique<PlistString>();
      copy->text = static_cast<const PlistString&>(node).text;
      return copy;
    }
    case PlistType::Integer: {
      auto copy = std::make_unique<PlistInteger>();
      copy->value = static_cast<const PlistInteger&>(node).value;
      return copy;
    }
    case PlistType::Data: {
      auto copy = std::make_unique<PlistData>();
      copy->bytes = static_cast<const PlistData&>(node).bytes;
      return copy;
    }
    case PlistType::Array: {
      auto copy = std::make_unique<PlistArray>();
      for (const auto& item : static_cast<const PlistArray&>(node).items) {
        copy->items.push_back(CopyPlist(*item));
      }
      return copy;
    }
    // The dict case leaves the switch, so every path through the function ends in a return; a dict
    // is built after the switch.
    case PlistType::Dict:
      break;
  }
  auto copy = std::make_unique<PlistDict>();
  CopyInto(static_cast<const PlistDict&>(node), *copy);
  return copy;
}

}  // namespace muxbridge
