// One joined session: a portal client logged into the presenter's gateway, a
// desktop control with a view-only session to the presenter's host, and the
// UI that paints the picture into the main window's viewer (or the
// full-screen window's). It keeps the session's status text and the layout
// of the picture, and switches both in and out as its tab is selected.
#pragma once

#include <QColor>
#include <QRect>
#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/meeting_texts.h"
#include "desktop/protocol/desktop_constants.h"
#include "desktop/viewer/desktop_control_ui.h"

class QLabel;
class QPushButton;
class QScrollArea;

namespace konvero::desktop::viewer {
class DesktopControl;
class KeyboardMap;
}  // namespace konvero::desktop::viewer

namespace konvero::pack {
class LogWriter;
}  // namespace konvero::pack

namespace konvero::platform {
class Clipboard;
class MainThreadDispatcher;
}  // namespace konvero::platform

namespace konvero::portal::client {
class HttpPortalClient;
class PortalClientBase;
}  // namespace konvero::portal::client

namespace konvero::app {

class DesktopViewerWidget;
class FullScreenWindow;
class IdentityBar;
class PresenterIdentityCheck;

// The status a tab wants shown.
struct StatusLabel {
  QColor color;
  QString caption;
  bool visible = false;
  bool join_again = false;  // the "Join again" button shows under it
};

inline const QColor kStatusLime{0x00, 0xFF, 0x00};
inline const QColor kStatusRed{0xFF, 0x00, 0x00};

// Status texts of a session.
namespace session_status {
inline constexpr const char* kConnecting = meeting_text::kConnecting;
inline constexpr const char* kWaitingForHost = meeting_text::kWaitingForPresenter;
inline constexpr const char* kLoading = "Loading the presenter's screen. Please wait ...";
inline constexpr const char* kMeetingEnded = meeting_text::kEnded;
inline constexpr const char* kRemoved = meeting_text::kRemoved;
inline constexpr const char* kTerminated = "The connection to the meeting was lost.";
inline constexpr const char* kLoggedOut = "Logged out";
inline constexpr const char* kReconnecting = "Reconnecting\u2026";
// The final text of a session whose connection could not be made again ("%1": the time tried).
inline constexpr const char* kReconnectGaveUp =
    "The connection to the presenter was lost and could not be made again within %1.";
}  // namespace session_status

inline constexpr const char* kJoinAgainCaption = "Join again";
// How long a session whose connection broke tries to get it back, unless the setting says otherwise.
inline constexpr std::chrono::seconds kDefaultReconnectFor{120};
inline constexpr const char* kReconnectSecondsSetting = "session/reconnect_seconds";

// The login field that names the presenter's program.
inline constexpr const char* kZentavoId = "ZentavoQMR";
// How long leaving waits for the logout and then for the connections to close, each. The window
// takes no input meanwhile; a presenter that has gone costs at most these, and a name whose logout
// did not get through is freed by the presenter's gateway when the session lapses.
inline constexpr std::chrono::milliseconds kLeaveWait{2000};

// Where a tab shows its session: the main window's shared controls.
struct SessionSurface {
  DesktopViewerWidget* image = nullptr;  // the shared viewer
  QLabel* status_label = nullptr;
  QPushButton* join_again = nullptr;  // shown under the status when the status asks for it
  QScrollArea* scroll = nullptr;
  FullScreenWindow* full_screen = nullptr;
  IdentityBar* identity_bar = nullptr;  // tells whose identity the presenter proved
  std::function<bool()> is_selected;    // this tab is the strip's selected one
  std::function<void()> attach_resize;  // refit on every resize of the scroll box from now on
  std::function<void()> beep;
  // The tab's caption changed (the presenter's name became known).
  std::function<void(const QString& caption)> caption_changed;
  // The first picture of the session arrived, of this size (the presenter's screen).
  std::function<void(QSize picture)> first_picture;
};

// What a session needs from the program.
struct SessionServices {
  platform::MainThreadDispatcher* dispatcher = nullptr;
  pack::LogWriter* log = nullptr;
  platform::Clipboard* clipboard = nullptr;
  const desktop::viewer::KeyboardMap* keyboard = nullptr;
  // The presenters met before, per address and port; empty: the user's file.
  std::filesystem::path known_presenters_file{};
  // How long a lost connection is tried for; 0: not at all (the session ends with its error).
  std::chrono::milliseconds reconnect_for{kDefaultReconnectFor};
  // The rejoin tokens of this user's last logins; empty: the user's file.
  std::filesystem::path rejoin_tokens_file{};
};

class SessionTab {
 public:
  SessionTab(const SessionServices& services, SessionSurface surface);
  // Closes full screen when it shows this tab, ends the desktop session and stops the client
  // (waiting at most 10 s for its connections).
  ~SessionTab();
  SessionTab(const SessionTab&) = delete;
  SessionTab& operator=(const SessionTab&) = delete;

  // ---- settings, sent once the host is reached
  void set_zentavo_id(std::string id) { zentavo_id_ = std::move(id); }
  void SetColors(desktop::ColorLimit value);
  void SetBlocks(desktop::ScreenLimit value);
  void SetShowWallpaper(bool value);
  void set_control_mode(desktop::viewer::ControlMode mode) { control_mode_ = mode; }

  // Creates and configures the portal client for this presenter and logs in. `address` is a
  // meeting link (its identity is then the only one accepted) or a bare address, HOST or
  // HOST:PORT (the identity met there first is remembered and insisted on); `port` is the
  // default port of a bare address.
  void Join(const std::string& user_name, const std::string& address, int port);
  // After the presenter at a bare address was refused for a changed identity: remembers the
  // new identity and joins again. Does nothing otherwise.
  void JoinAnyway();
  // After the session ended (the "Join again" button): joins the same presenter again under the
  // same name.
  void JoinAgain();

  // ---- layout between tabs and full screen
  void SetActive();
  void Deactivate();
  void Resize();
  void SetFullScreen();
  void ShowStatus();

  const StatusLabel& status() const { return status_; }
  // The presenter's name as it gave it (empty: none yet, or it gave none).
  const std::string& presenter_name() const { return presenter_name_; }
  // "Alice's screen", or "Meeting" while the presenter's name is unknown.
  QString Caption() const;
  desktop::viewer::DesktopControlUI& ui() { return *ui_; }
  portal::client::HttpPortalClient* client() { return client_.get(); }
  // The identity check of the presenter joined; none before Join or for a malformed address.
  const PresenterIdentityCheck* identity() const { return identity_.get(); }
  const QRect& image_rect() const { return image_rect_; }
  // The host screen size taken when the picture was laid out.
  QSize host_screen() const { return QSize(sw_, sh_); }

  // ---- the handlers, public so that tests can drive the tab without a network
  void ClientLoggedIn();
  void ConnectionLost();
  void ConnectionBack();
  void HostSeen(const std::string& user);
  // The presenter said that it removes this participant; the session closes next.
  void Removed();
  void DesktopOpened();
  void PictureArrived();
  void DesktopClosed();
  void DesktopFailed();
  void LoggedOut();
  void ClientFailed(const std::string& message);

 private:
  bool Selected() const { return surface_.is_selected && surface_.is_selected(); }
  void SetStatus(const QColor& color, const QString& caption, bool visible);
  void LayoutScreen();
  void ApplyImageRect();
  void RequestHostParams();
  void BindUI(const std::string& user);
  void ScrollTo(int horizontal, int vertical);
  void Beep();
  void StartClient();
  void StopClient();
  // The key of this presenter's rejoin tokens.
  std::string MeetingKey() const;
  void KeepRejoinToken(const std::string& token);
  void ShowIdentity();

  SessionServices services_;
  SessionSurface surface_;
  std::string user_name_;
  std::unique_ptr<PresenterIdentityCheck> identity_;  // the client's handshakes call it
  std::unique_ptr<portal::client::HttpPortalClient> client_;
  bool stopping_client_ = false;  // while StopClient serves this thread: the client's events are ignored
  std::unique_ptr<desktop::viewer::DesktopControl> desktop_;
  std::unique_ptr<desktop::viewer::DesktopControlUI> ui_;
  StatusLabel status_{kStatusLime, session_status::kConnecting, true};
  bool show_wallpaper_ = false;
  std::string zentavo_id_ = kZentavoId;
  desktop::ColorLimit colors_ = desktop::ColorLimit::k8bit;
  desktop::ScreenLimit blocks_ = desktop::ScreenLimit::kAnySize;
  desktop::FrameRate frame_rate_ = desktop::FrameRate::kMax;
  desktop::viewer::ControlMode control_mode_ = desktop::viewer::ControlMode::kNoControl;
  std::string host_user_;
  std::string presenter_name_;
  bool removed_ = false;
  bool ended_ = false;  // the presenter ended the meeting or removed us: nothing to reconnect to
  QRect image_rect_;    // saved layout of the shared viewer
  int h_scroll_ = 0, v_scroll_ = 0;
  int sw_ = 0, sh_ = 0;
  bool live_ = false;
  bool reconnecting_ = false;       // shows "Reconnecting…" until the picture is back
  StatusLabel status_before_loss_;  // shown again when a session with no picture yet is back
};

}  // namespace konvero::app
