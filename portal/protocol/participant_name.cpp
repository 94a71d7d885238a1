/*
 * Decides whether a login name is acceptable and keeps no state between calls.
 * IsValidParticipantName checks the ends and the byte length, then walks the UTF-8 once, sending
 * one-byte characters to an ASCII test and longer ones to a test by Unicode category. The first
 * character that fails ends the walk.
 */
#include "portal/protocol/participant_name.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace konvero::portal {

static_assert(kMaxNameCharacters == 40 && kInvalidNameMessage.find("1 to 40 ") != std::string_view::npos,
              "the refusal states the length limit");

namespace {

// The characters the gateway's records cannot hold in a user name.
constexpr std::string_view kReservedCharacters = "\":;=";

// Space is the one byte up to 0x20 that passes. Symbols such as + and $ pass too, unlike symbols
// beyond ASCII.
bool IsAllowedAscii(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7F) return byte == ' ';
  return kReservedCharacters.find(c) == std::string_view::npos;
}

bool IsAllowedBeyondAscii(UChar32 c) {
  // Zero-width non-joiner and joiner: part of how some scripts write words.
  if (c == 0x200C || c == 0x200D) return true;
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    // Symbols, emoji, the no-break space and format characters such as U+202E end here.
    default:
      return false;
  }
}

}  // namespace

bool IsValidParticipantName(std::string_view name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  // Longer than the longest name of 4-byte characters: refused before decoding.
  if (name.size() > kMaxNameCharacters * 4) return false;
  const auto length = static_cast<int32_t>(name.size());
  size_t characters = 0;
  for (int32_t i = 0; i < length;) {
    if (bytes[i] < 0x80) {
      if (!IsAllowedAscii(static_cast<char>(bytes[i++]))) return false;
    } else {
      UChar32 c;
      U8_NEXT(bytes, i, length, c);
      // U8_NEXT gives a negative c for ill-formed UTF-8.
      if (c < 0 || !IsAllowedBeyondAscii(c)) return false;
    }
    // Counts code points, so a letter with a separate combining mark uses two of the 40.
    if (++characters > kMaxNameCharacters) return false;
  }
  return true;
}

}  // namespace konvero::portal
