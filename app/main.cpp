// konvero: small meetings on a local network. One participant presents the
// screen, the others watch it live.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "pack/log_writer.h"

int main(int argc, char** argv) {
  CLI::App app{"Konvero: share your screen with the people in the room, over the local network."};
  app.set_version_flag("--version", "konvero 0.1.0");
  app.footer("Logs are written to " + konvero::LogWriter::DefaultFolder().string() + ".");
  CLI11_PARSE(app, argc, argv);
  std::printf("%s", app.help().c_str());
  return 0;
}
