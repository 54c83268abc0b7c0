#ifndef MUXBRIDGE_PLIST_PLIST_NODE_H_
#define MUXBRIDGE_PLIST_PLIST_NODE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace muxbridge {

// Kinds of value a message body can hold. The numbers are fixed.
enum class PlistType : int32_t {
  String = 1,
  Integer = 2,
  Dict = 3,
  Array = 4,
  Data = 5,
};

// A value in a property-list tree. Trees are built, read and destroyed by one
// thread; a node is owned by the dict or array that holds it (the root by
// its user).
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

// An integer as it was read or set: 64 bits wide. The messages the library
// reads take its low 32 bits (PlistDict::GetInteger); device properties
// such as a connection speed in bits per second need all of them.
class PlistInteger final : public PlistNode {
 public:
  PlistType GetType() const override { return PlistType::Integer; }
  int64_t value = 0;
};

// Raw bytes ("data", Base64 in XML).
class PlistData final : public PlistNode {
 public:
  PlistType GetType() const override { return PlistType::Data; }
  std::vector<unsigned char> bytes;
};

// An ordered list of owned values.
class PlistArray final : public PlistNode {
 public:
  PlistType GetType() const override { return PlistType::Array; }
  std::vector<std::unique_ptr<PlistNode>> items;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLIST_PLIST_NODE_H_
