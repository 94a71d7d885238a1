// The status page: the request that asks for it and the rules that turn the
// first chunk of the answer into the status-bar caption.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace konvero::tcp {

// The request, line by line with CR LF, ended by an empty line.
std::string BuildStatusRequest(std::string_view host, std::string_view path);

// The caption a chunk of the answer carries, as UTF-8: the status line (the
// text before the first CR) must contain "200"; "Content-Length:" (exact case)
// gives, after optional blanks, the count of bytes that end the chunk and form
// the caption. Nothing when a rule fails, when the count is no number, or when
// the chunk does not hold the whole body (an answer split over chunks).
std::optional<std::string> StatusCaption(std::string_view chunk);

// UTF-8 text of fetched bytes: kept when they are UTF-8 already, otherwise
// each byte is taken as the character of its code (Latin-1).
std::string FetchedTextToUtf8(std::string_view bytes);

}  // namespace konvero::tcp
