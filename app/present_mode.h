// `konvero present`: the embedded gateway and a view-only desktop host on this
// display, with the presenter's actions as command lines on standard input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "desktop/protocol/desktop_constants.h"

namespace konvero::app {

struct PresentOptions {
  std::string address;  // where the gateway listens; empty: every interface
  int port = 60443;     // 0: any free port
  std::string display;  // empty: $DISPLAY
  std::string log_dir;
  // The presenter's name as participants see it; empty: the user's full name.
  std::string name;
  // The host's own settings; unset ones keep the host's defaults, except the colours: exact
  // unless asked otherwise (kDefaultColorLimit).
  std::optional<desktop::ColorLimit> color_limit;
  std::optional<desktop::FrameRate> frame_rate;
  std::optional<int> blocks;  // screen sent in 1..12 blocks
  std::optional<std::string> encoder;
  // Bytes the gateway may queue for one participant before it drops that participant's screen
  // updates for a full picture; unset: the gateway's default.
  std::optional<size_t> queue_bytes;
  // Answer yes when the host asks whether a participant may watch (nobody is there to answer).
  bool accept_all = false;
};

// Runs until SIGINT, SIGTERM, SIGHUP or the "quit" command (each ends the meeting for everyone); returns the
// exit code.
int RunPresent(const PresentOptions& options);

}  // namespace konvero::app
