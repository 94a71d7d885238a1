/*
 * Rewrites text so that control characters, ill-formed UTF-8 and marks that change line breaks or
 * text direction show as visible escapes, while other characters but the backslash pass unchanged.
 */
#include "pack/control_escape.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace konvero::pack {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

void AppendByteEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

// Writes four hex digits, which is enough for the code points passed here, 0x2069 at most.
void AppendCodePointEscape(std::string& out, char32_t code_point) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code_point >> shift) & 0xF];
}

}  // namespace

bool IsLineFormattingMark(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      if (lead < 0x20 || lead == 0x7F) {
        AppendByteEscape(out, lead);
      } else if (lead == '\\') {
        // Doubled, so a backslash in the text can't be taken for the start of an escape.
        out += "\\\\";
      } else {
        out += static_cast<char>(lead);
      }
      continue;
    }
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      for (int32_t k = start; k < i; ++k) AppendByteEscape(out, bytes[k]);
    } else if ((c >= 0x80 && c <= 0x9F) || IsLineFormattingMark(static_cast<char32_t>(c))) {
      AppendCodePointEscape(out, static_cast<char32_t>(c));
    } else {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace konvero::pack
