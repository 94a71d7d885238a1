/*
 * Hosts a view-only presentation in one process: it runs its own gateway, logs a portal client
 * into it and attaches a desktop host to that client. RunPresent first probes the screen, then
 * opens the gateway, and then creates the Presenter, which needs the port the gateway reports.
 * Console lines and signals arrive as tasks on the main loop, where Command acts on the lines and
 * Quit ends Run. Teardown goes the other way: the presenter first, then the gateway, and the
 * console after both.
 */
#include "app/PresentMode.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "app/ConsoleEvents.h"
#include "app/InstallationSettings.h"
#include "app/LocalAddresses.h"
#include "app/Participants.h"
#include "desktop/host/rtcpDesktopHost.h"
#include "pack/log_writer.h"
#include "platform/desktop_devices.h"
#include "platform/main_thread.h"
#include "platform/screen_source.h"
#include "portal/client/rtcPortalHttpCli.h"
#include "portal/gateway/nxpPortalHTTPGateway.h"

namespace konvero {
namespace {

// The fixed user name the presenter's host logs in with.
constexpr const char* kPresenterUserName = "ZentavoQMR";

// Flushes line by line so that a program reading through a pipe sees each message at once.
void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void Complain(const std::string& line) {
  std::fprintf(stderr, "konvero present: %s\n", line.c_str());
  std::fflush(stderr);
}

// The gateway of this presentation, listening until destroyed.
class EmbeddedGateway {
 public:
  EmbeddedGateway(LogWriter& log, const PresentOptions& options) : gateway_(&log, DefaultInfoFileKey()) {
    gateway_.setName("nxPortalHTTPGateway1");
    gateway_.setSrvServerAddr(options.address);
    gateway_.setSrvServerPort(std::to_string(options.port));
    // Listen() returns just a bool, so the reason is kept here for RunPresent to print.
    gateway_.InternalHttpServer().OnListenError = [this](TRtcHttpServer&, const std::string& message) {
      listenError_ = message;
    };
  }
  ~EmbeddedGateway() { gateway_.StopListen(); }
  // The error handler holds this object's address, so a copy would carry a handler that points to
  // the old object.
  EmbeddedGateway(const EmbeddedGateway&) = delete;
  EmbeddedGateway& operator=(const EmbeddedGateway&) = delete;

  bool Listen() { return gateway_.Listen(); }
  const std::string& ListenError() const { return listenError_; }
  unsigned Port() { return gateway_.InternalHttpServer().LocalPort(); }

 private:
  TnxPortalHTTPGateway gateway_;
  std::string listenError_;
};

// The presenter: a portal client logged into the embedded gateway with a view-only desktop host
// on it, the participants list, and the presenter's commands.
class Presenter {
 public:
  // Sets up the client and the host and joins them, but the client stays inactive until Start().
  Presenter(EventLoopDispatcher& loop, LogWriter& log, std::shared_ptr<platform::DesktopDevices> devices,
            const PresentOptions& options, unsigned gatewayPort)
      : loop_(loop), client_(&loop, &log), host_(std::move(devices), &log) {
    client_.setMultiThreaded(true);
    // The host reaches its own gateway on loopback unless the gateway listens on one address only.
    client_.setGateAddr(options.address.empty() || options.address == "0.0.0.0" ? "127.0.0.1" : options.address);
    client_.setGatePort(std::to_string(gatewayPort));
    client_.setLoginUserName(kPresenterUserName);
    client_.setUserVisible(true);
    client_.AutoSyncEvents = true;
    client_.setDataEncrypt(16);
    client_.setDataForceEncrypt(true);
    // Adds the fields that present this login as the host's; the viewer's login sends IsControl
    // instead.
    client_.OnCustomLoginData = [](TRtcConnection&, TRtcValue& Data) {
      TRtcFunctionInfo& login = Data.asFunction();
      login.setText("IsHost", "true");
      login.setText("RealName", "");
      login.setText("Organization", "");
    };
    client_.OnEventNotification =
        TPortalEventNotification(this, [](TRtcConnection*, bool, const std::string&, const std::string&,
                                          TRtcPModule*, const TRtcValue&, bool& callEvent) { callEvent = true; });
    client_.OnError = [](TAbsPortalClient&, const std::string& m) { Complain(m); };
    client_.OnFatalError = [](TAbsPortalClient&, const std::string& m) { Complain(m); };
    client_.OnLogIn = [](TAbsPortalClient&) { Say("Presenting: waiting for participants."); };

    // Participants may only watch.
    host_.setGAllowControl(false);
    host_.setGAllowControl_Super(false);
    // An option that is not set leaves the host's own default in place.
    if (options.colorLimit) host_.setGColorLimit(*options.colorLimit);
    if (options.frameRate) host_.setGFrameRate(*options.frameRate);
    // The option counts from 1 and the enum from 0, so 1 becomes value 0 and 4 becomes value 3.
    // The count must already be in range here.
    if (options.blocks) host_.setGSendScreenInBlocks(static_cast<desktop::TrdScreenBlocks>(*options.blocks - 1));
    if (options.encoder) host_.setGEncoderClassName(*options.encoder);
    // Everyone who asks is let in without a question to the presenter; what they may do is limited
    // by the two control settings above.
    host_.setOnQueryAccess([](TRtcPModule&, const std::string&, bool& allow) { allow = true; });
    host_.setOnUserJoined([this](TRtcPModule&, const std::string& user) { Joined(user); });
    host_.setOnUserLeft([this](TRtcPModule&, const std::string& user) { Left(user); });
    host_.setClient(&client_);
  }

  // Deactivates the client while the host is still attached, then detaches the host. The members
  // go after this body, host_ before client_.
  ~Presenter() {
    client_.setActive(false);
    host_.setClient(nullptr);
  }
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  void Start() { client_.setActive(true); }

  // Takes the first word as the verb and the rest of the line, without its leading blanks, as the
  // argument, so a name may contain spaces: "disconnect Ann Lee" closes "Ann Lee". The word "all"
  // is tested before names, so a participant called "all" cannot be closed singly. A blank line is
  // ignored.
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
      // A name that is not in the list is answered here and does not reach the host.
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
  // Looks up the user's address in the client's subscriber records. A user without one is still
  // listed, with an empty address.
  void Joined(const std::string& user) {
    std::string address;
    const TRtcRecord infos = client_.SubscriberInfos();
    // The kind is checked first, so asRecord() is reached just for a value that is a record.
    if (infos.kindOf(user) == ValueKind::Record) address = AddressFromInfoIP(infos[user].asRecord().asText("info_IP"));
    participants_.Add({user, address});
    Say("Joined: " + user + (address.empty() ? "" : " (" + address + ")"));
  }

  void Left(const std::string& user) {
    // Nothing is printed when Remove() returns false.
    if (participants_.Remove(user)) Say("Left: " + user);
  }

  void List() const {
    const auto& rows = participants_.Rows();
    if (rows.empty()) {
      Say("Participants joined the session: none");
      return;
    }
    Say("Participants joined the session: " + std::to_string(rows.size()));
    for (const Participant& p : rows) Say("  " + p.name + (p.address.empty() ? "" : "  " + p.address));
  }

  EventLoopDispatcher& loop_;
  TRtcHttpPortalClient client_;
  desktop::TRtcPDesktopHost host_;
  ParticipantList participants_;  // main thread only
};

void ShowAddresses(unsigned port) {
  Say("Share it with meeting participants:");
  std::vector<std::string> addresses = ListLocalAddresses();
  if (addresses.empty()) {
    Say("  (no network address found; only this machine can join)");
    // Keeps the list from being empty, which front() below depends on.
    addresses.push_back("127.0.0.1");
  }
  for (const std::string& a : addresses) Say("  " + a);
  // The hint uses the first address and names the port unless it is 60443: with 8080 it ends in "
  // --port 8080", with 60443 it ends after the address.
  Say("Port " + std::to_string(port) + ". Join with: konvero view YOUR-NAME " + addresses.front() +
      (port == 60443 ? std::string() : " --port " + std::to_string(port)));
}

}  // namespace

// Returns 1 if the screen cannot be opened or the gateway cannot listen, and 0 after a stop by
// command or signal.
int RunPresent(const PresentOptions& options) {
  EventLoopDispatcher loop;
  Presenter* presenter = nullptr;  // set while the presenter exists; the console's handlers run on `loop`
  // Stays 0 when the quit command ends the loop, which is how the closing message tells it from a
  // signal.
  int stopSignal = 0;
  // Before any thread starts, so that every thread leaves the signals to it.
  ConsoleEvents console(
      loop,
      [&](int signal) {
        stopSignal = signal;
        loop.Quit();
      },
      [&](const std::string& line) {
        if (presenter) presenter->Command(line);
      });

  std::shared_ptr<platform::DesktopDevices> devices = platform::MakeX11Devices(options.display);
  std::string screenText;
  try {
    // The screen is opened here just for its size, so a bad display is reported before the log and
    // the port are opened.
    const platform::ScreenInfo info = devices->OpenScreen()->Info();
    screenText = std::to_string(info.primary.width) + "x" + std::to_string(info.primary.height);
  } catch (const std::exception& e) {
    // The hint is added when neither the option nor the variable names a display.
    Complain(std::string(e.what()) + (options.display.empty() && !std::getenv("DISPLAY")
                                          ? " (DISPLAY is not set; use --display)"
                                          : ""));
    return 1;
  }

  LogWriter log(options.logDir.empty() ? LogWriter::DefaultFolder() : std::filesystem::path(options.logDir));
  EmbeddedGateway gateway(log, options);
  if (!gateway.Listen()) {
    Complain("cannot listen on " + (options.address.empty() ? std::string("*") : options.address) + ":" +
             std::to_string(options.port) + ": " + gateway.ListenError());
    return 1;
  }
  // getenv may return null, and a std::string must not be built from null, hence the test in the
  // message below.
  const char* displayName = options.display.empty() ? std::getenv("DISPLAY") : options.display.c_str();
  Say("Konvero presenter: sharing display " + std::string(displayName ? displayName : "") + " (" + screenText +
      "), view only.");
  ShowAddresses(gateway.Port());
  Say("Commands: list, disconnect NAME, disconnect all, quit. Ctrl+C also stops.");

  {
    // The block destroys the presenter while the gateway is still listening, so the client can
    // leave through it.
    Presenter p(loop, log, devices, options, gateway.Port());
    presenter = &p;
    p.Start();
    loop.Run();
    // Cleared while p still exists, so that the console's line handler cannot reach a destroyed
    // presenter.
    presenter = nullptr;
    Say(stopSignal == 0 ? "Stopping..." : stopSignal == SIGINT ? "Stopping (interrupt)..." : "Stopping (terminate)...");
  }
  Say("Presentation ended.");
  return 0;
}

}  // namespace konvero
