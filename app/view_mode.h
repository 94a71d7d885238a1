// `konvero view NAME ADDRESS`: joins a presentation without a window, decodes
// the presenter's screen and writes it (with the remote pointer) to a PNG.
#pragma once

#include <optional>
#include <string>

namespace konvero::app {

struct ViewOptions {
  std::string name;
  std::string address;  // a meeting link (the identity is then checked strictly) or a bare address
  int port = 60443;     // for a bare address without a port
  bool accept_new_identity = false;  // join a known address whose identity changed, and remember the new one
  std::string snapshot;              // PNG written at the end; empty: none
  std::optional<int> frames;         // stop after this many decoded updates
  std::optional<double> seconds;     // stop after this long
  bool stats = false;                // frames, bytes and rates every second
  std::string trace;                 // JSON lines, one per applied update; empty: none
  double connect_timeout = 10;       // seconds to reach the presenter and log in
  double reconnect_for = 120;        // seconds to get a lost connection back; 0: end at once
  std::string log_dir;
  bool zlib_rows_only = false;  // read zlib rows only, as a participant with an older program
};

// Exit codes: 0 done, 1 failure (presenter unreachable, session terminated, no
// picture, file not written), 2 session closed by the presenter.
inline constexpr int kViewFailed = 1;
inline constexpr int kViewClosedByPresenter = 2;

int RunView(const ViewOptions& options);

}  // namespace konvero::app
