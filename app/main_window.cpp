/*
 * Runs the main window, which is idle behind a start picture, viewing with a tab for a joined
 * session, or hidden while the presenter window is open. The constructor builds the widgets, the
 * gateway and the other windows once; later steps only show, hide, start and stop them. Sessions
 * share one picture widget, status label and scroll area, handed to them as a SessionSurface, so
 * the tab that is left must let go before the next takes over. The tab strip and tabs_ are
 * parallel lists: index i means the same session in both, and selected_ remembers which one was
 * activated last.
 */
#include "app/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QShowEvent>
#include <QStatusBar>
#include <QThread>
#include <QVBoxLayout>
#include <chrono>
#include <cstdio>

#include "app/about_dialog.h"
#include "app/desktop_viewer_widget.h"
#include "app/full_screen_window.h"
#include "app/identity_bar.h"
#include "app/image_button.h"
#include "app/join_dialog.h"
#include "app/listen_problem.h"
#include "app/picture_layout.h"
#include "app/presenter_window.h"
#include "app/session_tab.h"
#include "app/session_tab_strip.h"
#include "app/window_art.h"
#include "pack/identity_key.h"
#include "pack/log_writer.h"
#include "pack/meeting_link.h"
#include "platform/local_machine.h"
#include "portal/client/http_portal_client.h"
#include "portal/gateway/http_gateway.h"
#include "tcp/status_fetch.h"
#include "web/web_viewer_files.h"

namespace konvero::app {

namespace {
// Unpacks 0xRRGGBB: 0x957B60 gives red 0x95 = 149, green 0x7B = 123 and blue 0x60 = 96.
QColor Rgb(unsigned rgb) {
  return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}
// A child widget normally lets its parent's background show through, so the palette colour appears
// only with autoFillBackground on. The palette is copied and changed in one role, which keeps its
// other colours.
void Paint(QWidget* w, unsigned rgb) {
  w->setAutoFillBackground(true);
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, Rgb(rgb));
  w->setPalette(pal);
}
// The remembered window size for pictures of this size.
QString ViewingSizeKey(QSize picture) {
  // A 1920 by 1080 picture gives "main_window/viewing_size/1920x1080", so sizes are kept apart by
  // picture size, not by meeting.
  return QString("main_window/viewing_size/%1x%2").arg(picture.width()).arg(picture.height());
}
// How long leaving the presenter's role waits, at most, for participants to fetch its leaving.
constexpr auto kGatewayDrainTime = std::chrono::seconds(3);
}  // namespace

// Order matters here: the toolbar, scroll area and start panel must exist before EnterIdle, which
// sets them up, and the saved position is applied last.
MainWindow::MainWindow(Services services) : services_(std::move(services)) {
  setWindowTitle("Zentavo Konvero Pro");
  setWindowIcon(AppIcon());
  Paint(this, 0x6B6B6B);

  gateway_ = std::make_unique<portal::gateway::HttpGateway>(services_.log, services_.info_file_key);
  gateway_->SetName("PortalHTTPGateway1");
  gateway_->ServeWebViewer(web::WebViewerFiles());  // the meeting link opens the browser viewer
  gateway_->SrvTimeout().after_connecting = 30;
  // Listen reports failure only as false; the reason arrives through this callback and waits in
  // gateway_error_ until StartNewSession puts it into words.
  gateway_->InternalHttpServer().on_listen_error = [this](pack::HttpServer&, const std::string& message) {
    gateway_error_ = message;
  };

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QWidget(central);
  bar->setFixedHeight(kToolBarHeight);
  Paint(bar, 0xB7B7B7);
  BuildToolBar(bar);
  layout->addWidget(bar);

  auto* panel = new QWidget(central);
  Paint(panel, 0xC5C5C5);
  auto* panel_layout = new QVBoxLayout(panel);
  panel_layout->setContentsMargins(0, 0, 0, 0);
  panel_layout->setSpacing(0);
  tab_strip_ = new SessionTabStrip(panel);
  // The close box and the Leave button both end in CloseTab, so a session is taken down in one way
  // only.
  tab_strip_->on_close_box_clicked = [this](int index) { CloseTab(index); };
  // The strip also emits this signal when tabs are added or removed, not just on a click. Join and
  // CloseTab therefore set selected_ to -1 before they touch the strip.
  connect(tab_strip_, &QTabBar::currentChanged, this, [this](int index) { TabChanging(index); });
  panel_layout->addWidget(tab_strip_);
  identity_bar_ = new IdentityBar(panel);
  panel_layout->addWidget(identity_bar_);

  scroll_ = new QScrollArea(panel);
  scroll_->setFrameShape(QFrame::NoFrame);
  // The canvas grows with the viewport, so its background fills the space around a small picture.
  scroll_->setWidgetResizable(true);
  canvas_ = new QWidget;
  Paint(canvas_, 0xC4C4C4);
  // The one picture widget in this window, lent to the selected session. It starts at zero size
  // and so shows nothing before a session uses it.
  image_ = new DesktopViewerWidget(canvas_);
  image_->setObjectName("PImage");
  image_->resize(0, 0);
  status_label_ = new QLabel(canvas_);
  QFont status_font = status_label_->font();
  status_font.setBold(true);
  status_font.setPixelSize(24);
  status_label_->setFont(status_font);
  status_label_->setTextFormat(Qt::PlainText);  // may show the presenter's error texts
  status_label_->move(16, 16);
  status_label_->hide();
  // Under the final text of a session whose connection could not be made again.
  join_again_button_ = new QPushButton(QString::fromUtf8(kJoinAgainCaption), canvas_);
  join_again_button_->setObjectName("JoinAgain");
  join_again_button_->hide();
  // The tab is looked up at the moment of the click, so the button acts on the session selected
  // then.
  connect(join_again_button_, &QPushButton::clicked, this, [this] {
    if (SessionTab* tab = SelectedTab()) tab->JoinAgain();
  });
  start_panel_ = new QLabel(canvas_);
  Paint(start_panel_, 0x957B60);
  static_cast<QLabel*>(start_panel_)->setPixmap(StartPicture());
  static_cast<QLabel*>(start_panel_)->setAlignment(Qt::AlignCenter);
  // The canvas was made without a parent; setWidget hands it to the scroll area, which deletes it.
  scroll_->setWidget(canvas_);
  // Viewport resizes are seen in eventFilter, which keeps the start panel covering the viewport
  // and tells the selected session.
  scroll_->viewport()->installEventFilter(this);
  panel_layout->addWidget(scroll_, 1);
  layout->addWidget(panel, 1);

  auto* status_bar = new QWidget(central);
  status_bar->setFixedHeight(29);
  Paint(status_bar, 0xB8B8B8);
  auto* status_layout = new QHBoxLayout(status_bar);
  status_layout->setContentsMargins(8, 0, 8, 0);
  status_bar_label_ = new QLabel(status_bar);
  status_bar_label_->setTextFormat(Qt::RichText);
  status_bar_label_->setOpenExternalLinks(true);
  status_layout->addWidget(status_bar_label_);
  // The status text comes from a site only when one is configured (setting "status/host"); with
  // none, the status bar shows no link.
  const QString status_host = QSettings().value("status/host").toString();
  // The fetch is only set up here. showEvent starts it, and with no host or no dispatcher
  // status_fetch_ stays null.
  if (services_.dispatcher != nullptr && !status_host.isEmpty()) {
    QSettings settings;
    tcp::StatusFetchSettings fetch;
    fetch.server.host = status_host.toStdString();
    fetch.server.port = settings.value("status/port", "80").toString().toStdString();
    fetch.server.path =
        settings.value("status/path", QString::fromStdString(fetch.server.path)).toString().toStdString();
    fetch.site_url = settings.value("status/site", "http://" + status_host).toString().toStdString();
    // `fetch` is moved away here and gone when the callback runs, so the callback reads the site
    // through status_fetch_.
    status_fetch_ = std::make_unique<tcp::StatusFetch>(
        *services_.dispatcher, std::move(fetch), [this](const std::string& caption) {
          QString text = QString::fromStdString(caption);
          if (!text.contains("<a ")) {
            // The label shows rich text, so a plain caption is escaped before it is wrapped in the
            // link: "a<b" then appears as typed instead of being read as markup.
            text = QString("<a href=\"%1\">%2</a>")
                       .arg(QString::fromStdString(status_fetch_->settings().site_url), text.toHtmlEscaped());
          }
          SetStatusText(text);
        });
  }
  layout->addWidget(status_bar);
  setCentralWidget(central);

  // The other windows, in the order the program makes them.
  join_dialog_ = std::make_unique<JoinDialog>(this);
  // Made without a parent, as is the presenter window, so both are independent top-level windows.
  // They do not close along with this one, and closeEvent has to deal with them.
  full_screen_ = std::make_unique<FullScreenWindow>();
  full_screen_->on_closed = [this](SessionTab* tab) { FullScreenClosed(tab); };
  full_screen_->on_close_session = [this] { LeaveSession(); };
  // The dialogs have both a unique_ptr and a Qt parent. Members are destroyed before the base
  // class deletes its children, and a deleted child leaves its parent's list, so neither dialog is
  // deleted twice.
  about_ = std::make_unique<AboutDialog>(this);
  PresenterWindow::Services presenter_services{services_.dispatcher, services_.log, services_.clipboard,
                                               services_.devices};
  presenter_ = std::make_unique<PresenterWindow>(presenter_services);
  presenter_->setWindowIcon(AppIcon());
  presenter_->on_closed = [this] { PresenterClosed(); };

  EnterIdle();
  if (services_.remember_geometry) {
    QSettings settings;
    const QPoint at = settings.value("main_window/position").toPoint();
    // A missing setting also converts to the point (0, 0), hence the separate isNull test. The
    // screenAt test keeps the window from opening out of sight when the monitor it was last on is
    // gone.
    if (!settings.value("main_window/position").isNull() && QGuiApplication::screenAt(at)) move(at);
  }
}

// The callbacks go first, since ending a session can close the full screen window, which would
// call back into a window being destroyed. The tabs go next, while the widgets they were lent
// still exist. The gateway stops without the wait that StopGateway makes.
MainWindow::~MainWindow() {
  full_screen_->on_closed = nullptr;
  presenter_->on_closed = nullptr;
  tabs_.clear();
  gateway_->StopListen();
}

void MainWindow::BuildToolBar(QWidget* bar) {
  // Each button: its glyph with its label under it; the tooltip says what it does and its key.
  auto make = [this, bar](ToolGlyph glyph, const QString& label, const QString& hint, const QKeySequence& key,
                          int left) {
    auto* b = new ImageButton(bar);
    b->SetPictures(LabelledToolPictures(glyph, label, QSize(kToolButtonWidth, kToolBarHeight)));
    b->setText(label);
    // The key is added to the hint in the platform's spelling, for example "Join a meeting with
    // its link (Ctrl+J)".
    b->setToolTip(hint + " (" + key.toString(QKeySequence::NativeText) + ")");
    b->move(left, 0);
    // Owned by the window rather than the button, so the key works wherever the focus is in this
    // window.
    auto* shortcut = new QShortcut(key, this);
    connect(shortcut, &QShortcut::activated, b, [b] {
      // The key follows the button's state: Ctrl+N does nothing during viewing, because
      // EnterViewing has disabled Present.
      if (b->isEnabled()) b->click();
    });
    return b;
  };
  // The first four buttons sit side by side at 0, w, 2w and 3w. About starts at the right edge of
  // the idle width, less 8 pixels, the same margin eventFilter uses later.
  const int w = kToolButtonWidth;
  start_button_ = make(ToolGlyph::kStartSession, "Present", "Start a meeting and present this screen",
                       QKeySequence(Qt::CTRL | Qt::Key_N), 0);
  join_button_ = make(ToolGlyph::kJoinSession, "Join", "Join a meeting with its link",
                      QKeySequence(Qt::CTRL | Qt::Key_J), w);
  leave_button_ = make(ToolGlyph::kLeaveSession, "Leave", "Leave this meeting",
                       QKeySequence(Qt::CTRL | Qt::Key_W), 2 * w);
  full_screen_button_ = make(ToolGlyph::kFullScreen, "Full screen",
                             "Show the presenter's screen full screen, unscaled (Esc leaves)",
                             QKeySequence(Qt::Key_F11), 3 * w);
  about_button_ =
      make(ToolGlyph::kAbout, "About", "About Konvero", QKeySequence(Qt::Key_F1), kIdleWidth - w - 8);
  connect(start_button_, &QAbstractButton::clicked, this, &MainWindow::StartNewSession);
  connect(join_button_, &QAbstractButton::clicked, this, &MainWindow::JoinSession);
  connect(leave_button_, &QAbstractButton::clicked, this, &MainWindow::LeaveSession);
  connect(full_screen_button_, &QAbstractButton::clicked, this, &MainWindow::ToggleFullScreen);
  connect(about_button_, &QAbstractButton::clicked, this, &MainWindow::ShowAbout);
  bar->installEventFilter(this);  // keeps "About" at the right edge
}

// Worked out from the windows and tabs on each call, so there is no stored state to keep in step.
// A visible presenter window outranks open tabs.
MainWindow::State MainWindow::state() const {
  if (presenter_->isVisible()) return State::kPresenting;
  return tabs_.empty() ? State::kIdle : State::kViewing;
}

// Null when the strip is empty (index -1) or its index lies beyond tabs_. The two lists differ for
// a moment in Join and CloseTab, which change tabs_ before the strip, so callers have to test the
// result.
SessionTab* MainWindow::SelectedTab() const {
  const int i = tab_strip_->currentIndex();
  return i >= 0 && i < static_cast<int>(tabs_.size()) ? tabs_[static_cast<size_t>(i)].get() : nullptr;
}

int MainWindow::TabCount() const {
  return static_cast<int>(tabs_.size());
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Spontaneous shows come from the window system, such as restoring a minimized window, and do
  // not start the fetch. A show made by the program does, including the one in PresenterClosed.
  if (status_fetch_ != nullptr && !event->spontaneous()) status_fetch_->Start();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (SessionTab* tab = SelectedTab()) tab->ui().SetAutoScroll(false);
}

void MainWindow::SetStatusText(const QString& text) {
  status_bar_label_->setText(text);
}

// Used at start and after the last tab closes. Equal minimum and maximum sizes fix the window at
// the idle size, which also drops the size it had for a picture.
void MainWindow::EnterIdle() {
  // An empty viewing_picture_ turns RememberViewingSize into a no-op, so CloseTab must save the
  // size before it comes here.
  viewing_picture_ = fitted_size_ = QSize();
  start_button_->setEnabled(true);
  join_button_->setEnabled(true);
  leave_button_->setEnabled(false);
  full_screen_button_->setEnabled(false);
  setMinimumSize(kIdleWidth, kIdleHeight);
  setMaximumSize(kIdleWidth, kIdleHeight);
  resize(kIdleWidth, kIdleHeight);
  scroll_->horizontalScrollBar()->setValue(0);
  scroll_->verticalScrollBar()->setValue(0);
  start_panel_->setGeometry(QRect(QPoint(0, 0), scroll_->viewport()->size()));
  start_panel_->show();
  start_panel_->raise();
}

// Lifts only the maximum size. The idle size stays as the minimum, and FitToPicture uses it as the
// lower bound for the window.
void MainWindow::EnterViewing() {
  start_panel_->hide();
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  start_button_->setEnabled(false);
  join_button_->setEnabled(false);
  leave_button_->setEnabled(true);
  full_screen_button_->setEnabled(true);
}

// Starts a meeting. The identity must be in the gateway before Listen, since participants can
// arrive from then on. If listening fails the presenter window still opens, with the problem to
// show in it, and no links are announced.
void MainWindow::StartNewSession() {
  const std::shared_ptr<const pack::IdentityKey> identity =
      LoadPresenterIdentity(pack::IdentityKey::DefaultFile(), services_.log, this);
  // Without an identity nothing has been changed yet, so the main window simply stays as it is.
  if (!identity) return;
  gateway_->server_module().identity = identity;
  // Cleared so that the reason of an earlier failed start cannot be reported for this one.
  gateway_error_.clear();
  gateway_->SetSrvServerPort(std::to_string(services_.gateway_port));
  QString problem;
  if (!gateway_->Listen()) {
    problem = QString::fromStdString(ListenProblemText(services_.gateway_port, gateway_error_));
    std::fprintf(stderr, "konvero: %s\n", problem.toStdString().c_str());
  }
  // The port is read back after listening: with 0 configured the system has picked one, and the
  // link must carry that number. After a failure the configured port is shown instead.
  const int port = gateway_->InternalHttpServer().IsListening() ? gateway_->InternalHttpServer().LocalPort()
                                                                : services_.gateway_port;
  presenter_->show();
  presenter_->raise();
  presenter_->Present(port, problem, identity->Fingerprint());
  if (problem.isEmpty()) AnnounceLinks(port, identity->Fingerprint());
  hide();
}

// Lists one link per local address, because a participant may reach this computer through only one
// of its networks. The same text goes to standard output and, if there is a log, to the log.
void MainWindow::AnnounceLinks(int port, const std::string& fingerprint) {
  std::vector<std::string> addresses = platform::ListLocalAddresses();
  if (addresses.empty()) addresses.push_back("127.0.0.1");  // only this machine can join
  std::string text = "Meeting link: share it with meeting participants (it also opens in a web browser):";
  for (const std::string& address : addresses)
    text += "\n  " + pack::FormatMeetingLink(address, port, fingerprint);
  text += "\nIdentity short code, to compare aloud: " + pack::IdentityShortCode(fingerprint).value_or("");
  text += "\nPort " + std::to_string(port) + ". A firewall on this computer must let in TCP port " +
          std::to_string(port) + ".";
  std::printf("%s\n", text.c_str());
  // Output to a pipe or file is held in a buffer, so without the flush a program reading it might
  // wait for the link until this one ends.
  std::fflush(stdout);
  if (services_.log) services_.log->Write(portal::gateway::kGatewayLogName, text);
}

// The main window comes back before the gateway is stopped, because the stop can take up to three
// seconds.
void MainWindow::PresenterClosed() {
  show();
  StopGateway();
}

void MainWindow::StopGateway() {
  // Also the way out after a start that failed to listen: there is nothing to drain or stop.
  if (!gateway_->InternalHttpServer().IsListening()) return;
  const auto deadline = std::chrono::steady_clock::now() + kGatewayDrainTime;
  while (gateway_->QueuedMessageCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    // Events keep running so that windows repaint during the wait. User input is held back until
    // later; otherwise a click on Present could start a meeting in the middle of this stop.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    // processEvents returns at once when nothing is pending, so the pause keeps the loop from
    // using a whole processor core. The loop ends as soon as the queue is empty, or at the
    // deadline with messages still waiting.
    QThread::msleep(10);
  }
  gateway_->StopListen();
}

// closeEvent merely hides the presenter window, so that window's own close has to be asked for
// first.
void MainWindow::EndOnSignal() {
  // The presenter window's close ends the meeting and tells the participants; then the program
  // closes as its main window's Close does.
  if (presenter_->isVisible()) presenter_->close();
  close();
}

// Sizes the window for a session's first picture. A maximized or full screen window is left as the
// user set it.
void MainWindow::FitToPicture(QSize picture) {
  if (picture.isEmpty() || isMaximized() || isFullScreen()) return;
  QScreen* on = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!on) return;
  // The frame the window manager adds lies within the available area too.
  const QRect available = on->availableGeometry();
  // What the window manager adds around the window: a 1004 by 732 frame around a 1000 by 700
  // window gives 4 by 32. `room` is the largest inner size that still fits on the screen with it.
  const QSize frame = frameGeometry().size() - size();
  const QSize room = available.size() - frame;
  QSize target;
  if (services_.remember_geometry) target = QSettings().value(ViewingSizeKey(picture)).toSize();
  // A missing setting gives an invalid QSize, and the size is then worked out from the picture. A
  // saved one is raised to the minimum first and cut to the room last, so the screen wins: 1600 by
  // 1200 in a room of 1366 by 700 becomes 1366 by 700.
  if (target.isValid())
    target = target.expandedTo(minimumSize()).boundedTo(room);
  else
    target = WindowSizeForPicture(picture, size() - scroll_->viewport()->size(), room, minimumSize());
  viewing_picture_ = picture;
  fitted_size_ = target;
  resize(target);
  // Kept on the screen: moved up and left as far as the larger window needs.
  QPoint at = pos();
  // QRect::right() is the last column inside, hence the + 1. On a screen 1920 wide starting at 0,
  // a window at x = 1000 with target width 1200 and frame 4 moves to 1920 - 1200 - 4 = 716. The
  // outer max keeps the left edge visible if the window is too wide.
  at.setX(
      std::max(available.left(), std::min(at.x(), available.right() + 1 - target.width() - frame.width())));
  at.setY(
      std::max(available.top(), std::min(at.y(), available.bottom() + 1 - target.height() - frame.height())));
  if (at != pos()) move(at);
}

void MainWindow::RememberViewingSize() {
  // A maximized or full screen size says nothing about the size wanted for a picture, and before
  // the first picture there is no key to store under.
  if (!services_.remember_geometry || viewing_picture_.isEmpty() || isMaximized() || isFullScreen()) return;
  QSettings settings;
  if (size() == fitted_size_)
    settings.remove(ViewingSizeKey(viewing_picture_));
  else
    settings.setValue(ViewingSizeKey(viewing_picture_), size());
}

// The blanks around the address are cut, while the name is passed on as typed. The port this
// window is configured with goes along to the session.
void MainWindow::JoinSession() {
  if (join_dialog_->exec() != QDialog::Accepted) return;
  Join(join_dialog_->user_name_edit()->text().toStdString(),
       join_dialog_->address_edit()->text().trimmed().toStdString(), services_.gateway_port);
}

// Builds a session and its tab. EnterViewing comes first because it lifts the fixed idle size,
// which would otherwise stop the window from growing for the first picture.
void MainWindow::Join(const std::string& user_name, const std::string& address, int port) {
  EnterViewing();
  // The callbacks below need the tab's address but must exist before the tab does. They share this
  // holder, which is filled in once the tab is made; until then is_selected answers false.
  auto self = std::make_shared<SessionTab*>(nullptr);
  SessionSurface surface;
  surface.image = image_;
  surface.status_label = status_label_;
  surface.join_again = join_again_button_;
  surface.scroll = scroll_;
  surface.full_screen = full_screen_.get();
  surface.identity_bar = identity_bar_;
  surface.beep = [] { QApplication::beep(); };
  // Viewport resizes are not passed to the session until it asks for them here; CloseTab turns
  // this off again.
  surface.attach_resize = [this] { resize_attached_ = true; };
  surface.is_selected = [this, self] { return *self && SelectedTab() == *self; };
  surface.first_picture = [this](QSize picture) { FitToPicture(picture); };
  // The index is searched for on each change, because closing an earlier tab shifts the later ones
  // down.
  surface.caption_changed = [this, self](const QString& caption) {
    for (size_t i = 0; i < tabs_.size(); ++i)
      if (tabs_[i].get() == *self) tab_strip_->setTabText(static_cast<int>(i), caption);
  };
  SessionServices services{services_.dispatcher, services_.log, services_.clipboard.get(),
                           services_.keyboard};
  // Read at each join, so a changed setting takes effect with the next session. A value that is
  // not a number converts to 0 seconds.
  services.reconnect_for = std::chrono::seconds(
      QSettings().value(kReconnectSecondsSetting, static_cast<int>(kDefaultReconnectFor.count())).toInt());
  auto tab = std::make_unique<SessionTab>(services, std::move(surface));
  *self = tab.get();
  tab->set_zentavo_id(kZentavoId);
  // These choices are made before Join, so they are in place when the session starts.
  tab->SetColors(desktop::ColorLimit::k16bit);
  tab->SetBlocks(desktop::ScreenLimit::kAnySize);
  tab->SetShowWallpaper(true);
  tab->set_control_mode(desktop::viewer::ControlMode::kNoControl);
  tab->Join(user_name, address, port);
  SessionTab* raw = tab.get();
  // The tab enters tabs_ before the strip hears of it: on an empty strip, addTab selects the new
  // tab at once, and TabChanging then looks it up in tabs_.
  tabs_.push_back(std::move(tab));
  selected_ = -1;
  const int index = tab_strip_->addTab(raw->Caption());
  tab_strip_->ResetTracking();
  tab_strip_->setCurrentIndex(index);
  selected_ = index;
  // TabChanging has by now activated this tab through the strip's signal, so SetActive must bear
  // being repeated.
  raw->SetActive();
  tab_strip_->setFocus();
}

// Runs after the strip has moved on, so selected_ still names the previous tab. That one is
// released before the new one is activated, because both draw through image_. With index -1, after
// the last tab has gone, nothing is activated.
void MainWindow::TabChanging(int index) {
  // The tab that was selected keeps its layout and lets the viewer go.
  if (selected_ >= 0 && selected_ < static_cast<int>(tabs_.size()) && selected_ != index) {
    SessionTab& old = *tabs_[static_cast<size_t>(selected_)];
    old.Deactivate();
    old.ui().SetViewer(nullptr);
  }
  selected_ = index;
  if (SessionTab* tab = SelectedTab()) tab->SetActive();
}

// Serves the Leave button and the full screen window's request to close the session. The strip's
// own index is used, so this closes the tab the user sees.
void MainWindow::LeaveSession() {
  const int index = tab_strip_->currentIndex();
  if (index < 0) return;
  CloseTab(index);
  tab_strip_->setFocus();
}

void MainWindow::CloseTab(int index) {
  if (index < 0 || index >= static_cast<int>(tabs_.size())) return;
  // Must come before EnterIdle, which forgets the picture and changes the window's size.
  RememberViewingSize();
  resize_attached_ = false;
  // Taken out of tabs_ before it is destroyed, so callbacks made while the session ends no longer
  // find it: is_selected answers false and a caption change matches no tab.
  std::unique_ptr<SessionTab> tab = std::move(tabs_[static_cast<size_t>(index)]);
  tabs_.erase(tabs_.begin() + index);
  // removeTab can emit currentChanged when the indexes have already shifted. With -1, TabChanging
  // does not release a neighbour that has moved into the old index.
  selected_ = -1;
  tab.reset();  // ends the session; closes full screen when it shows this tab
  tab_strip_->removeTab(index);
  tab_strip_->ResetTracking();
  status_label_->hide();
  join_again_button_->hide();
  // Another session remains and takes over the shared widgets. After closing tab 0 of two, the
  // former tab 1 has index 0 in both lists, and selected_ becomes 0.
  if (SessionTab* current = SelectedTab()) {
    selected_ = tab_strip_->currentIndex();
    current->SetActive();
    return;
  }
  // No session is left. The picture widget outlives the tabs, so its size and no-access state are
  // reset for the next session.
  image_->resize(0, 0);
  image_->SetNoAccess(false);
  EnterIdle();
  update();
}

// Opening goes through the selected session and does nothing without one; closing goes through the
// window.
void MainWindow::ToggleFullScreen() {
  if (full_screen_->isVisible()) {
    full_screen_->close();
    return;
  }
  if (SessionTab* tab = SelectedTab()) tab->SetFullScreen();
}

// Gives the session its picture widget back in this window, scrolled to the top left corner. It is
// activated only if its tab is still the selected one, since another tab may be using the shared
// widgets.
void MainWindow::FullScreenClosed(SessionTab* tab) {
  scroll_->horizontalScrollBar()->setValue(0);
  scroll_->verticalScrollBar()->setValue(0);
  tab->ui().SetViewer(image_);
  tab_strip_->setFocus();
  if (SelectedTab() == tab) tab->SetActive();
}

void MainWindow::ShowAbout() {
  about_->exec();
  tab_strip_->setFocus();
}

// Only looks on: the event goes on to the base class, so the viewport and the toolbar still handle
// their own resizing.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    if (watched == scroll_->viewport()) {
      // The start panel is in no layout, so its size has to follow the viewport by hand.
      start_panel_->setGeometry(QRect(QPoint(0, 0), scroll_->viewport()->size()));
      if (resize_attached_)
        if (SessionTab* tab = SelectedTab()) tab->Resize();
    } else if (auto* bar = qobject_cast<QWidget*>(watched); bar && bar == about_button_->parentWidget()) {
      // Holds About 8 pixels from the right edge; the other buttons keep their places.
      about_button_->move(bar->width() - kToolButtonWidth - 8, 0);
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

// Saves the geometry, leaves the sessions, then takes the other windows down and quits. The
// gateway is not stopped here but in the destructor.
void MainWindow::closeEvent(QCloseEvent* event) {
  if (services_.remember_geometry) {
    QSettings settings;
    settings.setValue("main_window/position", pos());
  }
  if (!tabs_.empty()) RememberViewingSize();
  for (auto& tab : tabs_) {
    // The try is inside the loop, so a session that throws while leaving does not keep the others
    // from being disconnected.
    try {
      if (portal::client::HttpPortalClient* client = tab->client()) {
        client->Disconnect();
        client->SetActive(false);
      }
    } catch (const std::exception&) {
      // Leaving anyway.
    }
  }
  // Neither window is a child of this one, so both would stay on the screen if they were left
  // alone.
  full_screen_->close();
  presenter_->hide();
  QMainWindow::closeEvent(event);
  // Ends the event loop outright instead of relying on this having been the last open window.
  QApplication::quit();
}

}  // namespace konvero::app
