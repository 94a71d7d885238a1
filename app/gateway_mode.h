// `konvero gateway`: the portal gateway alone, without a display.
#pragma once

#include <string>

namespace konvero::app {

struct GatewayOptions {
  std::string address;  // empty: every interface
  int port = 60443;
  std::string info_file;
  std::string log_dir;
  bool write_log = false;
  std::string key_file;  // the identity key; empty: the one in the user's configuration folder
};

// Runs until SIGINT or SIGTERM; returns the process exit code.
int RunGateway(const GatewayOptions& options);

}  // namespace konvero::app
