#include "app/session_tab.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <optional>

#include "app/desktop_viewer_widget.h"
#include "app/full_screen_window.h"
#include "app/identity_bar.h"
#include "app/picture_layout.h"
#include "app/presenter_identity_check.h"
#include "app/presenter_name.h"
#include "app/qt_main_thread_dispatcher.h"
#include "desktop/viewer/desktop_control.h"
#include "pack/known_presenters.h"
#include "pack/log_writer.h"
#include "pack/meeting_link.h"
#include "pack/rejoin_tokens.h"
#include "portal/client/http_portal_client.h"

namespace konvero::app {

using desktop::ColorLimit;
using desktop::LowColorLimit;

namespace {

// "2 minutes", "1 minute", "45 seconds".
QString DurationText(std::chrono::milliseconds span) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span).count();
  if (seconds >= 60 && seconds % 60 == 0)
    return seconds == 60 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(seconds / 60);
  return seconds == 1 ? QStringLiteral("1 second") : QStringLiteral("%1 seconds").arg(seconds);
}

}  // namespace

SessionTab::SessionTab(const SessionServices& services, SessionSurface surface)
    : services_(services),
      surface_(std::move(surface)),
      desktop_(std::make_unique<desktop::viewer::DesktopControl>(*services.clipboard, *services.keyboard)),
      ui_(std::make_unique<desktop::viewer::DesktopControlUI>()) {
  ui_->SetAutoScroll(false);
  ui_->on_open = [this](desktop::viewer::DesktopControlUI&) { DesktopOpened(); };
  ui_->on_data = [this](desktop::viewer::DesktopControlUI&) { PictureArrived(); };
  ui_->on_close = [this](desktop::viewer::DesktopControlUI&) { DesktopClosed(); };
  ui_->on_error = [this](desktop::viewer::DesktopControlUI&) { DesktopFailed(); };
  ui_->on_log_out = [this](desktop::viewer::DesktopControlUI&) { LoggedOut(); };
  desktop_->on_new_ui = [this](desktop::viewer::DesktopControl&, const std::string& user) { BindUI(user); };
  desktop_->on_removed = [this](desktop::viewer::DesktopControl&, const std::string&) { Removed(); };
}

QString SessionTab::Caption() const {
  return presenter_name_.empty() ? QString("Meeting")
                                 : QString::fromStdString(meeting_text::ScreenOf(presenter_name_));
}

SessionTab::~SessionTab() {
  if (surface_.identity_bar) surface_.identity_bar->Release(this);
  if (surface_.full_screen && surface_.full_screen->isVisible() && surface_.full_screen->parent_tab() == this)
    surface_.full_screen->close();
  ui_->SetActive(false);
  ui_->SetViewer(nullptr);
  ui_->on_open = ui_->on_data = ui_->on_close = ui_->on_error = ui_->on_log_out = nullptr;
  StopClient();
  desktop_.reset();
  // Left on purpose: nothing to come back to.
  KeepRejoinToken("");
}

std::string SessionTab::MeetingKey() const {
  return identity_ ? pack::PresenterAddressKey(identity_->link()) : std::string();
}

void SessionTab::KeepRejoinToken(const std::string& token) {
  const std::string meeting = MeetingKey();
  if (meeting.empty() || user_name_.empty()) return;
  pack::RejoinTokens(services_.rejoin_tokens_file.empty() ? pack::RejoinTokens::DefaultFile()
                                                          : services_.rejoin_tokens_file)
      .Keep(meeting, user_name_, token);
}

void SessionTab::StopClient() {
  // Logging out waits for the client's connections, whose threads may be waiting for this one, so
  // the client stops on a helper thread while this one serves them. The client leaves `client_`
  // first (the events served meanwhile see no client), and its handlers stay as they are (its
  // connection threads read them) but ignore what comes while it stops: a leaving session shows
  // no error.
  std::unique_ptr<portal::client::HttpPortalClient> client = std::move(client_);
  stopping_client_ = true;
  RunWhileServingMainThread([&] {
    if (client) client->SetActive(false);
    ui_->SetModule(nullptr);
    desktop_->SetClient(nullptr);
    if (client) client->Stop();
    client.reset();
  });
  stopping_client_ = false;
}

void SessionTab::Join(const std::string& user_name, const std::string& address, int port) {
  user_name_ = user_name;
  std::string error;
  std::optional<pack::MeetingLink> link = pack::ParseMeetingLink(address, port, error);
  if (!link) {
    ClientFailed(error);
    return;
  }
  identity_ = std::make_unique<PresenterIdentityCheck>(
      *std::move(link), services_.known_presenters_file.empty() ? pack::KnownPresenters::DefaultFile()
                                                                : services_.known_presenters_file);
  StartClient();
}

void SessionTab::JoinAnyway() {
  if (!identity_ || !identity_->AcceptChanged()) return;
  StopClient();
  SetStatus(kStatusLime, session_status::kConnecting, true);
  if (Selected()) ShowStatus();
  StartClient();
}

void SessionTab::JoinAgain() {
  if (!identity_ || !client_ || client_->Active()) return;
  StopClient();
  reconnecting_ = false;
  ended_ = removed_ = false;
  live_ = false;
  SetStatus(kStatusLime, session_status::kConnecting, true);
  if (Selected()) ShowStatus();
  StartClient();
}

void SessionTab::StartClient() {
  client_ = std::make_unique<portal::client::HttpPortalClient>(services_.dispatcher, services_.log);
  portal::client::HttpPortalClient& c = *client_;
  // A connection that breaks (or a program that was stopped for a while) is made again by the
  // client, in the same login while the presenter still holds it, else in a new one under the
  // same name; the token of the last login lets a program started again after a crash take
  // that login's place.
  if (services_.reconnect_for.count() > 0) {
    c.SetKeepConnected(true);
    c.keep_connected_after_login_only = true;
    c.reconnect_limit = services_.reconnect_for;
  }
  c.SetRejoinToken(pack::RejoinTokens(services_.rejoin_tokens_file.empty() ? pack::RejoinTokens::DefaultFile()
                                                                           : services_.rejoin_tokens_file)
                       .Find(MeetingKey(), user_name_));
  c.on_connection_lost = [this](portal::client::PortalClientBase&) {
    if (!stopping_client_) ConnectionLost();
  };
  c.on_connection_back = [this](portal::client::PortalClientBase&) {
    if (!stopping_client_) ConnectionBack();
  };
  c.on_custom_login_data = [this](pack::Connection&, pack::Value& data) {
    pack::FunctionCall& login = data.AsFunction();
    login.SetText("IsControl", "true");
    login.SetText("ZentavoID", zentavo_id_);
  };
  c.on_event_notification = portal::client::PortalEventNotification(
      this, [](pack::Connection*, bool, const std::string&, const std::string&, portal::client::PortalModule*,
               const pack::Value&, bool& call_event) { call_event = true; });
  // Delivered on this thread (auto_sync_events).
  c.on_error = [this](portal::client::PortalClientBase&, const std::string& m) {
    if (!stopping_client_) ClientFailed(m);
  };
  c.on_fatal_error = [this](portal::client::PortalClientBase&, const std::string& m) {
    if (!stopping_client_) ClientFailed(m);
  };
  c.on_user_logged_in = [this](portal::client::PortalClientBase&, const std::string& user) {
    if (!stopping_client_) HostSeen(user);
  };
  c.on_log_in = [this](portal::client::PortalClientBase&) {
    if (stopping_client_) return;
    if (client_) KeepRejoinToken(client_->RejoinToken());
    ClientLoggedIn();
  };
  desktop_->SetClient(&c);

  c.SetMultiThreaded(true);
  c.SetGateAddr(identity_->link().host);
  c.SetGatePort(std::to_string(identity_->link().port));
  // Every handshake of both connections must prove the presenter's identity before anything
  // sealed is sent; the check outlives the client.
  c.SetPresenterIdentity(
      {}, [check = identity_.get()](const std::string& fingerprint) { return check->Check(fingerprint); });
  c.SetLoginUserName(user_name_);
  c.SetLoginPassword("");
  c.SetGateProxy(false);
  c.SetGateWinHttp(false);
  c.SetGateSsl(false);
  c.SetUserNotify(true);
  c.gw_store_params = false;
  c.auto_sync_events = true;
  c.SetDataEncrypt(16);
  c.SetDataForceEncrypt(true);
  c.retry_other_calls = 5;
  c.logout_wait = kLeaveWait;
  c.stop_wait = kLeaveWait;
  c.data_compress = portal::client::CompressLevel::kNormal;
  c.SetActive(true);
}

void SessionTab::SetColors(ColorLimit value) {
  colors_ = value;
  if (!client_ || host_user_.empty()) return;
  desktop_->ChgDesktopBegin();
  desktop_->ChgDesktopColorLimit(value, host_user_);
  desktop_->ChgDesktopColorLowLimit(LowColorLimitFor(value), host_user_);
  desktop_->ChgDesktopEnd(host_user_);
}

void SessionTab::SetBlocks(desktop::ScreenLimit value) {
  blocks_ = value;
  if (!client_ || host_user_.empty()) return;
  desktop_->ChgDesktopBegin();
  desktop_->ChgDesktopSendScreenSizeLimit(value, host_user_);
  desktop_->ChgDesktopEnd(host_user_);
}

void SessionTab::SetShowWallpaper(bool value) {
  if (show_wallpaper_ == value) return;
  show_wallpaper_ = value;
  if (!client_ || !ui_->Module()) return;
  if (value)
    ui_->SendShowDesktop();
  else
    ui_->SendHideDesktop();
}

// ---------------------------------------------------------------- events

void SessionTab::ClientLoggedIn() {
  if (reconnecting_) return;  // logged in again: "Reconnecting…" until the picture is back
  status_.caption = session_status::kWaitingForHost;
  ShowStatus();
}

void SessionTab::ConnectionLost() {
  if (ended_) return;
  if (!reconnecting_) status_before_loss_ = status_;
  reconnecting_ = true;
  // Over the last picture, which stays until the new one comes.
  SetStatus(kStatusLime, QString::fromUtf8(session_status::kReconnecting), true);
  if (Selected()) ShowStatus();
}

void SessionTab::ConnectionBack() {
  // A session that shows a picture says "Reconnecting…" until the whole picture it asked for
  // comes; one that had none yet goes back to what it was waiting for.
  if (!reconnecting_ || live_) return;
  reconnecting_ = false;
  status_ = status_before_loss_;
  if (Selected()) ShowStatus();
}

void SessionTab::ShowIdentity() {
  if (!surface_.identity_bar || !Selected()) return;
  if (!identity_) {
    surface_.identity_bar->Show(this, {}, nullptr);
    return;
  }
  surface_.identity_bar->Show(this, DescribeIdentity(*identity_), [this] { JoinAnyway(); });
}

void SessionTab::HostSeen(const std::string& user) {
  host_user_ = user;
  if (client_) presenter_name_ = PresenterNameFromInfos(client_->UserInfos(), user);
  if (surface_.caption_changed) surface_.caption_changed(Caption());
  if (!show_wallpaper_) desktop_->SendHideDesktop(user);
  desktop_->ChgDesktopBegin();
  desktop_->ChgDesktopColorLimit(colors_, user);
  desktop_->ChgDesktopColorLowLimit(LowColorLimitFor(colors_), user);
  desktop_->ChgDesktopFrameRate(frame_rate_, user);
  desktop_->ChgDesktopSendScreenInBlocks(desktop::ScreenBlocks::k3, user);
  desktop_->ChgDesktopSendScreenRefineBlocks(desktop::ScreenBlocks::k1, user);
  desktop_->ChgDesktopSendScreenSizeLimit(blocks_, user);
  desktop_->ChgDesktopSendScreenRefineDelay(1, user);
  desktop_->ChgDesktopCaptureLayeredWindows(true, user);
  desktop_->ChgDesktopEnd(user);
  desktop_->Open(user);
}

void SessionTab::BindUI(const std::string& user) {
  if (ui_->Module()) return;
  ui_->SetUserName(user);
  ui_->SetModule(desktop_.get());
  ui_->SetMapKeys(false);
  // The viewer widget filters when it scales down, and redraws only what changed; the UI's own
  // smoothing would resample the whole picture on every update first.
  ui_->SetSmoothScale(false);
  ui_->SetControlMode(control_mode_);
}

void SessionTab::Removed() {
  removed_ = true;
}

void SessionTab::DesktopOpened() {
  ended_ = removed_ = false;
  if (!reconnecting_)
    SetStatus(kStatusLime, QString::fromStdString(meeting_text::Loading(presenter_name_)), true);
  if (surface_.image) surface_.image->SetNoAccess(false);
  if (Selected()) {
    ShowStatus();
    ScrollTo(0, 0);
  }
  h_scroll_ = v_scroll_ = 0;
  RequestHostParams();
}

void SessionTab::PictureArrived() {
  if (!status_.visible || !ui_->HaveScreen()) return;
  const bool first = !live_;
  live_ = true;
  reconnecting_ = false;
  status_.visible = false;
  if (Selected()) {
    ShowStatus();
    if (surface_.image) ui_->SetViewer(surface_.image);
    // The window may grow for the picture first, so that the layout below fits the new size.
    if (first && surface_.first_picture)
      surface_.first_picture(QSize(ui_->ScreenWidth(), ui_->ScreenHeight()));
  }
  LayoutScreen();
}

void SessionTab::DesktopClosed() {
  image_rect_.setWidth(0);
  live_ = false;
  // The end is told once and stays: the connection that goes with it is not made again.
  ended_ = true;
  reconnecting_ = false;
  if (client_) client_->SetKeepConnected(false);
  SetStatus(kStatusRed, removed_ ? session_status::kRemoved : session_status::kMeetingEnded, true);
  FullScreenWindow* fs = surface_.full_screen;
  if (fs && fs->isVisible() && fs->parent_tab() == this) fs->SetPictureSize(QSize(0, 0));
  if (Selected()) {
    if (surface_.image) surface_.image->resize(0, surface_.image->height());
    ShowStatus();
    ScrollTo(0, 0);
  }
  h_scroll_ = v_scroll_ = 0;
  Beep();
}

void SessionTab::DesktopFailed() {
  // The login the presenter's gateway ended while the connection was lost is being made again.
  if (client_ && client_->Reconnecting()) return;
  SetStatus(kStatusRed, session_status::kTerminated, true);
  // A session that ends before its first picture was refused by the host.
  if (!live_ && surface_.image && Selected()) surface_.image->SetNoAccess(true);
  if (Selected()) {
    ShowStatus();
    ScrollTo(0, 0);
  }
  h_scroll_ = v_scroll_ = 0;
  Beep();
}

void SessionTab::LoggedOut() {
  SetStatus(kStatusRed, session_status::kLoggedOut, false);
  if (Selected()) ShowStatus();
}

void SessionTab::ClientFailed(const std::string& message) {
  if (ended_) {
    if (client_) client_->Disconnect();
    return;
  }
  if (client_ && client_->Reconnecting()) return;  // the login is being made again
  const bool gave_up = client_ && client_->ReconnectGaveUp();
  reconnecting_ = false;
  // A presenter refused for its identity stays the reason shown: closing the connections makes
  // the other one fail too, with a plain transport error.
  const std::string problem = client_ ? client_->IdentityProblem() : std::string();
  if (client_) client_->Disconnect();
  if (gave_up)
    SetStatus(kStatusRed,
              QString::fromUtf8(session_status::kReconnectGaveUp).arg(DurationText(services_.reconnect_for)),
              true);
  else
    SetStatus(kStatusRed, QString::fromStdString(problem.empty() ? message : problem), true);
  status_.join_again = gave_up;
  if (Selected()) {
    ShowStatus();
    if (surface_.image) surface_.image->resize(0, 0);
    image_rect_.setSize(QSize(0, 0));
    FullScreenWindow* fs = surface_.full_screen;
    if (fs && fs->isVisible() && fs->parent_tab() == this) fs->SetPictureSize(QSize(0, 0));
  }
  Beep();
}

// ---------------------------------------------------------------- layout

void SessionTab::SetStatus(const QColor& color, const QString& caption, bool visible) {
  // The log keeps what the participant was told, once per change.
  if (services_.log && visible && caption != status_.caption)
    services_.log->Write("Session", caption.toStdString());
  status_ = {color, caption, visible};
}

void SessionTab::ShowStatus() {
  auto apply = [this](QLabel* label) {
    if (!label) return;
    label->setText(status_.caption);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, status_.color);
    label->setPalette(palette);
    label->setVisible(status_.visible);
    if (status_.visible) {
      label->setWordWrap(false);
      label->adjustSize();
      // A long text (an identity warning) wraps inside its box instead of running off the edge.
      const QWidget* box = label->parentWidget();
      const int room = box ? box->width() - 2 * label->x() : 0;
      if (room > 0 && label->width() > room) {
        label->setWordWrap(true);
        label->resize(room, label->heightForWidth(room));
      }
      label->raise();
    }
  };
  FullScreenWindow* fs = surface_.full_screen;
  if (fs && fs->isVisible() && fs->parent_tab() == this) apply(fs->status_label());
  apply(surface_.status_label);
  if (QPushButton* button = surface_.join_again) {
    const bool show = status_.visible && status_.join_again && surface_.status_label;
    if (show) {
      button->adjustSize();
      button->move(surface_.status_label->x(), surface_.status_label->geometry().bottom() + 12);
      button->raise();
    }
    button->setVisible(show);
  }
  ShowIdentity();
}

void SessionTab::RequestHostParams() {
  if (!client_ || !ui_->Module()) return;
  const std::string host = ui_->UserName();
  if (!host.empty()) client_->SendToUser(nullptr, host, pack::FunctionCall("gethostparams"));
}

void SessionTab::LayoutScreen() {
  if (!ui_->HaveScreen()) return;
  RequestHostParams();
  sw_ = ui_->ScreenWidth();
  sh_ = ui_->ScreenHeight();
  const QSize box = surface_.scroll ? surface_.scroll->viewport()->size() : QSize(sw_, sh_);
  image_rect_ = FitPicture(QSize(sw_, sh_), box);
  if (Selected()) {
    if (surface_.image) ui_->SetViewer(surface_.image);
    ApplyImageRect();
  }
  if (surface_.attach_resize) surface_.attach_resize();
}

void SessionTab::Resize() {
  if (!ui_->HaveScreen()) return;
  const QSize box = surface_.scroll ? surface_.scroll->viewport()->size() : QSize(sw_, sh_);
  image_rect_ = FitPicture(QSize(sw_, sh_), box);
  ApplyImageRect();
}

void SessionTab::ApplyImageRect() {
  if (surface_.image) surface_.image->setGeometry(image_rect_);
}

void SessionTab::ScrollTo(int horizontal, int vertical) {
  if (!surface_.scroll) return;
  surface_.scroll->horizontalScrollBar()->setValue(horizontal);
  surface_.scroll->verticalScrollBar()->setValue(vertical);
}

void SessionTab::SetActive() {
  if (ui_->HaveScreen()) {
    if (surface_.image) ui_->SetViewer(surface_.image);
    ApplyImageRect();
    ScrollTo(h_scroll_, v_scroll_);
  } else if (surface_.image) {
    surface_.image->resize(0, 0);
  }
  ShowStatus();
}

void SessionTab::Deactivate() {
  if (ui_->HaveScreen()) {
    h_scroll_ = v_scroll_ = 0;
    ScrollTo(0, 0);
    if (surface_.image) image_rect_.setSize(surface_.image->size());
  } else {
    image_rect_ = QRect();
    h_scroll_ = v_scroll_ = 0;
  }
}

void SessionTab::SetFullScreen() {
  FullScreenWindow* fs = surface_.full_screen;
  if (!fs) return;
  ui_->SetViewer(fs->image());
  Deactivate();
  fs->set_parent_tab(this);
  QWidget* main_window = surface_.image ? surface_.image->window() : nullptr;
  QScreen* screen =
      main_window && main_window->screen() ? main_window->screen() : QGuiApplication::primaryScreen();
  const QRect monitor = screen ? screen->geometry() : QRect(0, 0, 1280, 720);
  fs->setGeometry(monitor);
  fs->ShowOver(monitor);
  ShowStatus();
  RequestHostParams();
  if (ui_->HaveScreen()) {
    // Full screen shows the picture unscaled.
    fs->SetPictureSize(QSize(ui_->ScreenWidth(), ui_->ScreenHeight()));
    if (ui_->ScreenWidth() <= monitor.width() && ui_->ScreenHeight() <= monitor.height())
      ui_->SetAutoScroll(false);
  }
}

void SessionTab::Beep() {
  if (surface_.beep) surface_.beep();
}

}  // namespace konvero::app
