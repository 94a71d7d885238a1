// Text from outside (participant names, addresses a client reports, messages)
// made safe to write to a log line or a terminal: nothing in it can start a
// new line, move the cursor, recolour the screen or reorder what follows.
#pragma once

#include <string>
#include <string_view>

namespace konvero::pack {

// The invisible formatting characters that reorder a line or break it: the
// Arabic letter mark, the left-to-right and right-to-left marks, embeddings,
// overrides and isolates, and the line and paragraph separators.
bool IsLineFormattingMark(char32_t code_point);

// Escapes, in UTF-8 text: bytes below 0x20 and 0x7F as \xNN, the backslash as
// \\, C1 control characters (U+0080 to U+009F) and line formatting marks as
// \uNNNN, and each byte of a malformed UTF-8 sequence as \xNN. Every other
// character, in any script, is kept as it is.
std::string EscapeControls(std::string_view text);

}  // namespace konvero::pack
