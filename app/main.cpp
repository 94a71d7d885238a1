// konvero: small meetings on a local network. One participant presents the
// screen, the others watch it live.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>

#include "app/desktop_option_names.h"
#include "app/gateway_mode.h"
#include "app/present_mode.h"
#include "app/view_mode.h"
#include "app/window_mode.h"
#include "pack/identity_key.h"
#include "pack/log_writer.h"
#include "portal/protocol/participant_name.h"

namespace {

// The participant's NAME argument: the portal client sends it without the blanks around it, and the
// gateway refuses one that breaks the name rule; here it is refused before anything starts.
const CLI::Validator kParticipantName(
    [](std::string& name) {
      constexpr const char* kTrimmed = " \t\r\n";
      const size_t first = name.find_first_not_of(kTrimmed);
      const std::string sent = first == std::string::npos
                                   ? std::string()
                                   : name.substr(first, name.find_last_not_of(kTrimmed) - first + 1);
      return konvero::portal::IsValidParticipantName(sent)
                 ? std::string()
                 : std::string(konvero::portal::kInvalidNameMessage);
    },
    "NAME");

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Konvero: share your screen with the people in the room, over the local network."};
  app.set_version_flag("--version", "konvero 0.1.0");
  app.footer("Logs are written to " + konvero::pack::LogWriter::DefaultFolder().string() + ".");

  int window_port = 60443;
  app.add_option("--port", window_port,
                 "Without a mode: the port \"Start New Session\" listens on (0: any free port)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();

  konvero::app::GatewayOptions gateway;
  CLI::App* gateway_cmd = app.add_subcommand("gateway", "Run the portal gateway alone (no display needed)");
  gateway_cmd->add_option("--address", gateway.address, "Address to listen on (default: every interface)");
  gateway_cmd->add_option("--port", gateway.port, "Port to listen on (0: any free port)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  gateway_cmd->add_option("--info-file", gateway.info_file, "User info file: loaded at start, saved at stop");
  gateway_cmd->add_option("--log-dir", gateway.log_dir, "Folder of the log files");
  gateway_cmd->add_flag("--write-log", gateway.write_log,
                        "Write the gateway's log of logins and relay events");
  gateway_cmd->add_option("--key-file", gateway.key_file,
                          "The gateway's identity key, made there on first use (default: " +
                              konvero::pack::IdentityKey::DefaultFile().string() + ")");

  konvero::app::PresentOptions present;
  CLI::App* present_cmd =
      app.add_subcommand("present", "Present this display: embedded gateway plus a view-only host");
  present_cmd->add_option("--address", present.address,
                          "Address the gateway listens on (default: every interface)");
  present_cmd->add_option("--port", present.port, "Port to listen on (0: any free port, printed)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  present_cmd->add_option("--display", present.display, "X display to present (default: $DISPLAY)");
  present_cmd->add_option("--color-limit", present.color_limit, konvero::app::kColorLimitHelp)
      ->type_name("exact|16bit|8bit")
      ->transform(CLI::CheckedTransformer(konvero::app::ColorLimitNames(), CLI::ignore_case).description(""));
  present_cmd->add_option("--frame-rate", present.frame_rate, "Frames per second at most (default max)")
      ->transform(CLI::CheckedTransformer(konvero::app::FrameRateNames(), CLI::ignore_case));
  present_cmd->add_option("--blocks", present.blocks, "Send the screen in this many blocks (default 1)")
      ->check(CLI::Range(1, 12));
  present_cmd->add_option("--encoder", present.encoder, "Screen encoder class name (default: the host's)");
  present_cmd->add_option("--log-dir", present.log_dir, "Folder of the log files");
  present_cmd->add_option("--queue-bytes", present.queue_bytes,
                          "Bytes queued for one participant before its screen updates give way to a full "
                          "picture (default: a few full frames)");
  present_cmd->add_flag("--accept-all", present.accept_all,
                        "When the host is set to confirm logins, accept every participant (there is no "
                        "window to ask in)");
  present_cmd->footer(
      "Commands on standard input: list, disconnect NAME, disconnect all, quit.\n"
      "Participants join with: konvero view NAME ADDRESS [--port P]");

  konvero::app::ViewOptions view;
  CLI::App* view_cmd =
      app.add_subcommand("view", "Join a presentation without a window and save what it shows");
  view_cmd->add_option("NAME", view.name, "Your name, as the presenter sees it")
      ->required()
      ->check(kParticipantName);
  view_cmd
      ->add_option("ADDRESS", view.address,
                   "The presenter's meeting link (http://ADDRESS:PORT/#k=IDENTITY), or a bare address "
                   "whose identity is then remembered on first use")
      ->required();
  view_cmd->add_option("--port", view.port, "The presenter's port")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  view_cmd->add_option("--snapshot", view.snapshot,
                       "Write the picture, with the remote pointer, to this PNG at the end");
  view_cmd->add_option("--frames", view.frames, "Stop after this many screen updates")
      ->check(CLI::PositiveNumber);
  view_cmd->add_option("--seconds", view.seconds, "Stop after this many seconds")->check(CLI::PositiveNumber);
  view_cmd->add_flag("--stats", view.stats, "Print frames, bytes and rates every second");
  view_cmd->add_option("--trace", view.trace, "Write one JSON line per applied screen update to this file");
  view_cmd->add_option("--connect-timeout", view.connect_timeout, "Seconds to reach the presenter")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  view_cmd
      ->add_option("--reconnect-for", view.reconnect_for,
                   "Seconds to keep trying when the connection to the presenter is lost (0: give up at once)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  view_cmd->add_option("--log-dir", view.log_dir, "Folder of the log files");
  view_cmd->add_flag("--zlib-only", view.zlib_rows_only,
                     "Take data only as zlib streams, as a participant with an older program does");
  view_cmd->add_flag("--accept-new-identity", view.accept_new_identity,
                     "Join even though the presenter at this address has another identity than last time, "
                     "and remember the new one");
  view_cmd->footer("Exit status: 0 done, 1 failure, 2 session closed by the presenter.");

  konvero::app::JoinOptions join;
  CLI::App* join_cmd = app.add_subcommand("join", "Open the main window already joined to a presentation");
  join_cmd->add_option("NAME", join.name, "Your name, as the presenter sees it")
      ->required()
      ->check(kParticipantName);
  join_cmd
      ->add_option("ADDRESS", join.address,
                   "The presenter's meeting link (http://ADDRESS:PORT/#k=IDENTITY), or a bare address "
                   "whose identity is then remembered on first use")
      ->required();
  join_cmd->add_option("--port", join.port, "The presenter's port")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.footer(app.get_footer() + "\nWithout a mode, konvero opens its main window.");

  CLI11_PARSE(app, argc, argv);
  if (*gateway_cmd) return konvero::app::RunGateway(gateway);
  if (*present_cmd) return konvero::app::RunPresent(present);
  if (*view_cmd) return konvero::app::RunView(view);
  if (*join_cmd) return konvero::app::RunWindows(argc, argv, window_port, join);
  return konvero::app::RunWindows(argc, argv, window_port, std::nullopt);
}
