// Settings that belong to this installation rather than to a run: kept in
// the user's configuration folder, made once on first use.
#pragma once

#include <filesystem>
#include <string>

namespace konvero::app {

// $XDG_CONFIG_HOME/konvero, else ~/.config/konvero.
std::filesystem::path ConfigFolder();

// The default key of the gateway's user info file: 15 characters, generated
// at random on first use and kept readable by this user only.
std::string DefaultInfoFileKey();

}  // namespace konvero::app
