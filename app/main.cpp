// konvero: small meetings on a local network. One participant presents the
// screen, the others watch it live.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "app/DesktopOptionNames.h"
#include "app/GatewayMode.h"
#include "app/PresentMode.h"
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

  konvero::PresentOptions present;
  CLI::App* presentCmd = app.add_subcommand("present", "Present this display: embedded gateway plus a view-only host");
  presentCmd->add_option("--address", present.address, "Address the gateway listens on (default: every interface)");
  presentCmd->add_option("--port", present.port, "Port to listen on (0: any free port, printed)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  presentCmd->add_option("--display", present.display, "X display to present (default: $DISPLAY)");
  presentCmd->add_option("--color-limit", present.colorLimit, "Colours sent (default 8bit)")
      ->transform(CLI::CheckedTransformer(konvero::ColorLimitNames(), CLI::ignore_case));
  presentCmd->add_option("--frame-rate", present.frameRate, "Frames per second at most (default max)")
      ->transform(CLI::CheckedTransformer(konvero::FrameRateNames(), CLI::ignore_case));
  presentCmd->add_option("--blocks", present.blocks, "Send the screen in this many blocks (default 1)")
      ->check(CLI::Range(1, 12));
  presentCmd->add_option("--encoder", present.encoder, "Screen encoder class name (default: the host's)");
  presentCmd->add_option("--log-dir", present.logDir, "Folder of the log files");
  presentCmd->footer(
      "Commands on standard input: list, disconnect NAME, disconnect all, quit.\n"
      "Participants join with: konvero view NAME ADDRESS [--port P]");

  CLI11_PARSE(app, argc, argv);
  if (*gatewayCmd) return konvero::RunGateway(gateway);
  if (*presentCmd) return konvero::RunPresent(present);
  std::printf("%s", app.help().c_str());
  return 0;
}
