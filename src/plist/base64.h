#ifndef MUXBRIDGE_PLIST_BASE64_H_
#define MUXBRIDGE_PLIST_BASE64_H_

#include <string>
#include <string_view>
#include <vector>

namespace muxbridge {

// The Base64 form of "data" values in XML property lists (the standard
// alphabet, '=' padding). Pure functions, callable from any thread.
std::string Base64Encode(const std::vector<unsigned char>& bytes);

// Skips white space; false on any other character outside the alphabet or
// after padding (`out` then holds what came before it).
bool Base64Decode(std::string_view text, std::vector<unsigned char>& out);

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLIST_BASE64_H_
