// Why a meeting cannot take participants because its port cannot be listened on, in the words
// the presenter window and `konvero present` both use.
#pragma once

#include <string>

namespace konvero::app {

// `error` is the network library's message (a source location it appends, " [...]", is dropped).
std::string ListenProblemText(int port, const std::string& error);

}  // namespace konvero::app
