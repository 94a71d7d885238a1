// The rule for the names people log in with, shared by the gateway, which
// refuses a login that breaks it, and by every client, which checks a name
// before sending it. The refusal says the rule in the words of
// kInvalidNameMessage, wherever it is shown.
#pragma once

#include <cstddef>
#include <string_view>

namespace konvero::portal {

// A name longer than this is refused. 40 characters hold a full name with a
// middle name or a family's two names ("Maria-Fernanda Rodríguez de la Cruz"
// has 35) and still fit the presenter's participant column and one console
// line "Joined: NAME (ADDRESS)" of 80 columns.
inline constexpr size_t kMaxNameCharacters = 40;

inline constexpr std::string_view kInvalidNameMessage =
    "Not a valid name. Use 1 to 40 letters (of any script), digits, spaces and punctuation other than "
    "\" : ; =, with no space at the start or the end.";

// True when `name` keeps the rule: valid UTF-8 of 1 to kMaxNameCharacters
// characters, each a letter of any script (with its combining marks and the
// zero-width joiners some scripts write with), a decimal digit, the space or
// a punctuation mark (the printable ASCII symbols count as punctuation) other
// than the double quote, colon, semicolon and equals sign, which the gateway's
// records cannot hold; no space at the start or the end. Control characters
// (C0, DEL, C1) and invisible formatting characters, such as the marks that
// reorder a line, are refused.
bool IsValidParticipantName(std::string_view name);

}  // namespace konvero::portal
