#ifndef MUXBRIDGE_PLIST_PLIST_COPY_H_
#define MUXBRIDGE_PLIST_PLIST_COPY_H_

#include <memory>

#include "plist/plist_node.h"

namespace muxbridge {

// A deep copy of `node` and everything under it, owned by the caller.
// Callable from any thread for a tree no thread changes meanwhile.
std::unique_ptr<PlistNode> CopyPlist(const PlistNode& node);

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLIST_PLIST_COPY_H_
