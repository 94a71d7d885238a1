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
      // Space, tab, carriage return and line feed are cut at both ends; blanks inside the name
      // stay.
      constexpr const char* kTrimmed = " \t\r\n";
      // A name of blanks alone gives npos here. The test below turns that into an empty string,
      // because substr would throw for a start beyond the end. For "  Ann " the first index is 2
      // and the last is 4, so 4 - 2 + 1 = 3 characters are kept: "Ann".
      const size_t first = name.find_first_not_of(kTrimmed);
      const std::string sent = first == std::string::npos
                                   ? std::string()
                                   : name.substr(first, name.find_last_not_of(kTrimmed) - first + 1);
      // For CLI11 an empty result means the value passed, and other text is the error shown to the
      // user. Only the trimmed copy is judged; `name` itself is not changed, so the option keeps
      // the blanks that were typed.
      return konvero::portal::IsValidParticipantName(sent)
                 ? std::string()
                 : std::string(konvero::portal::kInvalidNameMessage);
    },
    "NAME");

}  // namespace

// Declares the options and the four modes, parses once, then hands the filled option struct to the
// function that runs the chosen mode. CLI11 keeps references to the struct fields, so the structs
// are locals of main and outlive the parse. The value a field has before the parse is its default
// when the option is left out.
int main(int argc, char** argv) {
  CLI::App app{"Konvero: share your screen with the people in the room, over the local network."};
  app.set_version_flag("--version", "konvero 0.1.0");
  // The log folder is worked out when the help is built, so the help names the real path on this
  // computer. One more line is added to this footer after the modes are declared.
  app.footer(
      "A meeting: the presenter runs konvero (Present) or konvero present and shares the meeting link it "
      "shows, http://ADDRESS:PORT/#k=IDENTITY. Participants open that link in a web browser (nothing to "
      "install), or join with the Konvero window (Join), konvero join NAME LINK, or konvero view NAME LINK.\n"
      "Logs are written to " +
      konvero::pack::LogWriter::DefaultFolder().string() + ".");

  // This --port belongs to the program itself and is separate from the --port of a mode. What
  // counts is its place on the command line: in "konvero --port 5000 join Ann LINK --port 6000",
  // window_port becomes 5000 and join.port 6000.
  int window_port = 60443;
  app.add_option("--port", window_port,
                 "Without a mode: the port a meeting started with Present takes participants on (0: any "
                 "free port)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();

  // One struct per mode, so options with the same name, such as --port and --log-dir, do not
  // overwrite each other across modes.
  konvero::app::GatewayOptions gateway;
  CLI::App* gateway_cmd = app.add_subcommand(
      "gateway", "Run only the server that presenters and participants meet on (no display needed)");
  gateway_cmd->add_option("--address", gateway.address, "Address to listen on (default: every interface)");
  // Zero is allowed where a port is listened on, since the system then picks a free one. The modes
  // that connect to a presenter start their range at 1. capture_default_str puts the field's
  // present value into the help, so it has to run while the field still holds the default.
  gateway_cmd->add_option("--port", gateway.port, "Port to listen on (0: any free port)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  gateway_cmd->add_option("--info-file", gateway.info_file, "User info file: loaded at start, saved at stop");
  gateway_cmd->add_option("--log-dir", gateway.log_dir, "Folder of the log files");
  gateway_cmd->add_flag("--write-log", gateway.write_log, "Log every login and logout");
  gateway_cmd->add_option("--key-file", gateway.key_file,
                          "The gateway's identity key, made there on first use (default: " +
                              konvero::pack::IdentityKey::DefaultFile().string() + ")");

  konvero::app::PresentOptions present;
  CLI::App* present_cmd = app.add_subcommand(
      "present", "Present this screen without a window: participants watch it, they cannot control it");
  present_cmd->add_option("--name", present.name,
                          "Your name, as participants see it (default: your full name on this computer)");
  present_cmd->add_option("--address", present.address,
                          "The one network address participants may join on (default: every address)");
  present_cmd
      ->add_option("--port", present.port,
                   "Port participants join on (0: any free port, printed); a firewall must let it in")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  present_cmd->add_option("--display", present.display, "X display to present (default: $DISPLAY)");
  // The transformer turns a name, in upper or lower case, into the value stored in the field, and
  // refuses a name it does not know. Its own description is emptied so that the help shows the
  // short type name instead of the whole table of names and values.
  present_cmd->add_option("--color-limit", present.color_limit, konvero::app::kColorLimitHelp)
      ->type_name("exact|16bit|8bit")
      ->transform(CLI::CheckedTransformer(konvero::app::ColorLimitNames(), CLI::ignore_case).description(""));
  present_cmd
      ->add_option("--frame-rate", present.frame_rate,
                   "Pictures per second at most: max (the default), 50, 40, 25, 20, 10, 8, 5, 4, 2 or 1")
      ->type_name("max|25|...")
      ->transform(CLI::CheckedTransformer(konvero::app::FrameRateNames(), CLI::ignore_case).description(""));
  present_cmd->add_option("--log-dir", present.log_dir, "Folder of the log files");
  // For measuring and testing: how the screen is cut and coded, and how much may wait for one
  // participant.
  constexpr const char* kTuning = "Tuning (for tests and measurements)";
  // The group gives these options a heading of their own in the help, apart from the everyday
  // ones.
  present_cmd
      ->add_option("--blocks", present.blocks, "Send a whole new picture in this many parts (default 1)")
      ->check(CLI::Range(1, 12))
      ->group(kTuning);
  // Transformer, unlike the CheckedTransformer used above, passes on a text it does not know, and
  // the conversion to the field's type then decides about it.
  present_cmd
      ->add_option("--encoder", present.encoder,
                   "How changes are found: changes (the display reports them; the default where it can) or "
                   "compare (the screen is compared with the last picture)")
      ->type_name("changes|compare")
      ->transform(CLI::Transformer(konvero::app::EncoderNames(), CLI::ignore_case).description(""))
      ->group(kTuning);
  present_cmd
      ->add_option("--queue-bytes", present.queue_bytes,
                   "Bytes waiting for one participant before it gets a whole new picture instead (default: "
                   "a few whole pictures)")
      ->group(kTuning);
  present_cmd->add_flag("--accept-all", present.accept_all,
                        "When Konvero is set to ask before each participant watches, let everyone watch "
                        "(there is no window to ask in)");
  // Shown only in the help of this mode; the program's own help has the footer set on `app`.
  present_cmd->footer(
      "It prints the meeting link to share: participants open it in a web browser, or join with the Konvero "
      "window (Join), konvero join NAME LINK or konvero view NAME LINK.\n"
      "Commands on standard input: list, disconnect NAME, disconnect all, quit. Ctrl+C, SIGTERM or SIGHUP "
      "end the meeting for everyone, as quit does.");

  konvero::app::ViewOptions view;
  CLI::App* view_cmd = app.add_subcommand("view", "Join a meeting without a window and save what it shows");
  // A name without dashes makes a positional argument, and positionals are filled in the order
  // they are declared: NAME first, then ADDRESS. Swapping the two declarations would swap what
  // users have to type.
  view_cmd->add_option("NAME", view.name, "Your name, as the presenter sees it")
      ->required()
      ->check(kParticipantName);
  view_cmd
      ->add_option("ADDRESS", view.address,
                   "The presenter's meeting link (http://ADDRESS:PORT/#k=IDENTITY), or a bare address "
                   "whose identity is then remembered on first use")
      ->required();
  // Without this option the struct's default port stays in view.port, and the parser does not
  // compare it with a port written inside ADDRESS.
  view_cmd->add_option("--port", view.port, "The presenter's port")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  view_cmd->add_option("--snapshot", view.snapshot,
                       "Write the picture, with the remote pointer, to this PNG at the end");
  // Zero and negative numbers are refused here, so a limit that is given is at least positive.
  // --reconnect-for below takes zero as well, because there it has a meaning: give up at once.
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
  // Scripts can rely on these numbers: main returns the result of RunView unchanged as the exit
  // status.
  view_cmd->footer("Exit status: 0 done, 1 failure, 2 the meeting ended or the presenter removed you.");

  // NAME, ADDRESS and --port follow the same rules as in view mode, so a command line with just
  // these works with either mode; a change to one should be made to the other.
  konvero::app::JoinOptions join;
  CLI::App* join_cmd = app.add_subcommand("join", "Open the Konvero window already joined to a meeting");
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
  // Setting a footer replaces the old one, so the earlier text is read back and extended.
  app.footer(app.get_footer() + "\nWithout a mode, konvero opens its window.");

  // Returns from main on a bad command line, and also after --help or --version, with the status
  // CLI11 gives. No mode has started by then.
  CLI11_PARSE(app, argc, argv);
  // A subcommand tests true when it was named on the command line. The tests run in this order and
  // the first that matches returns, so one mode runs per start.
  if (*gateway_cmd) return konvero::app::RunGateway(gateway);
  if (*present_cmd) return konvero::app::RunPresent(present);
  if (*view_cmd) return konvero::app::RunView(view);
  // The window takes window_port for meetings it presents itself, while join.port belongs to the
  // meeting being joined.
  if (*join_cmd) return konvero::app::RunWindows(argc, argv, window_port, join);
  // No mode was named: the window opens without a meeting to join.
  return konvero::app::RunWindows(argc, argv, window_port, std::nullopt);
}
