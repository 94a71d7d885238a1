// konvero: small meetings on a local network. One participant presents the
// screen, the others watch it live.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "app/DesktopOptionNames.h"
#include "app/GatewayMode.h"
#include "app/PresentMode.h"
#include "app/ViewMode.h"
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

  konvero::ViewOptions view;
  CLI::App* viewCmd = app.add_subcommand("view", "Join a presentation without a window and save what it shows");
  viewCmd->add_option("NAME", view.name, "Your name, as the presenter sees it")->required();
  viewCmd->add_option("ADDRESS", view.address, "The presenter's address")->required();
  viewCmd->add_option("--port", view.port, "The presenter's port")->check(CLI::Range(1, 65535))->capture_default_str();
  viewCmd->add_option("--snapshot", view.snapshot, "Write the picture, with the remote pointer, to this PNG at the end");
  viewCmd->add_option("--frames", view.frames, "Stop after this many screen updates")->check(CLI::PositiveNumber);
  viewCmd->add_option("--seconds", view.seconds, "Stop after this many seconds")->check(CLI::PositiveNumber);
  viewCmd->add_flag("--stats", view.stats, "Print frames, bytes and rates every second");
  viewCmd->add_option("--trace", view.trace, "Write one JSON line per applied screen update to this file");
  viewCmd->add_option("--connect-timeout", view.connectTimeout, "Seconds to reach the presenter")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  viewCmd->add_option("--log-dir", view.logDir, "Folder of the log files");
  viewCmd->footer("Exit status: 0 done, 1 failure, 2 session closed by the presenter.");

  CLI11_PARSE(app, argc, argv);
  if (*gatewayCmd) return konvero::RunGateway(gateway);
  if (*presentCmd) return konvero::RunPresent(present);
  if (*viewCmd) return konvero::RunView(view);
  std::printf("%s", app.help().c_str());
  return 0;
}
