// Process and session helpers: the terminal services message box, finding another process of
// a program, window stations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace konvero::desktop::host {

// What a missing system facility reports.
inline constexpr std::string_view kNotAvailable = "not available";

// Whether the terminal services functions are there (looked up once).
bool TerminalServicesAvailable();
// Shows a message box in the console session through terminal services and answers whether the
// user chose Yes; nullopt when that is not available (callers then show their own window).
std::optional<bool> SendSessionMessage(std::string_view title, std::string_view text, int timeout_seconds);
// Whether window stations and their desktops (the logon desktop) exist here.
bool WindowStationsAvailable();

// The id of another process whose executable file name (with or without path, compared
// upper-case) is `file_name`, or 0. With `console_only` a match in the console session is taken,
// otherwise the last match; without it the first match.
std::uint32_t FindProcess(std::string_view file_name, bool console_only);

}  // namespace konvero::desktop::host
