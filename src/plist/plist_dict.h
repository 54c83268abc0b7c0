#ifndef MUXBRIDGE_PLIST_PLIST_DICT_H_
#define MUXBRIDGE_PLIST_PLIST_DICT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plist/plist_node.h"

namespace muxbridge {

// A dictionary of owned child nodes, kept in byte order of its keys (unsigned
// bytes, a prefix first), which is the order iteration and the writer use.
class PlistDict final : public PlistNode {
 public:
  using Entries = std::map<std::string, std::unique_ptr<PlistNode>>;

  PlistType GetType() const override { return PlistType::Dict; }

  // Each setter updates a node of the same kind in place, or replaces a node
  // of another kind (destroying it) while the key keeps its place. `text` is
  // copied before anything is destroyed, so it may point into the replaced
  // subtree; a null `text` stores the empty text.
  void SetString(const std::string& key, const char* text);
  void SetInteger(const std::string& key, int64_t value);
  void SetData(const std::string& key, std::vector<unsigned char> bytes);
  // The child dict under `key`: the existing one (contents kept) or a new one.
  PlistDict* SetDict(const std::string& key);
  // A new, empty array under `key`, in place of whatever was there.
  PlistArray* SetArray(const std::string& key);
  // Takes `key` and its value out; nothing when it is not there.
  void Remove(const std::string& key);

  const PlistNode* Find(const std::string& key) const;
  // Typed look-ups: false/nullptr when absent or of another kind; the output
  // is left untouched then.
  bool GetString(const std::string& key, std::string& out) const;
  // The integer when it fits 32 bits, as every message field the library
  // reads is 32 bits wide; one that does not fit is not a value of that
  // kind (false), never a wrapped number.
  bool GetInteger(const std::string& key, int32_t& out) const;
  // All 64 bits.
  bool GetInteger64(const std::string& key, int64_t& out) const;
  bool GetData(const std::string& key, std::vector<unsigned char>& out) const;
  const PlistDict* GetDict(const std::string& key) const;
  const PlistArray* GetArray(const std::string& key) const;

  const Entries& entries() const { return entries_; }

 private:
  // Puts `node` under `key`: in place of the node at `it`, or (when `it` is
  // the end) as a new entry at its sorted position.
  void Store(Entries::iterator it, const std::string& key, std::unique_ptr<PlistNode> node);

  Entries entries_;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLIST_PLIST_DICT_H_
