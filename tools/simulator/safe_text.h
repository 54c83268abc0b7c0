// The rules for text the simulator takes from its users (serials, device
// names, settings) and how it writes text from anywhere into XML and into
// lines. A text is safe when it is well-formed UTF-8 without a control
// character: none of C0 (0x00-0x1F), DEL (0x7F) or C1 (U+0080-U+009F).
// Such text is written into a property list as it is, '<', '&' and '>'
// escaped (plist/xml_text.h), and reads back unchanged. Pure functions: callable from any
// thread.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_SAFE_TEXT_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_SAFE_TEXT_H_

#include <string>
#include <string_view>

namespace muxbridge::sim {

bool IsSafeText(std::string_view text);

// True for safe text; otherwise false with `error` set to
// `what` "TEXT": holds a control character or is not UTF-8
// quoting `text` as it is (EscapedText makes it printable).
bool CheckSafeText(std::string_view what, std::string_view text, std::string& error);

// `text` for a line of output: every control character (each byte of a C1
// one), the backslash and every byte outside well-formed UTF-8 written as
// "\xNN"; the rest unchanged. A line that quotes a client's or user's text
// can then neither forge a line, nor drive a terminal, nor stop being UTF-8.
std::string EscapedText(std::string_view text);

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_SAFE_TEXT_H_
