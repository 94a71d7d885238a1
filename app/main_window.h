// The main window: start a presentation, join one, and watch the joined
// session in a tab; it owns the embedded gateway and the program's other windows.
#pragma once

#include <QMainWindow>
#include <QSize>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;

namespace konvero::desktop::viewer {
class KeyboardMap;
}  // namespace konvero::desktop::viewer

namespace konvero::pack {
class LogWriter;
}  // namespace konvero::pack

namespace konvero::platform {
class Clipboard;
class DesktopDevices;
class MainThreadDispatcher;
}  // namespace konvero::platform

namespace konvero::portal::gateway {
class HttpGateway;
}  // namespace konvero::portal::gateway

namespace konvero::tcp {
class StatusFetch;
}  // namespace konvero::tcp

namespace konvero::app {

class AboutDialog;
class DesktopViewerWidget;
class FullScreenWindow;
class IdentityBar;
class ImageButton;
class JoinDialog;
class PresenterWindow;
class SessionTab;
class SessionTabStrip;

inline constexpr int kGatewayPort = 60443;
inline constexpr int kIdleWidth = 498, kIdleHeight = 600;
inline constexpr int kToolBarHeight = 54, kToolButtonWidth = 72;

class MainWindow final : public QMainWindow {
 public:
  enum class State { kIdle, kPresenting, kViewing };

  struct Services {
    platform::MainThreadDispatcher* dispatcher = nullptr;
    pack::LogWriter* log = nullptr;
    std::shared_ptr<platform::Clipboard> clipboard;
    const desktop::viewer::KeyboardMap* keyboard = nullptr;
    std::string info_file_key;
    // Opens the presented display; none: presenting starts no host (tests).
    std::function<std::shared_ptr<platform::DesktopDevices>()> devices;
    int gateway_port = kGatewayPort;
    bool remember_geometry = true;
  };

  explicit MainWindow(Services services);
  ~MainWindow() override;

  State state() const;

  // ---- the user's actions
  void StartNewSession();
  // Shows the join dialog; joins when it is accepted.
  void JoinSession();
  // Joins without the dialog (the `join` command, tests).
  void Join(const std::string& user_name, const std::string& address, int port);
  void LeaveSession();
  void CloseTab(int index);
  void ToggleFullScreen();
  void ShowAbout();
  // Ends the meeting this program presents, as its Close does (participants are told at once),
  // leaves every joined meeting and closes the program: SIGTERM, SIGINT, SIGHUP.
  void EndOnSignal();

  // Grows (or shrinks) the window, within its screen's available area, to show a presenter's
  // picture of this size as large as fits, 1:1 when it fits; or to the size the participant chose
  // last for pictures of this size. Called when a tab's first picture arrives.
  void FitToPicture(QSize picture);

  // The status bar's text; replaces the initial caption.
  void SetStatusText(const QString& text);

  // ---- parts, for the other windows and tests
  SessionTabStrip* tab_strip() const { return tab_strip_; }
  DesktopViewerWidget* image() const { return image_; }
  QLabel* status_label() const { return status_label_; }
  QPushButton* join_again_button() const { return join_again_button_; }
  QLabel* status_bar_label() const { return status_bar_label_; }
  QScrollArea* scroll() const { return scroll_; }
  IdentityBar* identity_bar() const { return identity_bar_; }
  JoinDialog* join_dialog() const { return join_dialog_.get(); }
  FullScreenWindow* full_screen() const { return full_screen_.get(); }
  PresenterWindow* presenter() const { return presenter_.get(); }
  ImageButton* start_button() const { return start_button_; }
  ImageButton* join_button() const { return join_button_; }
  ImageButton* leave_button() const { return leave_button_; }
  ImageButton* full_screen_button() const { return full_screen_button_; }
  SessionTab* SelectedTab() const;
  int TabCount() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Each time the window is shown the status-bar text is fetched again.
  void showEvent(QShowEvent* event) override;
  // A resized window no longer scrolls the picture after the remote pointer.
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildToolBar(QWidget* bar);
  void EnterIdle();
  void EnterViewing();
  void TabChanging(int index);
  void FullScreenClosed(SessionTab* tab);
  void PresenterClosed();
  // Lets participants fetch what the gateway still holds for them (the presenter's leaving,
  // above all), for a few seconds at most, then stops it.
  void StopGateway();
  // Keeps the participant's own window size for the picture size shown, if it chose one.
  void RememberViewingSize();
  // Prints and logs the meeting links of this presentation.
  void AnnounceLinks(int port, const std::string& fingerprint);

  Services services_;
  std::unique_ptr<portal::gateway::HttpGateway> gateway_;
  std::string gateway_error_;
  std::vector<std::unique_ptr<SessionTab>> tabs_;  // in tab order
  int selected_ = -1;
  bool resize_attached_ = false;
  QSize viewing_picture_;  // the picture size the window was last fitted to
  QSize fitted_size_;      // the size it was fitted to; another one was the participant's choice
  SessionTabStrip* tab_strip_;
  IdentityBar* identity_bar_;
  QScrollArea* scroll_;
  QWidget* canvas_;
  DesktopViewerWidget* image_;
  QLabel* status_label_;
  QPushButton* join_again_button_;
  QWidget* start_panel_;
  QLabel* status_bar_label_;
  ImageButton* start_button_;
  ImageButton* join_button_;
  ImageButton* leave_button_;
  ImageButton* full_screen_button_;
  ImageButton* about_button_;
  // The program's other windows, made in this order after the main window.
  std::unique_ptr<JoinDialog> join_dialog_;
  std::unique_ptr<FullScreenWindow> full_screen_;
  std::unique_ptr<AboutDialog> about_;
  std::unique_ptr<PresenterWindow> presenter_;
  std::unique_ptr<tcp::StatusFetch> status_fetch_;  // none without a dispatcher
};

}  // namespace konvero::app
