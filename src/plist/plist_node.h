#ifndef MUXBRIDGE_PLIST_PLIST_NODE_H_
#define MUXBRIDGE_PLIST_PLIST_NODE_H_

#include <cstdint>
#include <string>

namespace muxbridge {

// Kinds of value a message body can hold. The numbers are fixed.
enum class PlistType : int32_t {
  String = 1,
  Integer = 2,
  Dict = 3,
};

// A value in a property-list tree. Trees are built, read and destroyed by one
// thread; a node is owned by the dict that holds it (the root by its user).
class PlistNode {
 public:
  virtual PlistType GetType() const = 0;
  virtual ~PlistNode() = default;
};

// A byte string, stored unchanged (never holds a NUL byte).
class PlistString final : public PlistNode {
 public:
  PlistType GetType() const override { return PlistType::String; }
  std::string text;
};

// A signed 32-bit integer.
class PlistInteger final : public PlistNode {
 public:
  PlistType GetType() const override { return PlistType::Integer; }
  int32_t value = 0;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLIST_PLIST_NODE_H_
