// konvero: small meetings on a local network. One participant presents the
// screen, the others watch it live.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "app/GatewayMode.h"
#include "pack/log_writer.h"

int main(int argc, char** argv) {
  CLI::App app{"Konvero: share your screen with the people in the room, over the local network."};
  app.set_version_flag("--version", "konvero 0.1.0");
  app.footer("Logs are written to " + konvero::LogWriter::DefaultFolder().string() + ".");

  konvero::GatewayOptions gateway;
  CLI::App* gatewayCmd = app.add_subcommand("gateway", "Run the portal gateway alone (no display needed)");
  gatewayCmd->add_option("--address", gateway.address, "Address to listen on (default: every interface)");
  gatewayCmd->add_option("--port", gateway.port, "Port to listen on (0: any free port)")->check(CLI::Range(0, 65535))->capture_default_str();
  gatewayCmd->add_option("--info-file", gateway.infoFile, "User info file: loaded at start, saved at stop");
  gatewayCmd->add_option("--log-dir", gateway.logDir, "Folder of the log files");
  gatewayCmd->add_flag("--write-log", gateway.writeLog, "Write the gateway's log of logins and relay events");

  CLI11_PARSE(app, argc, argv);
  if (*gatewayCmd) return konvero::RunGateway(gateway);
  std::printf("%s", app.help().c_str());
  return 0;
}
