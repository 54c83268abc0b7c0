/*
 * Implements the keyed setters and typed getters of a plist dict. Every setter that needs a new
 * node ends in Store, which either overwrites the node at a found position or inserts at the key's
 * sorted place. Every getter goes through Find and checks the node's kind before the static_cast.
 */
#include "plist/plist_dict.h"

#include <cstdint>
#include <utility>

namespace muxbridge {

void PlistDict::SetString(const std::string& key, const char* text) {
  if (text == nullptr) text = "";
  auto it = entries_.find(key);
  // A node of the same kind is updated in place without allocating; a node of any other kind is
  // replaced below.
  if (it != entries_.end() && it->second->GetType() == PlistType::String) {
    static_cast<PlistString*>(it->second.get())->text = text;
    return;
  }
  // Built completely before the old node goes: `text` may live inside it.
  auto node = std::make_unique<PlistString>();
  node->text = text;
  Store(it, key, std::move(node));
}

void PlistDict::SetInteger(const std::string& key, int64_t value) {
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second->GetType() == PlistType::Integer) {
    static_cast<PlistInteger*>(it->second.get())->value = value;
    return;
  }
  auto node = std::make_unique<PlistInteger>();
  node->value = value;
  Store(it, key, std::move(node));
}

// Unlike the other setters, this always builds a new node, even over existing data; the bytes are
// moved in, not copied.
void PlistDict::SetData(const std::string& key, std::vector<unsigned char> bytes) {
  auto node = std::make_unique<PlistData>();
  node->bytes = std::move(bytes);
  Store(entries_.find(key), key, std::move(node));
}

PlistArray* PlistDict::SetArray(const std::string& key) {
  auto node = std::make_unique<PlistArray>();
  // The raw pointer is taken before ownership moves into the map, and it stays valid while the
  // entry is neither replaced nor removed.
  PlistArray* array = node.get();
  Store(entries_.find(key), key, std::move(node));
  return array;
}

PlistDict* PlistDict::SetDict(const std::string& key) {
  auto it = entries_.find(key);
  // An existing dict is returned with its contents, so a second dict read under the same key
  // merges into the first.
  if (it != entries_.end() && it->second->GetType() == PlistType::Dict) {
    return static_cast<PlistDict*>(it->second.get());
  }
  auto node = std::make_unique<PlistDict>();
  PlistDict* child = node.get();
  Store(it, key, std::move(node));
  return child;
}

void PlistDict::Store(Entries::iterator it, const std::string& key,
                      std::unique_ptr<PlistNode> node) {
  // `it` comes from a find made just before with no change to the map since, so it is still valid
  // here.
  if (it != entries_.end()) {
    it->second = std::move(node);  // the key keeps its place; the old node goes
  } else {
    entries_.emplace(key, std::move(node));
  }
}

// Erasing a key that is absent does nothing.
void PlistDict::Remove(const std::string& key) { entries_.erase(key); }

const PlistNode* PlistDict::Find(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.get();
}

bool PlistDict::GetString(const std::string& key, std::string& out) const {
  const PlistNode* node = Find(key);
  if (node == nullptr || node->GetType() != PlistType::String) return false;
  out = static_cast<const PlistString*>(node)->text;
  return true;
}

bool PlistDict::GetInteger(const std::string& key, int32_t& out) const {
  int64_t wide = 0;
  // A wide value of 3000000000 exceeds INT32_MAX, so the call returns false and `out` keeps its
  // old value.
  if (!GetInteger64(key, wide) || wide < INT32_MIN || wide > INT32_MAX) return false;
  out = static_cast<int32_t>(wide);
  return true;
}

bool PlistDict::GetInteger64(const std::string& key, int64_t& out) const {
  const PlistNode* node = Find(key);
  if (node == nullptr || node->GetType() != PlistType::Integer) return false;
  out = static_cast<const PlistInteger*>(node)->value;
  return true;
}

bool PlistDict::GetData(const std::string& key, std::vector<unsigned char>& out) const {
  const PlistNode* node = Find(key);
  if (node == nullptr || node->GetType() != PlistType::Data) return false;
  out = static_cast<const PlistData*>(node)->bytes;
  return true;
}

const PlistArray* PlistDict::GetArray(const std::string& key) const {
  const PlistNode* node = Find(key);
  if (node == nullptr || node->GetType() != PlistType::Array) return nullptr;
  return static_cast<const PlistArray*>(node);
}

const PlistDict* PlistDict::GetDict(const std::string& key) const {
  const PlistNode* node = Find(key);
  if (node == nullptr || node->GetType() != PlistType::Dict) return nullptr;
  return static_cast<const PlistDict*>(node);
}

}  // namespace muxbridge
