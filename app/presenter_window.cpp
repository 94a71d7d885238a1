/*
 * Shows the presenter's window and runs the desktop host behind it. Present shows the meeting
 * links, then creates a client and a host that log in to the gateway over loopback. Host callbacks
 * update participants_, from which RebuildTable redraws the table; Disconnect buttons go the other
 * way, through close_user to the host, and the row goes when the host reports the departure.
 * Connection losses reach the problem label through loss_notice_. Closing or destroying the window
 * goes through StopHost, because the callbacks hold a pointer to this window.
 */
#include "app/presenter_window.h"

#include <initializer_list>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/connection_loss_notice.h"
#include "app/desktop_option_names.h"
#include "app/image_button.h"
#include "app/meeting_texts.h"
#include "app/notification_window.h"
#include "app/presenter_name.h"
#include "app/qt_main_thread_dispatcher.h"
#include "app/window_art.h"
#include "desktop/host/desktop_host.h"
#include "pack/control_escape.h"
#include "pack/identity_key.h"
#include "pack/log_writer.h"
#include "pack/meeting_link.h"
#include "platform/local_machine.h"
#include "portal/client/http_portal_client.h"
#include "portal/gateway/gateway.h"

namespace konvero::app {

// Rounds down to whole minutes and leaves out zero hours: 3725 seconds gives "1 h 2 min", 59
// seconds gives "0 min".
QString DurationText(qint64 seconds) {
  const qint64 h = seconds / 3600, m = (seconds / 60) % 60;
  return h > 0 ? QString("%1 h %2 min").arg(h).arg(m) : QString("%1 min").arg(m);
}

// The C locale keeps the month name and AM/PM in English whatever the user's language is.
QString StartTimeText(const QDateTime& time) {
  return QLocale::c().toString(time, "hh:mm AP, dd-MMMM-yyyy");
}

// Returns null after the user has dismissed the error box, so a caller must test the result before
// starting a meeting. Warnings from loading the key are no failure: they go to standard error and,
// when there is a log, to the gateway's log as well.
std::shared_ptr<const pack::IdentityKey> LoadPresenterIdentity(const std::filesystem::path& file,
                                                               pack::LogWriter* log, QWidget* parent) {
  try {
    return std::make_shared<const pack::IdentityKey>(
        pack::IdentityKey::LoadOrCreate(file, [log](const std::string& warning) {
          std::fprintf(stderr, "konvero: %s\n", warning.c_str());
          if (log) log->Write(portal::gateway::kGatewayLogName, warning);
        }));
  } catch (const pack::IdentityKeyError& e) {
    QMessageBox box(QMessageBox::Critical, "Zentavo Konvero",
                    "The meeting cannot start: the presenter's identity key cannot be used.", QMessageBox::Ok,
                    parent);
    box.setObjectName("IdentityKeyError");
    box.setInformativeText(QString::fromStdString(e.what()) +
                           "\n\nParticipants who met you before recognise you by this key. Restore the "
                           "file from a backup, or move it away to make a new identity (participants "
                           "will then be warned that your identity changed).");
    box.exec();
    return nullptr;
  }
}

// Builds and connects the widgets only. Client and host do not exist until Present makes them, so
// the handlers set up here test host_ before using it.
PresenterWindow::PresenterWindow(Services services, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      services_(std::move(services)) {
  setWindowTitle("Zentavo Konvero");
  setMinimumSize(560, 470);
  resize(560, 470);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0xF8, 0xF8, 0xF8));
  setPalette(pal);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 8);
  auto* header = new QLabel(this);
  header->setFixedHeight(61);
  header->setPixmap(HeaderPicture(QSize(560, 61), "Konvero"));
  header->setAlignment(Qt::AlignCenter);
  layout->addWidget(header);

  auto* body = new QVBoxLayout;
  body->setContentsMargins(12, 6, 12, 0);
  layout->addLayout(body, 1);
  problem_ = new QLabel(this);
  problem_->setWordWrap(true);
  problem_->setStyleSheet("QLabel { color: #B00000; font-weight: bold; }");
  problem_->hide();
  body->addWidget(problem_);

  auto* name_row = new QHBoxLayout;
  name_row->addWidget(new QLabel("Your name:", this));
  name_edit_ = new QLineEdit(this);
  // Qt counts UTF-16 units here while CleanPresenterName counts characters, which are never more
  // numerous, so cleaning does not shorten a name typed into this field.
  name_edit_->setMaxLength(static_cast<int>(kMaxPresenterNameLength));
  {
    // A name saved earlier wins over the system's. One saved as empty counts as none, so clearing
    // the field brings the system's name back the next time the window is built.
    const QString remembered = QSettings().value("presenter/name").toString();
    name_edit_->setText(remembered.isEmpty() ? QString::fromStdString(OsUserFullName()) : remembered);
  }
  name_edit_->setPlaceholderText("The name participants see");
  name_edit_->setToolTip(
      "Participants see this name with your screen. It is remembered; a change applies from the next "
      "meeting.");
  connect(name_edit_, &QLineEdit::editingFinished, this, [this] {
    QSettings().setValue("presenter/name",
                         QString::fromStdString(CleanPresenterName(name_edit_->text().toStdString())));
  });
  name_row->addWidget(name_edit_, 1);
  body->addLayout(name_row);

  auto* colour_row = new QHBoxLayout;
  colour_row->addWidget(new QLabel("Colours:", this));
  colour_choice_ = new QComboBox(this);
  colour_choice_->addItem("Exact colour");
  colour_choice_->addItem("Fewer colours (for slow networks)");
  colour_choice_->setToolTip(
      "Exact colour sends every colour as on screen. Fewer colours sends a 256-colour palette: "
      "fewer bytes, but gradients show bands and some colours shift.");
  connect(colour_choice_, &QComboBox::currentIndexChanged, this, [this] {
    // ApplyColourChoice uses host_ without a test. A choice made before the meeting is not lost,
    // because Present applies the current one to its new host.
    if (!host_) return;
    ApplyColourChoice();
    host_->Restart();  // the viewers get a new first picture in the new colours
  });
  colour_row->addWidget(colour_choice_);
  colour_row->addStretch();
  body->addLayout(colour_row);

  body->addWidget(new QLabel("Participants:", this));
  table_ = new QTableWidget(0, 3, this);
  table_->horizontalHeader()->hide();
  table_->verticalHeader()->hide();
  table_->setShowGrid(false);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Rows are not chosen: a Disconnect click would otherwise leave the next row selected.
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  // Keeps the table out of keyboard focus, in line with its rows not being selectable.
  table_->setFocusPolicy(Qt::NoFocus);
  table_->setColumnWidth(0, 175);
  table_->setColumnWidth(1, 115);
  table_->horizontalHeader()->setStretchLastSection(true);
  body->addWidget(table_, 1);
  disconnect_all_ = new QPushButton("Disconnect All", this);
  disconnect_all_->setToolTip("Remove every participant from the meeting");
  // RebuildTable enables it as soon as there is a row.
  disconnect_all_->setEnabled(false);
  connect(disconnect_all_, &QPushButton::clicked, this, &PresenterWindow::DisconnectAll);
  auto* all_row = new QHBoxLayout;
  all_row->addStretch();
  all_row->addWidget(disconnect_all_);
  body->addLayout(all_row);

  started_ = new QLabel("Meeting started: ", this);
  body->addWidget(started_);
  share_ =
      new QLabel("Meeting link: share it with meeting participants (it also opens in a web browser):", this);
  QFont bold = share_->font();
  bold.setBold(true);
  share_->setFont(bold);
  share_->setWordWrap(true);
  body->addWidget(share_);
  links_ = new QGridLayout;
  links_->setColumnStretch(0, 1);
  links_->setVerticalSpacing(3);
  body->addLayout(links_);
  short_code_ = new QLabel(this);
  short_code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  short_code_->hide();
  body->addWidget(short_code_);
  duration_ = new QLabel("Meeting duration: ", this);
  body->addWidget(duration_);

  auto* end = new ImageButton(this);
  end->setObjectName("EndMeetingButton");
  end->setText("End meeting");
  end->SetPictures(TextPictures("End meeting", QSize(130, 39)));
  end->setToolTip("End the meeting for every participant");
  connect(end, &QAbstractButton::clicked, this, &PresenterWindow::EndMeeting);
  end_button_ = end;
  auto* end_row = new QHBoxLayout;
  end_row->addStretch();
  end_row->addWidget(end);
  end_row->setContentsMargins(0, 0, 12, 0);
  layout->addLayout(end_row);

  // Once a minute, from the meeting's start (Present restarts it): the label shows whole minutes.
  timer_ = new QTimer(this);
  timer_->setInterval(60 * 1000);
  connect(timer_, &QTimer::timeout, this, &PresenterWindow::RefreshDuration);

  // The table's buttons, DisconnectRow and DisconnectAll all go through this function. host_ is
  // looked up at the time of the call, because each meeting has its own host and there is none in
  // between.
  close_user = [this](const std::string& user) {
    if (host_) host_->Close(user);
  };
}

// Stops the host while the members are still alive; its callbacks use participants_, the table and
// loss_notice_.
PresenterWindow::~PresenterWindow() {
  StopHost();
}

// Begins a meeting with an empty participant list. A non-empty gateway_error means that nothing
// listens: the error is shown and no host is started. Otherwise port and fingerprint are those of
// the running gateway, used both for the links shown and for the host's own login.
void PresenterWindow::Present(int port, const QString& gateway_error, const std::string& fingerprint) {
  participants_ = ParticipantList();
  RebuildTable();
  const bool listening = gateway_error.isEmpty();
  // Without a listening gateway nobody can join: say so, and show no start time or link that
  // would say otherwise.
  for (QWidget* part : std::initializer_list<QWidget*>{started_, duration_, share_})
    part->setVisible(listening);
  if (!listening) {
    // A null start time makes RefreshDuration leave the label alone.
    session_start_ = QDateTime();
    link_rows_.clear();
    short_code_->hide();
    problem_->setText(gateway_error);
    problem_->show();
    return;
  }
  session_start_ = QDateTime::currentDateTime();
  started_->setText("Meeting started: " + StartTimeText(session_start_));
  duration_->setText("Meeting duration: " + DurationText(0));
  timer_->start();
  ShowLinks(port, fingerprint);
  problem_->hide();
  // With no source of desktop devices the window still shows the links and the duration, but runs
  // no host.
  if (!services_.devices) return;
  // Ends the host of an earlier meeting in the proper order; assigning over client_ and host_
  // below would destroy the client while the old host still refers to it.
  StopHost();
  client_ = std::make_unique<portal::client::HttpPortalClient>(services_.dispatcher, services_.log);
  std::shared_ptr<platform::DesktopDevices> devices = services_.devices();
  host_ = std::make_unique<desktop::host::DesktopHost>(devices, services_.log);
  host_->SetGEncoderClassName(desktop::host::PreferredEncoderName(*devices));
  notifications_ = std::make_unique<WindowHostNotifications>(*services_.dispatcher, this);
  // Must exist before the client becomes active, since the callbacks below use it without a null
  // test.
  loss_notice_ = std::make_unique<ConnectionLossNotice>(
      *services_.dispatcher, [this] { ShowConnectionLost(true); }, [this] { ShowConnectionLost(false); });
  logged_in_before_ = false;
  portal::client::HttpPortalClient& c = *client_;
  c.SetMultiThreaded(true);
  c.SetUserVisible(true);
  // Whatever breaks the host's connections to its gateway, the host reconnects in the same login,
  // so that the participants stay; a short loss is only logged (the PortalClient log).
  c.SetKeepConnected(true);
  c.on_connection_lost = [this](portal::client::PortalClientBase&) { loss_notice_->Lost(); };
  c.on_connection_back = [this](portal::client::PortalClientBase&) { loss_notice_->Back(); };
  // Runs at every login. The first leaves the list as Present emptied it; a later one starts the
  // list afresh, and those who join again are added by the joined callback.
  c.on_log_in = [this](portal::client::PortalClientBase&) {
    loss_notice_->Back();
    // A second login: the gateway had ended the first (the connection was away too long), and
    // the participants' groups with it.
    if (logged_in_before_) {
      participants_ = ParticipantList();
      RebuildTable();
    }
    logged_in_before_ = true;
  };
  c.auto_sync_events = true;
  c.SetDataEncrypt(16);
  c.SetDataForceEncrypt(true);
  // The cleaned name is copied into the login callback, so a repeated login in this meeting sends
  // the same name even if the field has been edited since. It is saved here too, as the field may
  // not have finished editing when the meeting starts.
  const std::string name = CleanPresenterName(name_edit_->text().toStdString());
  QSettings().setValue("presenter/name", QString::fromStdString(name));
  c.on_custom_login_data = [name](pack::Connection&, pack::Value& data) {
    pack::FunctionCall& login = data.AsFunction();
    login.SetText("IsHost", "true");
    login.SetText(kRealNameField, name);
    login.SetText("Organization", "");
  };
  c.on_event_notification = portal::client::PortalEventNotification(
      this, [](pack::Connection*, bool, const std::string&, const std::string&, portal::client::PortalModule*,
               const pack::Value&, bool& call_event) { call_event = true; });
  pack::LogWriter* log = services_.log;
  (void)log;
  // Control characters are escaped so that text in a message cannot act on the terminal that shows
  // standard error.
  c.on_error = [](portal::client::PortalClientBase&, const std::string& m) {
    std::fprintf(stderr, "konvero: %s\n", pack::EscapeControls(m).c_str());
  };
  c.on_fatal_error = [](portal::client::PortalClientBase&, const std::string& m) {
    std::fprintf(stderr, "konvero: %s\n", pack::EscapeControls(m).c_str());
  };
  host_->SetGAllowControl(false);
  host_->SetGAllowControlSuper(false);
  ApplyColourChoice();
  host_->SetClipboard(services_.clipboard);
  host_->SetNotifications(notifications_.get());
  // Every participant who asks is allowed to watch without a question; the presenter can remove
  // one afterwards with Disconnect.
  host_->SetOnQueryAccess(
      [](portal::client::PortalModule&, const std::string&, bool& allow) { allow = true; });
  host_->SetOnUserJoined([this](portal::client::PortalModule&, const std::string& user) {
    std::string info_ip;
    const pack::Record infos = client_->SubscriberInfos();
    // The infos may hold no record for this user. The participant is then still listed, with the
    // address worked out from an empty text.
    if (infos.KindOf(user) == pack::ValueKind::kRecord) info_ip = infos[user].AsRecord().AsText("info_IP");
    ParticipantJoined(user, info_ip);
  });
  host_->SetOnUserLeft(
      [this](portal::client::PortalModule&, const std::string& user) { ParticipantLeft(user); });
  host_->SetClient(&c);
  c.SetGateAddr("127.0.0.1");
  c.SetGatePort(std::to_string(port));
  // Whatever else may answer on this port, the host logs in to its own gateway only.
  if (!fingerprint.empty()) c.SetPresenterIdentity(fingerprint);
  c.SetLoginUserName(kPresenterUserName);
  // Comes last because activating the client starts the login: callbacks, encryption, port,
  // identity and user name must be in place by then.
  c.SetActive(true);
}

// Uses the same label as a gateway error. Passing false clears the text as well as hiding it.
void PresenterWindow::ShowConnectionLost(bool lost) {
  problem_->setText(lost ? "The presentation lost its connection to the meeting. Reconnecting... "
                           "(participants keep the last picture meanwhile)"
                         : QString());
  problem_->setVisible(lost);
}

// Shows one row for each local address, since the presenter's machine may be reachable through
// several networks, and rebuilds the rows from nothing at each call.
void PresenterWindow::ShowLinks(int port, const std::string& fingerprint) {
  // The rows own their widgets, so clearing deletes them, and Qt takes deleted widgets out of the
  // grid by itself.
  link_rows_.clear();
  std::vector<std::string> addresses = platform::ListLocalAddresses();
  if (addresses.empty()) addresses.push_back("127.0.0.1");  // only this machine can join
  QFont fixed("monospace");
  fixed.setStyleHint(QFont::TypeWriter);
  for (const std::string& address : addresses) {
    // A link needs a fingerprint to name the identity; without one the plain address is shown.
    const QString text = QString::fromStdString(
        fingerprint.empty() ? address : pack::FormatMeetingLink(address, port, fingerprint));
    auto link = std::make_unique<QLineEdit>(text, this);
    link->setReadOnly(true);
    link->setFont(fixed);
    // Puts the start of a link longer than the field in view instead of its end.
    link->setCursorPosition(0);
    link->setToolTip("The meeting link of " + QString::fromStdString(address) +
                     ": it lets the participant's program check that it reaches you");
    auto copy = std::make_unique<QPushButton>("Copy", this);
    copy->setToolTip("Copy this meeting link");
    // The button holds its own copy of the text and does not depend on the field beside it.
    connect(copy.get(), &QPushButton::clicked, this, [text] { QGuiApplication::clipboard()->setText(text); });
    // Taken before the new row is stored, so the first address lands in grid row 0.
    const int row = static_cast<int>(link_rows_.size());
    links_->addWidget(link.get(), row, 0);
    links_->addWidget(copy.get(), row, 1);
    link_rows_.push_back({std::move(link), std::move(copy)});
  }
  // Without a short code for the fingerprint the label stays hidden, so its unfinished text is not
  // seen.
  const std::optional<std::string> code = pack::IdentityShortCode(fingerprint);
  short_code_->setText("Identity short code, to compare aloud: " + QString::fromStdString(code.value_or("")));
  short_code_->setVisible(code.has_value());
}

// Needs an existing host_. Index 1 is the second entry added in the constructor, the one with
// fewer colours; reordering the entries there means changing this test too.
void PresenterWindow::ApplyColourChoice() {
  host_->SetGColorLimit(colour_choice_->currentIndex() == 1 ? desktop::ColorLimit::k8bit
                                                            : kDefaultColorLimit);
}

// Logs out and destroys client and host, and returns at once when there are none, so Present,
// closeEvent and the destructor can each call it. The client is made inactive first, then detached
// from the host and stopped; the host is destroyed before the client it was attached to.
void PresenterWindow::StopHost() {
  if (!client_ && !host_) return;
  // Logging out waits for the client's connections, whose threads may be waiting for this one.
  RunWhileServingMainThread([this] {
    if (client_) client_->SetActive(false);
    if (host_) host_->SetClient(nullptr);
    if (client_) client_->Stop();
    host_.reset();
    client_.reset();
  });
  // Released only now: the client's callbacks use loss_notice_, and the host was given a bare
  // pointer to notifications_.
  loss_notice_.reset();
  notifications_.reset();
}

void PresenterWindow::ParticipantJoined(const std::string& user, const std::string& info_ip) {
  participants_.Add({user, AddressFromInfoIP(info_ip)});
  RebuildTable();
}

void PresenterWindow::ParticipantLeft(const std::string& user) {
  // A name that was not in the list changes nothing, so the table is left as it is.
  if (participants_.Remove(user)) RebuildTable();
}

// Redraws the whole table from participants_, which is the only record of who is present. Lowering
// the row count drops surplus rows, and setting an item or cell widget replaces the earlier one.
// The table takes ownership of both, hence the plain new.
void PresenterWindow::RebuildTable() {
  const auto& rows = participants_.Rows();
  disconnect_all_->setEnabled(!rows.empty());
  table_->setRowCount(static_cast<int>(rows.size()));
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const Participant& p = rows[static_cast<size_t>(i)];
    table_->setItem(i, 0, new QTableWidgetItem(QString::fromStdString(p.name)));
    auto* address = new QTableWidgetItem(QString::fromStdString(p.address));
    address->setFlags(address->flags() & ~Qt::ItemIsSelectable);
    table_->setItem(i, 1, address);
    auto* button = new QPushButton("Disconnect");
    // The row is looked up when clicked: rows move up as others leave.
    const std::string name = p.name;
    // The button keeps the name, not the row number: if the first of three leaves, the second
    // moves from row 1 to row 0. A click for someone who has already left does nothing.
    connect(button, &QPushButton::clicked, this, [this, name] {
      if (participants_.Contains(name) && close_user) close_user(name);
    });
    table_->setCellWidget(i, 2, button);
  }
}

// Row numbers outside the current list are ignored, so a number that has gone stale at the end of
// the list is harmless.
void PresenterWindow::DisconnectRow(int row) {
  const auto& rows = participants_.Rows();
  if (row < 0 || row >= static_cast<int>(rows.size())) return;
  if (close_user) close_user(rows[static_cast<size_t>(row)].name);
}

void PresenterWindow::DisconnectAll() {
  // The names present now; departures arriving meanwhile do not stop the others.
  std::vector<std::string> names;
  // A copy is needed because handling events in the loop below can run ParticipantLeft, which
  // changes the list being walked.
  for (const Participant& p : participants_.Rows()) names.push_back(p.name);
  for (const std::string& name : names) {
    if (close_user) close_user(name);
    // Lets departures that are already queued be handled and the window repaint between two
    // disconnects.
    QCoreApplication::processEvents();
  }
}

// A close made by the program is not spontaneous, so closeEvent does not ask the same question
// again.
void PresenterWindow::EndMeeting() {
  if (ConfirmEnd()) close();
}

// True means go ahead. With nobody watching there is nothing to confirm and no box appears.
bool PresenterWindow::ConfirmEnd() {
  const int count = static_cast<int>(participants_.Rows().size());
  if (count == 0) return true;
  QMessageBox box(QMessageBox::Question, "End meeting",
                  count == 1 ? QString("End the meeting for the participant watching?")
                             : QString("End the meeting for the %1 participants watching?").arg(count),
                  QMessageBox::NoButton, this);
  box.setObjectName("EndMeetingConfirmation");
  box.setInformativeText(QString("They will read \"%1\"").arg(meeting_text::kEnded));
  QPushButton* end = box.addButton("End meeting", QMessageBox::AcceptRole);
  box.addButton(QMessageBox::Cancel);
  // Pressing Enter without reading keeps the meeting going; only a click on "End meeting" gives
  // true, and dismissing the box counts as Cancel.
  box.setDefaultButton(QMessageBox::Cancel);
  box.exec();
  return box.clickedButton() == end;
}

void PresenterWindow::RefreshDuration() {
  // No meeting is running, so there is no start to count from.
  if (session_start_.isNull()) return;
  duration_->setText("Meeting duration: " +
                     DurationText(session_start_.secsTo(QDateTime::currentDateTime())));
}

// A close that goes ahead ends the meeting here, before the window is gone. A refused one is
// ignored and leaves host, timer and start time untouched.
void PresenterWindow::closeEvent(QCloseEvent* event) {
  // The window's own close box asks as "End meeting" does; the program's closes (a signal) do not.
  if (event->spontaneous() && !ConfirmEnd()) {
    event->ignore();
    return;
  }
  // Start time and timer are cleared before StopHost, which keeps serving the main thread while it
  // waits, so the duration is not refreshed during the logout.
  session_start_ = QDateTime();
  timer_->stop();
  StopHost();
  QWidget::closeEvent(event);
  // Called last, when the host has logged out and the base class has handled the event.
  if (on_closed) on_closed();
}

}  // namespace konvero::app
