// Texts from outside (serials, the daemon's words, what the user typed)
// made fit for a terminal, so that none can drive it, forge a line, or
// change how the rest of a line shows. The one escaping of the program:
// every line it writes passes through it. Pure functions; callable from
// any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_TERMINAL_TEXT_H_
#define MUXBRIDGE_TOOLS_CLI_TERMINAL_TEXT_H_

#include <string>
#include <string_view>

namespace muxbridge::cli {

enum class Backslash {
  Doubled,  // a text from outside reads back unambiguously
  Kept,     // a whole line whose texts from outside were escaped already
};

// `text` with printable ASCII and well-formed UTF-8 kept, and written as
// \xHH for each of its bytes: a byte that is not well-formed UTF-8, a C0 or
// C1 control, DEL, a Unicode format character (category Cf: directional
// overrides and isolates, zero-width characters, the byte order mark, tags,
// ...), and the line and paragraph separators.
std::string PrintableText(std::string_view text, Backslash backslash = Backslash::Doubled);

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_TERMINAL_TEXT_H_
