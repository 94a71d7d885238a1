#include "app/present_mode.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "app/connection_loss_notice.h"
#include "app/console_events.h"
#include "app/desktop_option_names.h"
#include "app/installation_settings.h"
#include "app/listen_problem.h"
#include "app/meeting_texts.h"
#include "app/participant_list.h"
#include "app/presenter_name.h"
#include "desktop/host/desktop_host.h"
#include "desktop/host/screen_encoder.h"
#include "pack/control_escape.h"
#include "pack/identity_key.h"
#include "pack/log_writer.h"
#include "pack/meeting_link.h"
#include "platform/desktop_devices.h"
#include "platform/local_machine.h"
#include "platform/main_thread.h"
#include "platform/screen_source.h"
#include "portal/client/http_portal_client.h"
#include "portal/gateway/http_gateway.h"
#include "web/web_viewer_files.h"

namespace konvero::app {
namespace {

// The fixed user name the presenter's host logs in with.
constexpr const char* kPresenterUserName = "ZentavoQMR";

// Lines carry participants' names, addresses and messages: their control characters are escaped, so
// that none can clear the console or forge a line.
void Say(const std::string& line) {
  std::printf("%s\n", pack::EscapeControls(line).c_str());
  std::fflush(stdout);
}

void Complain(const std::string& line) {
  std::fprintf(stderr, "konvero present: %s\n", pack::EscapeControls(line).c_str());
  std::fflush(stderr);
}

// The gateway of this presentation, listening until destroyed.
class EmbeddedGateway {
  static constexpr auto kDrainTime = std::chrono::seconds(3);

 public:
  EmbeddedGateway(pack::LogWriter& log, const PresentOptions& options,
                  std::shared_ptr<const pack::IdentityKey> identity)
      : gateway_(&log, DefaultInfoFileKey()) {
    gateway_.SetName("HttpGateway1");
    gateway_.server_module().identity = std::move(identity);
    gateway_.SetSrvServerAddr(options.address);
    gateway_.SetSrvServerPort(std::to_string(options.port));
    // The meeting link opens the browser viewer; the status page moves to /status.
    gateway_.ServeWebViewer(web::WebViewerFiles());
    if (options.queue_bytes) gateway_.SetReceiverQueueBytes(*options.queue_bytes);
    // The presenter's log says who joined and left, and why one left (logged out, or the
    // connection lost and the session expired).
    gateway_.SetWriteLog(true);
    gateway_.InternalHttpServer().on_listen_error = [this](pack::HttpServer&, const std::string& message) {
      listen_error_ = message;
    };
  }
  ~EmbeddedGateway() {
    // Leaves the participants a moment to fetch what is still queued for them (the presenter's
    // leaving, above all), so that they learn that the presentation ended.
    const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    while (gateway_.QueuedMessageCount() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gateway_.StopListen();
  }
  EmbeddedGateway(const EmbeddedGateway&) = delete;
  EmbeddedGateway& operator=(const EmbeddedGateway&) = delete;

  bool Listen() { return gateway_.Listen(); }
  const std::string& ListenError() const { return listen_error_; }
  unsigned Port() { return gateway_.InternalHttpServer().LocalPort(); }

 private:
  portal::gateway::HttpGateway gateway_;
  std::string listen_error_;
};

// The host's messages and questions on the console: a question ("may this participant watch?")
// cannot be answered here, so it is refused with a line saying how to accept everyone, or accepted
// when the presenter chose that at start.
class ConsoleHostNotifications final : public desktop::host::HostNotifications {
 public:
  explicit ConsoleHostNotifications(bool accept_all) : accept_all_(accept_all) {}
  void PostToMainWindow(unsigned, std::intptr_t, std::intptr_t) override {}
  void ShowNotification(const std::string& title, const std::string& text) override {
    Say(title + ": " + text);
  }
  bool Confirm(const std::string& title, const std::string& text) override {
    if (accept_all_) {
      Say(title + ": " + text + " Accepted (--accept-all).");
      return true;
    }
    Say(title + ": " + text +
        " Refused: nobody can answer here. Start with --accept-all to let everyone watch.");
    return false;
  }

 private:
  const bool accept_all_;
};

// The presenter: a portal client logged into the embedded gateway with a view-only desktop host
// on it, the participants list, and the presenter's commands.
class Presenter {
 public:
  Presenter(platform::EventLoopDispatcher& loop, pack::LogWriter& log,
            std::shared_ptr<platform::DesktopDevices> devices, const PresentOptions& options,
            unsigned gateway_port)
      : loop_(loop),
        loss_notice_(
            loop, [] { Say("The presentation lost its connection to the meeting; reconnecting..."); },
            [] { Say("The presentation is connected to the meeting again."); }),
        notifications_(options.accept_all),
        client_(&loop, &log),
        host_(std::move(devices), &log) {
    client_.SetMultiThreaded(true);
    // The host reaches its own gateway on loopback unless the gateway listens on one address only.
    client_.SetGateAddr(options.address.empty() || options.address == "0.0.0.0" ? "127.0.0.1"
                                                                                : options.address);
    client_.SetGatePort(std::to_string(gateway_port));
    client_.SetLoginUserName(kPresenterUserName);
    client_.SetUserVisible(true);
    // Whatever breaks the host's connections to its gateway, the host reconnects in the same login,
    // so that the participants stay; a short loss is only logged.
    client_.SetKeepConnected(true);
    client_.on_connection_lost = [this](portal::client::PortalClientBase&) { loss_notice_.Lost(); };
    client_.on_connection_back = [this](portal::client::PortalClientBase&) { loss_notice_.Back(); };
    client_.auto_sync_events = true;
    client_.SetDataEncrypt(16);
    client_.SetDataForceEncrypt(true);
    client_.on_custom_login_data = [name = options.name](pack::Connection&, pack::Value& data) {
      pack::FunctionCall& login = data.AsFunction();
      login.SetText("IsHost", "true");
      login.SetText(kRealNameField, name);
      login.SetText("Organization", "");
    };
    client_.on_event_notification = portal::client::PortalEventNotification(
        this, [](pack::Connection*, bool, const std::string&, const std::string&,
                 portal::client::PortalModule*, const pack::Value&, bool& call_event) { call_event = true; });
    client_.on_error = [](portal::client::PortalClientBase&, const std::string& m) { Complain(m); };
    client_.on_fatal_error = [](portal::client::PortalClientBase&, const std::string& m) { Complain(m); };
    client_.on_log_in = [this](portal::client::PortalClientBase&) {
      loss_notice_.Back();
      if (logged_in_before_) {
        // The gateway had ended the login (the connection was away too long): the groups went with it.
        participants_ = ParticipantList();
        Say("The meeting started again after a long loss of its connection: participants who were "
            "watching must join again.");
      }
      logged_in_before_ = true;
      Say("Presenting: waiting for participants.");
    };

    // Participants may only watch.
    host_.SetGAllowControl(false);
    host_.SetGAllowControlSuper(false);
    host_.SetGColorLimit(options.color_limit.value_or(kDefaultColorLimit));
    if (options.frame_rate) host_.SetGFrameRate(*options.frame_rate);
    if (options.blocks) host_.SetGSendScreenInBlocks(static_cast<desktop::ScreenBlocks>(*options.blocks - 1));
    if (options.encoder) host_.SetGEncoderClassName(*options.encoder);
    host_.SetNotifications(&notifications_);
    host_.SetOnQueryAccess(
        [](portal::client::PortalModule&, const std::string&, bool& allow) { allow = true; });
    host_.SetOnUserJoined([this](portal::client::PortalModule&, const std::string& user) { Joined(user); });
    host_.SetOnUserLeft([this](portal::client::PortalModule&, const std::string& user) { Left(user); });
    host_.SetClient(&client_);
  }

  ~Presenter() {
    client_.SetActive(false);
    host_.SetClient(nullptr);
  }
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  void Start() { client_.SetActive(true); }

  void Command(const std::string& line) {
    std::istringstream words(line);
    std::string verb, rest;
    words >> verb;
    std::getline(words >> std::ws, rest);
    if (verb.empty()) return;
    if (verb == "list" && rest.empty()) {
      List();
    } else if (verb == "disconnect" && rest == "all") {
      // The names present now; departures arrive later as events.
      std::vector<std::string> names;
      for (const Participant& p : participants_.Rows()) names.push_back(p.name);
      for (const std::string& name : names) host_.Close(name);
      Say(names.empty() ? "Nobody to disconnect." : "Disconnecting everybody.");
    } else if (verb == "disconnect" && !rest.empty()) {
      if (!participants_.Contains(rest)) {
        Say("No participant named \"" + rest + "\". Type list to see who joined.");
        return;
      }
      host_.Close(rest);
      Say("Disconnecting " + rest + ".");
    } else if (verb == "quit" && rest.empty()) {
      loop_.Quit();
    } else {
      Say("Unknown command \"" + line + "\". Commands: list, disconnect NAME, disconnect all, quit.");
    }
  }

 private:
  void Joined(const std::string& user) {
    std::string address;
    const pack::Record infos = client_.SubscriberInfos();
    if (infos.KindOf(user) == pack::ValueKind::kRecord)
      address = AddressFromInfoIP(infos[user].AsRecord().AsText("info_IP"));
    participants_.Add({user, address});
    Say("Joined: " + user + (address.empty() ? "" : " (" + address + ")"));
  }

  void Left(const std::string& user) {
    if (participants_.Remove(user)) Say("Left: " + user);
  }

  void List() const {
    const auto& rows = participants_.Rows();
    if (rows.empty()) {
      Say("Participants: none");
      return;
    }
    Say("Participants: " + std::to_string(rows.size()));
    for (const Participant& p : rows) Say("  " + p.name + (p.address.empty() ? "" : "  " + p.address));
  }

  platform::EventLoopDispatcher& loop_;
  ConnectionLossNotice loss_notice_;        // before the client, whose events use it
  bool logged_in_before_ = false;           // main thread only
  ConsoleHostNotifications notifications_;  // before the host, which keeps a pointer to it
  portal::client::HttpPortalClient client_;
  desktop::host::DesktopHost host_;
  ParticipantList participants_;  // main thread only
};

void ShowAddresses(unsigned port, const std::string& fingerprint) {
  // Each link carries this presenter's identity, which the participant's program checks.
  Say("Meeting link: share it with meeting participants (it also opens in a web browser):");
  std::vector<std::string> addresses = platform::ListLocalAddresses();
  if (addresses.empty()) {
    Say("  (no network address found; only this machine can join)");
    addresses.push_back("127.0.0.1");
  }
  for (const std::string& a : addresses)
    Say("  " + pack::FormatMeetingLink(a, static_cast<int>(port), fingerprint));
  Say("Identity short code, to compare aloud: " + pack::IdentityShortCode(fingerprint).value_or(""));
  const std::string link = pack::FormatMeetingLink(addresses.front(), static_cast<int>(port), fingerprint);
  Say("Participants join in a web browser (open the link), in Konvero (Join, then paste the link), or with: "
      "konvero join YOUR-NAME '" +
      link + "' (a window) or konvero view YOUR-NAME '" + link + "'.");
  Say("Port " + std::to_string(port) + ". A firewall on this computer must let in TCP port " +
      std::to_string(port) + ".");
}

}  // namespace

int RunPresent(const PresentOptions& options) {
  platform::EventLoopDispatcher loop;
  Presenter* presenter = nullptr;  // set while the presenter exists; the console's handlers run on `loop`
  int stop_signal = 0;
  // Before any thread starts, so that every thread leaves the signals to it.
  ConsoleEvents console(
      loop,
      [&](int signal) {
        stop_signal = signal;
        loop.Quit();
      },
      [&](const std::string& line) {
        if (presenter) presenter->Command(line);
      });

  // The display presented may go away (its X server stopped): the presentation then ends as on
  // "quit", and the program says why and fails.
  std::string lost_display;  // the loop's thread only
  std::shared_ptr<platform::DesktopDevices> devices =
      platform::MakeX11Devices(options.display, [&loop, &lost_display](const std::string& name) {
        loop.Post([&loop, &lost_display, name] {
          if (!lost_display.empty()) return;
          lost_display = name;
          Complain("the display " + name + " is gone (its X server stopped); ending the presentation");
          loop.Quit();
        });
      });
  std::string screen_text;
  try {
    const platform::ScreenInfo info = devices->OpenScreen()->Info();
    screen_text = std::to_string(info.primary.width) + "x" + std::to_string(info.primary.height);
  } catch (const std::exception& e) {
    Complain(std::string(e.what()) + (options.display.empty() && !std::getenv("DISPLAY")
                                          ? " (DISPLAY is not set; use --display)"
                                          : ""));
    return 1;
  }

  pack::LogWriter log(options.log_dir.empty() ? pack::LogWriter::DefaultFolder()
                                              : std::filesystem::path(options.log_dir));
  std::shared_ptr<const pack::IdentityKey> identity;
  try {
    identity = std::make_shared<pack::IdentityKey>(
        pack::IdentityKey::LoadOrCreate(pack::IdentityKey::DefaultFile(), [&log](const std::string& warning) {
          Complain(warning);
          log.Write(portal::gateway::kGatewayLogName, warning);
        }));
  } catch (const pack::IdentityKeyError& e) {
    Complain(e.what());
    return 1;
  }
  EmbeddedGateway gateway(log, options, identity);
  if (!gateway.Listen()) {
    Complain(ListenProblemText(options.port, gateway.ListenError()));
    return 1;
  }
  const char* display_name = options.display.empty() ? std::getenv("DISPLAY") : options.display.c_str();
  PresentOptions named = options;
  if (named.name.empty()) named.name = OsUserFullName();
  named.name = CleanPresenterName(named.name);
  Say("Konvero presenter: sharing display " + std::string(display_name ? display_name : "") + " (" +
      screen_text + "), view only. Participants see it as \"" + meeting_text::ScreenOf(named.name) + "\".");
  ShowAddresses(gateway.Port(), identity->Fingerprint());
  Say("Commands: list, disconnect NAME, disconnect all, quit. Ctrl+C also ends the meeting.");

  {
    PresentOptions chosen = named;
    if (!chosen.encoder) chosen.encoder = desktop::host::PreferredEncoderName(*devices);
    Say("Screen encoder: " + UserEncoderName(*chosen.encoder) + ".");
    Presenter p(loop, log, devices, chosen, gateway.Port());
    presenter = &p;
    p.Start();
    loop.Run();
    presenter = nullptr;
    Say(!lost_display.empty()   ? "Stopping (display lost)..."
        : stop_signal == 0      ? "Stopping..."
        : stop_signal == SIGINT ? "Stopping (interrupt)..."
        : stop_signal == SIGHUP ? "Stopping (hang-up)..."
                                : "Stopping (terminate)...");
  }
  if (!lost_display.empty()) {
    Say("Presentation ended: the display " + lost_display + " was lost.");
    Complain("the presentation ended because the display " + lost_display + " was lost");
    return 1;
  }
  Say("Presentation ended: the meeting has ended for every participant.");
  return 0;
}

}  // namespace konvero::app
