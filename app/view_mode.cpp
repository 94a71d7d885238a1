#include "app/view_mode.h"

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/console_events.h"
#include "app/meeting_texts.h"
#include "app/presenter_name.h"
#include "app/update_trace.h"
#include "desktop/viewer/desktop_canvas.h"
#include "desktop/viewer/desktop_control.h"
#include "desktop/viewer/desktop_control_ui.h"
#include "desktop/viewer/keyboard_map.h"
#include "desktop/viewer/x11_keyboard_map.h"
#include "pack/control_escape.h"
#include "pack/identity_key.h"
#include "pack/known_presenters.h"
#include "pack/log_writer.h"
#include "pack/meeting_link.h"
#include "pack/rejoin_tokens.h"
#include "platform/clipboard.h"
#include "platform/main_thread.h"
#include "platform/screen_source.h"
#include "platform/x11_display.h"
#include "portal/client/http_portal_client.h"

namespace konvero::app {
namespace {

using namespace std::chrono_literals;
using namespace desktop;

// The value the presenter's window sets as the viewer's "ZentavoID".
constexpr const char* kZentavoID = "ZentavoQMR";
// How long a broken session waits for the client's error, which says why.
constexpr auto kClientErrorGrace = 500ms;
// The answer of a gateway that no longer holds this login (its session expired, or the gateway
// restarted): "Logged out", then the reason.
constexpr std::string_view kLoggedOutAnswer = "Logged out";
constexpr std::string_view kSessionExpiredReason = "Session expired";
// The pause watch: its tick, and the lateness that counts as a pause of the program.
constexpr std::chrono::duration<double> kTick = 1s;
constexpr std::chrono::duration<double> kNoticedPause = 3s;
// Said when the connection to the presenter is lost and being made again.
constexpr const char* kReconnecting = "Reconnecting\u2026";

// Lines carry what the presenter's side sent (its name, its error texts): control characters are
// escaped, so that none can clear the console or forge a line.
void Say(const std::string& line) {
  std::printf("%s\n", pack::EscapeControls(line).c_str());
  std::fflush(stdout);
}

void Complain(const std::string& line) {
  std::fprintf(stderr, "konvero view: %s\n", pack::EscapeControls(line).c_str());
}

// Frames and bytes received, reported once a second.
struct Counters {
  long frames = 0, bytes = 0;
  long frames_reported = 0, bytes_reported = 0;
  double reported_at = MonotonicSeconds();
};

// The keyboard of the local X display when there is one; without a display, a United States
// keyboard from the table.
std::unique_ptr<desktop::viewer::KeyboardMap> LocalKeyboardMap() {
  if (const char* display = std::getenv("DISPLAY"); display && *display) {
    try {
      return std::make_unique<desktop::viewer::X11KeyboardMap>(platform::X11Display::Open(""));
    } catch (const platform::DisplayError&) {
      // fall through to the table
    }
  }
  return std::make_unique<desktop::viewer::TableKeyboardMap>();
}

// One viewer session: the portal client, the desktop control and its UI, with the session tab's
// login fields and desktop settings. Everything runs on the loop's thread.
class Viewer {
 public:
  Viewer(platform::EventLoopDispatcher& loop, pack::LogWriter& log, const ViewOptions& options,
         const pack::MeetingLink& link)
      : loop_(loop),
        options_(options),
        meeting_(pack::PresenterAddressKey(link)),
        keyboard_(LocalKeyboardMap()),
        client_(&loop, &log),
        control_(clipboard_, *keyboard_) {
    if (!options.trace.empty()) trace_ = std::make_unique<UpdateTrace>(options.trace);
    client_.SetMultiThreaded(true);
    client_.SetGateAddr(link.host);
    client_.SetGatePort(std::to_string(link.port));
    if (!link.fingerprint.empty()) {
      client_.SetPresenterIdentity({}, [expected = link.fingerprint](const std::string& fingerprint) {
        return fingerprint == expected ? std::string() : std::string(pack::kWrongPresenterMessage);
      });
    } else {
      client_.SetPresenterIdentity(
          {}, [this, key = pack::PresenterAddressKey(link)](const std::string& fingerprint) {
            return CheckKnownPresenter(key, fingerprint);
          });
    }
    client_.SetLoginUserName(options.name);
    client_.SetUserNotify(true);
    client_.zstd_rows = !options.zlib_rows_only;
    client_.auto_sync_events = true;
    client_.SetDataEncrypt(16);
    client_.SetDataForceEncrypt(true);
    client_.retry_other_calls = 5;
    // A participant whose connection breaks (or whose program was stopped for a while) gets it
    // back by itself, in the same login while the presenter still holds it, else in a new one
    // under the same name; the token of its last login lets a program started again after a
    // kill take that login's place.
    if (options.reconnect_for > 0) {
      client_.SetKeepConnected(true);
      client_.keep_connected_after_login_only = true;
      client_.reconnect_limit = std::chrono::milliseconds(std::lround(options.reconnect_for * 1000));
    }
    client_.SetRejoinToken(rejoin_tokens_.Find(meeting_, options.name));
    client_.on_connection_lost = [this](portal::client::PortalClientBase&) { ConnectionLost(); };
    client_.on_custom_login_data = [](pack::Connection&, pack::Value& data) {
      pack::FunctionCall& login = data.AsFunction();
      login.SetText("IsControl", "true");
      login.SetText("ZentavoID", kZentavoID);
    };
    client_.on_event_notification = portal::client::PortalEventNotification(
        this, [](pack::Connection*, bool, const std::string&, const std::string&,
                 portal::client::PortalModule*, const pack::Value&, bool& call_event) { call_event = true; });
    client_.on_error = [this](portal::client::PortalClientBase&, const std::string& m) { ClientFailed(m); };
    client_.on_fatal_error = [this](portal::client::PortalClientBase&, const std::string& m) {
      ClientFailed(m);
    };
    client_.on_log_in = [this](portal::client::PortalClientBase&) {
      rejoin_tokens_.Keep(meeting_, options_.name, client_.RejoinToken());
      if (reconnecting_) return;
      logged_in_ = true;
      Say(meeting_text::kWaitingForPresenter);
    };
    client_.on_user_logged_in = [this](portal::client::PortalClientBase&, const std::string& user) {
      HostSeen(user);
    };
    client_.on_user_logged_out = [this](portal::client::PortalClientBase&, const std::string& user) {
      if (user == host_name_) Finish(kViewClosedByPresenter, EndText());
    };

    control_.on_removed = [this](desktop::viewer::DesktopControl&, const std::string&) { removed_ = true; };
    control_.on_new_ui = [this](desktop::viewer::DesktopControl&, const std::string& user) { BindUI(user); };
    control_.on_desktop_data = [this](desktop::viewer::DesktopControl&, const std::string&,
                                      std::string_view screen, std::string_view cursor) {
      counters_.bytes += static_cast<long>(screen.size() + cursor.size());
      screen_arrived_ = !screen.empty();
      if (trace_ && screen_arrived_) trace_->Arrived(screen.size());
    };
    // Runs before the UI forgets its picture, so that a closed session still leaves its last one.
    control_.on_desktop_close = [this](desktop::viewer::DesktopControl&, const std::string&) {
      if (!options_.snapshot.empty() && ui_.HaveScreen()) last_picture_ = Compose();
    };
    control_.SetClient(&client_);

    ui_.on_open = [this](desktop::viewer::DesktopControlUI&) {
      Say(meeting_text::Loading(presenter_name_));
      RequestHostParams();
    };
    ui_.on_data = [this](desktop::viewer::DesktopControlUI&) { Data(); };
    ui_.on_close = [this](desktop::viewer::DesktopControlUI&) { Finish(kViewClosedByPresenter, EndText()); };
    // The desktop control learns of a broken session before the client's own error event, which
    // says why and is queued behind this one: that message wins when it comes within the grace.
    // A login the gateway ended while the connection was lost is made again: no end.
    ui_.on_error = [this](desktop::viewer::DesktopControlUI&) {
      if (client_.Reconnecting()) return;
      loop_.PostAfter(kClientErrorGrace, [this] { Finish(kViewFailed, "Session terminated."); });
    };
  }

  ~Viewer() {
    ui_.SetActive(false);
    ui_.SetModule(nullptr);
    client_.SetActive(false);
    control_.SetClient(nullptr);
    client_.Stop();
    // Left on purpose: nothing to come back to.
    if (logged_in_) rejoin_tokens_.Keep(meeting_, options_.name, "");
  }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  void Start() {
    Say(meeting_text::kConnecting);
    client_.SetActive(true);
    loop_.PostAfter(std::chrono::milliseconds(static_cast<long>(options_.connect_timeout * 1000)), [this] {
      if (!logged_in_)
        Finish(kViewFailed,
               "cannot reach the presenter at " + options_.address + ":" + std::to_string(options_.port));
    });
    if (options_.seconds)
      loop_.PostAfter(std::chrono::milliseconds(static_cast<long>(*options_.seconds * 1000)),
                      [this] { Finish(0, {}); });
    if (options_.stats) ScheduleStats();
    WatchPauses();
  }

  // Ends the session with this exit code; the first call wins.
  void Finish(int code, const std::string& message) {
    if (finished_) return;
    finished_ = true;
    exit_code_ = code;
    message_ = message;
    loop_.Quit();
  }

  // Writes the snapshot (when asked for) and reports; returns the exit code.
  int Conclude() {
    if (!finished_) Finish(0, {});
    if (!message_.empty()) Complain(message_);
    if (!options_.snapshot.empty()) {
      if (ui_.HaveScreen()) last_picture_ = Compose();
      if (last_picture_.isNull()) {
        Complain("no picture received, " + options_.snapshot + " not written");
        return exit_code_ ? exit_code_ : kViewFailed;
      }
      if (!last_picture_.save(QString::fromStdString(options_.snapshot), "PNG")) {
        Complain("cannot write " + options_.snapshot);
        return exit_code_ ? exit_code_ : kViewFailed;
      }
      Say("Snapshot written to " + options_.snapshot + " (" + std::to_string(last_picture_.width()) + "x" +
          std::to_string(last_picture_.height()) + ", " + std::to_string(counters_.frames) + " updates)");
    }
    if (options_.stats) ReportStats(true);
    std::fflush(stdout);
    return exit_code_;
  }

 private:
  void ConnectionLost() {
    if (reconnecting_ || finished_) return;
    reconnecting_ = true;
    Say(kReconnecting);
  }

  void ClientFailed(const std::string& message) {
    // The login the gateway ended is being made again.
    if (client_.Reconnecting()) return;
    client_.Disconnect();
    if (client_.ReconnectGaveUp())
      return Finish(kViewFailed, "Session terminated: the presenter could not be reached again within " +
                                     std::to_string(std::lround(options_.reconnect_for)) +
                                     " s. To join again, run konvero view again.");
    std::string problem = client_.IdentityProblem();
    if (!problem.empty()) return Finish(kViewFailed, problem);
    if (!logged_in_) return Finish(kViewFailed, message);
    // The gateway no longer holds this participant's login: it dropped it after hearing nothing from
    // it for longer than it keeps a silent participant (its session expired), or it started anew.
    if (message.starts_with(kLoggedOutAnswer)) {
      if (message.find(kSessionExpiredReason) != std::string::npos) return Finish(kViewFailed, DroppedText());
      return Finish(kViewFailed,
                    "Session terminated: the presenter no longer knows this participant (it may have "
                    "restarted). To join again, run konvero view again.");
    }
    // Otherwise the presenter went away.
    Finish(kViewFailed, "Session terminated: the presenter is no longer reachable (" + message + ")");
  }

  // Why the presenter's side closed this session.
  std::string EndText() const { return removed_ ? meeting_text::kRemoved : meeting_text::kEnded; }

  std::string DroppedText() const {
    const double pause = std::max(longest_pause_, MonotonicSeconds() - last_tick_);
    std::string why =
        pause >= kNoticedPause.count()
            ? "after this program stopped answering for " + std::to_string(std::lround(pause)) +
                  " s (it was stopped, or the computer slept)"
            : "after nothing reached it from this program for too long (the network may have been cut)";
    return "Session terminated: the presenter dropped this participant " + why +
           ". To join again, run konvero view again.";
  }

  // Notes how long the program did not run (stopped, or the computer asleep): a tick that comes
  // late by more than kNoticedPause.
  void WatchPauses() {
    const double now = MonotonicSeconds();
    if (last_tick_ > 0 && now - last_tick_ - kTick.count() >= kNoticedPause.count())
      longest_pause_ = std::max(longest_pause_, now - last_tick_);
    last_tick_ = now;
    loop_.PostAfter(std::chrono::duration_cast<std::chrono::milliseconds>(kTick), [this] {
      if (!finished_) WatchPauses();
    });
  }

  // Trust on first use, on the connection's thread: an address met before
  // must show the identity it showed then.
  std::string CheckKnownPresenter(const std::string& key, const std::string& fingerprint) {
    if (fingerprint.empty())
      return "The presenter at " + key + " proves no identity; ask for a meeting link (http://...#k=...)";
    std::string code = pack::IdentityShortCode(fingerprint).value_or("");
    pack::KnownPresenters::Verdict verdict;
    try {
      verdict = known_presenters_.Check(key, fingerprint, options_.accept_new_identity);
    } catch (const std::exception& e) {
      return e.what();
    }
    std::lock_guard lock(identity_said_lock_);
    switch (verdict) {
      case pack::KnownPresenters::Verdict::kChanged:
        return "WARNING: the presenter at " + key + " has another identity than last time (short code now " +
               code +
               "). Someone may be intercepting this connection. Compare the short code with the presenter; "
               "join anyway with --accept-new-identity";
      case pack::KnownPresenters::Verdict::kNew:
        if (!identity_said_)
          Say("First meeting with " + key + ": its identity is remembered. Short code " + code +
              ": compare it aloud with the presenter's");
        break;
      case pack::KnownPresenters::Verdict::kReplaced:
        if (!identity_said_) Say("The new identity of " + key + " is remembered. Short code " + code);
        break;
      case pack::KnownPresenters::Verdict::kMatches:
        if (!identity_said_) Say("Presenter identity checked. Short code " + code);
        break;
    }
    identity_said_ = true;
    return {};
  }

  void HostSeen(const std::string& user) {
    host_name_ = user;
    presenter_name_ = PresenterNameFromInfos(client_.UserInfos(), user);
    control_.SendHideDesktop(user);
    const ColorLimit colors = ColorLimit::k16bit;
    control_.ChgDesktopBegin();
    control_.ChgDesktopColorLimit(colors, user);
    control_.ChgDesktopColorLowLimit(LowColorLimitFor(colors), user);
    control_.ChgDesktopFrameRate(FrameRate::kMax, user);
    control_.ChgDesktopSendScreenInBlocks(ScreenBlocks::k3, user);
    control_.ChgDesktopSendScreenRefineBlocks(ScreenBlocks::k1, user);
    control_.ChgDesktopSendScreenSizeLimit(ScreenLimit::kAnySize, user);
    control_.ChgDesktopSendScreenRefineDelay(1, user);
    control_.ChgDesktopCaptureLayeredWindows(true, user);
    control_.ChgDesktopEnd(user);
    control_.Open(user);
  }

  void BindUI(const std::string& user) {
    if (ui_.Module()) return;
    ui_.SetUserName(user);
    ui_.SetModule(&control_);
    ui_.SetMapKeys(false);
    ui_.SetSmoothScale(true);
    ui_.SetControlMode(desktop::viewer::ControlMode::kNoControl);
  }

  void RequestHostParams() {
    const std::string host = ui_.UserName();
    if (ui_.Module() && !host.empty()) client_.SendToUser(nullptr, host, pack::FunctionCall("gethostparams"));
  }

  void Data() {
    if (!screen_arrived_) return;  // a pointer move
    screen_arrived_ = false;
    if (trace_) trace_->Applied(ui_);
    if (++counters_.frames == 1) {
      Say(meeting_text::Showing(presenter_name_) + " (" + std::to_string(ui_.ScreenWidth()) + "x" +
          std::to_string(ui_.ScreenHeight()) + ")");
      RequestHostParams();
    } else if (reconnecting_ && ui_.HaveScreen()) {
      reconnecting_ = false;
      Say("Reconnected: showing " + host_name_ + "'s screen again");
    }
    if (options_.frames && counters_.frames >= *options_.frames) Finish(0, {});
  }

  // The picture with the remote pointer, 1:1.
  QImage Compose() {
    QImage picture(ui_.ScreenWidth(), ui_.ScreenHeight(), QImage::Format_RGB32);
    {
      QPainter painter(&picture);
      desktop::viewer::PainterCanvas canvas(painter);
      ui_.DrawScreen(canvas, picture.width(), picture.height(), nullptr, true);
    }
    return picture;
  }

  void ScheduleStats() {
    loop_.PostAfter(1s, [this] {
      if (finished_) return;
      ReportStats(false);
      ScheduleStats();
    });
  }

  void ReportStats(bool total) {
    Counters& c = counters_;
    const double now = MonotonicSeconds();
    const double span = std::max(now - c.reported_at, 1e-3);
    char line[160];
    std::snprintf(line, sizeof line, "%s: frames %ld (%.1f/s), bytes %ld (%.1f KB/s)",
                  total ? "total" : "stats", c.frames,
                  static_cast<double>(c.frames - c.frames_reported) / span, c.bytes,
                  static_cast<double>(c.bytes - c.bytes_reported) / span / 1024.0);
    Say(line);
    c.frames_reported = c.frames;
    c.bytes_reported = c.bytes;
    c.reported_at = now;
  }

  platform::EventLoopDispatcher& loop_;
  const ViewOptions& options_;
  pack::KnownPresenters known_presenters_{pack::KnownPresenters::DefaultFile()};
  const std::string meeting_;  // the presenter's address and port: the key of the rejoin token
  pack::RejoinTokens rejoin_tokens_{pack::RejoinTokens::DefaultFile()};
  std::mutex identity_said_lock_;  // guards identity_said_: both connections check the identity
  bool identity_said_ = false;
  platform::MemoryClipboard clipboard_;
  std::unique_ptr<desktop::viewer::KeyboardMap> keyboard_;
  portal::client::HttpPortalClient client_;
  desktop::viewer::DesktopControl control_;
  desktop::viewer::DesktopControlUI ui_;
  std::unique_ptr<UpdateTrace> trace_;
  QImage last_picture_;  // the snapshot, once composed
  Counters counters_;
  std::string host_name_;
  std::string presenter_name_;                // as the presenter gave it; empty: it gave none
  bool removed_ = false;                      // the presenter removed this participant
  double last_tick_ = 0, longest_pause_ = 0;  // WatchPauses, in MonotonicSeconds
  bool logged_in_ = false, screen_arrived_ = false, finished_ = false;
  bool reconnecting_ = false;  // said "Reconnecting…"; the next picture says it is back
  int exit_code_ = 0;
  std::string message_;
};

}  // namespace

int RunView(const ViewOptions& options) {
  platform::EventLoopDispatcher loop;
  Viewer* viewer = nullptr;
  // Before any thread starts, so that every thread leaves the signals to it.
  ConsoleEvents console(loop, [&](int) {
    if (viewer) viewer->Finish(0, {});
    loop.Quit();
  });
  pack::LogWriter log(options.log_dir.empty() ? pack::LogWriter::DefaultFolder()
                                              : std::filesystem::path(options.log_dir));
  std::string link_error;
  std::optional<pack::MeetingLink> link = pack::ParseMeetingLink(options.address, options.port, link_error);
  if (!link) {
    Complain(link_error);
    return kViewFailed;
  }
  if (!link->fingerprint.empty())
    Say("Presenter identity expected from the link. Short code " +
        pack::IdentityShortCode(link->fingerprint).value_or(""));
  try {
    Viewer session(loop, log, options, *link);
    viewer = &session;
    session.Start();
    loop.Run();
    viewer = nullptr;
    return session.Conclude();
  } catch (const std::exception& e) {
    Complain(e.what());
    return kViewFailed;
  }
}

}  // namespace konvero::app
