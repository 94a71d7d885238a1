// The presenter's name as participants see it. The presenter's program logs in under a fixed
// login name; the name people read travels beside it, in the login's "RealName" field, and
// reaches every participant with the presenter's user info.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace konvero::pack {
class Record;
}  // namespace konvero::pack

namespace konvero::app {

inline constexpr const char* kRealNameField = "RealName";
// The gateway's copy of a login field, as participants receive it.
inline constexpr const char* kRealNameInfo = "info_RealName";
// Characters of a presenter's name kept; the rest is cut.
inline constexpr std::size_t kMaxPresenterNameLength = 60;

// `text` without control characters and blanks at either end, cut to kMaxPresenterNameLength
// characters (never inside a UTF-8 sequence).
std::string CleanPresenterName(std::string_view text);
// The user's full name from the password entry (its comment's first field), else the login
// name; empty when neither is known.
std::string OsUserFullName();
// The name the presenter `host` logged in with, from a participant's user infos (cleaned): empty
// when it sent none (an older presenter).
std::string PresenterNameFromInfos(const pack::Record& infos, const std::string& host);

}  // namespace konvero::app
