// The parts of property lists that the pair-record requests need: "data"
// values, and whether some bytes are a property list whose root is a dictionary, in XML
// or in the binary format. Pure functions: callable from any thread.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_PLIST_DATA_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_PLIST_DATA_H_

#include <string>
#include <vector>

namespace muxbridge::sim {

// The bytes of the "data" value under `key` in the top-level dict of the XML
// property list `xml`; false when there is none or it is not Base64.
bool FindDataValue(const std::string& xml, const std::string& key, std::vector<unsigned char>& out);

// True when `bytes` hold a property list (XML or binary) whose root is a dict.
bool IsPlistDict(const std::vector<unsigned char>& bytes);

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_PLIST_DATA_H_
