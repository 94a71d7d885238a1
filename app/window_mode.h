// `konvero` without a mode: the main window. `konvero join NAME ADDRESS`: the
// main window, already joined to that presenter.
#pragma once

#include <optional>
#include <string>

namespace konvero::app {

struct JoinOptions {
  std::string name;
  std::string address;
  int port = 60443;
};

// Runs the windows until the main window closes; returns the exit code. "Start New Session"
// listens on `gateway_port` (0: any free port). Without a display it says how to run headless
// and returns 1.
int RunWindows(int argc, char** argv, int gateway_port, const std::optional<JoinOptions>& join);

}  // namespace konvero::app
