// The windows' finer behaviour, on Qt's offscreen platform: the full-screen window's sliding tool
// bar and keys, the main window giving up auto-scroll when resized, the about box's links, a busy
// gateway port told in the presenter window, the main window's remembered size and position, a
// loss of the host's connection shown only when it lasts, and a participant's lost connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>

#include "app/about_dialog.h"
#include "app/connection_loss_notice.h"
#include "app/desktop_viewer_widget.h"
#include "app/full_screen_window.h"
#include "app/image_button.h"
#include "app/join_dialog.h"
#include "app/main_window.h"
#include "app/notification_window.h"
#include "app/picture_layout.h"
#include "app/presenter_name.h"
#include "app/presenter_window.h"
#include "app/qt_main_thread_dispatcher.h"
#include "app/session_tab.h"
#include "desktop/viewer/keyboard_map.h"
#include "pack/identity_key.h"
#include "pack/meeting_link.h"
#include "platform/main_thread.h"
#include "portal/gateway/http_gateway.h"
#include "tests/app/main_window_fixture.h"
#include "tests/pack/tcp_relay.h"

namespace konvero::app {
namespace {

using testing::MainWindowFixture;

// Moves the pointer to `at` in `widget`'s coordinates, as the window system reports it.
void PointerTo(QWidget* widget, QPoint at) {
  // No button is held, so this is a plain hover. sendEvent delivers at once and does not take
  // ownership, so the event can live on the stack and the widget has handled it when this returns.
  QMouseEvent move(QEvent::MouseMove, at, widget->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(widget, &move);
}

// ---------------------------------------------------------------- full screen

TEST(FullScreenToolBar, SlidesInAtTheTopRowAndOutBelowWithThePictureInPlace) {
  FullScreenWindow fs;
  fs.ShowOver(QRect(0, 0, 800, 600));
  fs.SetPictureSize(QSize(640, 480));
  QWidget* viewport = fs.scroll()->viewport();
  // Noted before the bar first shows, so the last check can tell that sliding it in and out did
  // not move the picture.
  const QPoint picture_at = fs.image()->pos();
  EXPECT_FALSE(fs.tool_bar()->isVisible());
  EXPECT_FALSE(fs.exit_button()->isEnabled()) << "the hidden bar's buttons do nothing";

  PointerTo(viewport, QPoint(300, 1));
  EXPECT_FALSE(fs.menu_shown()) << "one row below the top";
  PointerTo(fs.image(), QPoint(50, 0));  // the picture's own top row is not the window's
  // The expected value follows from where the picture lies: if its top were at window row 60,
  // mapTo gives 60 and the bar must stay hidden; only a picture starting at row 0 may bring it in.
  EXPECT_EQ(fs.menu_shown(), fs.image()->mapTo(&fs, QPoint(50, 0)).y() == 0);

  PointerTo(viewport, QPoint(300, 0));
  EXPECT_TRUE(fs.menu_shown());
  EXPECT_TRUE(fs.tool_bar()->isVisible());
  // The bar spans the full 800 pixels given to ShowOver and is 36 high, so the later move to row
  // 200 is well below it.
  EXPECT_EQ(fs.tool_bar()->geometry(), QRect(0, 0, 800, 36));
  EXPECT_TRUE(fs.close_session_button()->isEnabled());
  EXPECT_TRUE(fs.exit_button()->isEnabled());
  EXPECT_EQ(fs.exit_button()->CurrentDrawing(), ImageButton::Drawn::kPressedPicture) << "exit is drawn down";

  PointerTo(viewport, QPoint(300, 0));  // again at the top: nothing changes
  PointerTo(viewport, QPoint(300, 200));
  EXPECT_FALSE(fs.menu_shown());
  EXPECT_FALSE(fs.tool_bar()->isVisible());
  EXPECT_FALSE(fs.close_session_button()->isEnabled());
  EXPECT_EQ(fs.image()->pos(), picture_at);
}

TEST(FullScreenToolBar, ItsButtonsLeaveFullScreenOrTheSession) {
  MainWindowFixture f;
  SessionTab& tab = f.JoinNowhere();
  FullScreenWindow* fs = f.window->full_screen();

  // Full screen is entered twice in this test, because each of the two buttons ends it in its own
  // way.
  f.window->ToggleFullScreen();
  ASSERT_TRUE(fs->isVisible());
  EXPECT_EQ(fs->parent_tab(), &tab);
  EXPECT_EQ(fs->status_label()->text(), f.window->status_label()->text()) << "the status goes along";
  // The bar has to slide in first: its buttons are disabled while it is hidden, and a disabled
  // button ignores the click.
  PointerTo(fs->scroll()->viewport(), QPoint(10, 0));
  QTest::mouseClick(fs->exit_button(), Qt::LeftButton);
  EXPECT_FALSE(fs->isVisible());
  EXPECT_EQ(f.window->state(), MainWindow::State::kViewing);
  // Compares widget addresses: the tab's viewer must again be the main window's own image, not the
  // full-screen one.
  EXPECT_EQ(tab.ui().Viewer(), f.window->image()) << "the picture is back in the tab";

  f.window->ToggleFullScreen();
  // The bar has to be brought in again for this second visit before its other button can take a
  // click.
  PointerTo(fs->scroll()->viewport(), QPoint(10, 0));
  QTest::mouseClick(fs->close_session_button(), Qt::LeftButton);
  EXPECT_FALSE(fs->isVisible());
  // Full screen goes at once, but the session may take a while to close, so the event loop runs
  // for up to 10 seconds until the window is idle. The tab is gone after that, so `tab` must not
  // be used below.
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.window->state() == MainWindow::State::kIdle; }, 10000))
      << "the session closes as \"Leave Session\" closes it";
  EXPECT_EQ(f.window->TabCount(), 0);
}

TEST(FullScreenKeys, F11EntersAndF11OrEscLeaves) {
  MainWindowFixture f;
  f.JoinNowhere();
  FullScreenWindow* fs = f.window->full_screen();
  // Each pass enters with F11 and must end in kViewing, which is also the state the next pass
  // starts from.
  for (Qt::Key leave : {Qt::Key_Escape, Qt::Key_F11}) {
    f.window->activateWindow();
    QApplication::setActiveWindow(f.window.get());
    QTest::keyClick(f.window.get(), Qt::Key_F11);
    ASSERT_TRUE(fs->isVisible());
    // The key goes to the picture and not to the window itself, so this also covers its way up
    // from the focused viewer to the full-screen window.
    QTest::keyClick(fs->image(), leave);  // the viewer has the focus; a view-only one passes keys on
    EXPECT_FALSE(fs->isVisible()) << leave;
    EXPECT_EQ(f.window->state(), MainWindow::State::kViewing);
  }
}

// ---------------------------------------------------------------- main window

TEST(MainWindowResize, TurnsOffTheSessionsAutoScroll) {
  MainWindowFixture f;
  SessionTab& tab = f.JoinNowhere();
  // Has to be on before the resize, or the check at the end would prove nothing.
  tab.ui().SetAutoScroll(true);
  f.window->resize(900, 700);
  // The new size may take effect only once events are processed, so auto-scroll is checked after
  // the window reports it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.window->size() == QSize(900, 700); }, 5000));
  EXPECT_FALSE(tab.ui().AutoScroll());
}

// A listening socket on every interface, holding a port the gateway then cannot take.
class BusyPort {
 public:
  // The port in the zeroed address is 0, which lets the system pick a free one. getsockname then
  // writes the chosen port back into the same struct, so it must come after bind.
  BusyPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t size = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), size) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      throw std::runtime_error("cannot hold a port");
    // The port is kept in network byte order: 8080 is stored as the bytes 1F 90, which a
    // little-endian machine would read as 36895 without ntohs.
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket gives the port back, so the object has to outlive the attempt to listen on
  // it.
  ~BusyPort() { close(fd_); }
  // A copy would close the same descriptor a second time, perhaps after the system had given its
  // number to something else.
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(StartNewSession, ABusyPortIsToldInThePresenterWindow) {
  // Declared before the fixture and so destroyed after it: the port stays taken for the window's
  // whole life.
  BusyPort busy;
  MainWindowFixture f(busy.port());
  f.window->StartNewSession();
  PresenterWindow* presenter = f.window->presenter();
  ASSERT_TRUE(presenter->isVisible());
  EXPECT_FALSE(f.window->isVisible());
  EXPECT_TRUE(presenter->problem_label()->isVisibleTo(presenter));
  const QString text = presenter->problem_label()->text();
  // The text must name the port as well as say it is busy, so that the presenter knows which one
  // to free or change.
  EXPECT_TRUE(text.contains("busy") && text.contains(QString::number(busy.port()))) << text.toStdString();
  EXPECT_FALSE(text.contains('[')) << "no source locations: " << text.toStdString();

  // Closing the presenter window is the way back: the main window, hidden while presenting, shows
  // again and is idle.
  presenter->close();
  EXPECT_TRUE(f.window->isVisible());
  EXPECT_EQ(f.window->state(), MainWindow::State::kIdle);
}

TEST(MainWindowGeometry, TheWindowSizeForAPictureShowsItAsLargeAsFitsAndOneToOneWhenItFits) {
  // The window adds 0 x 150 around the picture; its idle size is the minimum.
  const QSize chrome(0, 150), minimum(kIdleWidth, kIdleHeight);
  struct Case {
    QSize picture, room, expected;
    const char* why;
  };
  // Worked through for the second case: a room of 1920 x 1050 less 150 leaves 1920 x 900 for the
  // picture; 1080 rows shrink to 900, the width by the same factor from 1920 to 1600, and adding
  // 150 back gives 1600 x 1050. Where the minimum and the room conflict, the room wins, as in the
  // 480 x 500 case.
  const Case cases[] = {
      {{1280, 800}, {1920, 1050}, {1280, 950}, "fits: 1:1"},
      {{1920, 1080}, {1920, 1050}, {1600, 1050}, "too tall: scaled to the height"},
      {{1280, 800}, {1280, 770}, {992, 770}, "a presenter as large as this screen: scaled to the height"},
      {{2560, 1440}, {1366, 738}, {1045, 738}, "a large presenter on a laptop"},
      {{3840, 1080}, {1920, 1050}, {1920, 690}, "very wide: scaled to the width"},
      {{320, 240}, {1920, 1050}, minimum, "small: the picture sits 1:1 in the idle-sized window"},
      {{640, 480}, {1920, 1050}, {640, 630}, "wider than the minimum: 1:1"},
      {{1280, 800}, {480, 500}, {480, 500}, "a room smaller than the minimum: never beyond the room"},
      {{1280, 800}, {1280, 100}, {1280, 100}, "no room for the picture at all: the room"},
      {{0, 0}, {1920, 1050}, minimum, "no picture"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WindowSizeForPicture(c.picture, chrome, c.room, minimum), c.expected) << c.why;
}

TEST(MainWindowGeometry, TheFirstPictureFitsTheWindowAndAChosenSizeIsRememberedPerPresenterScreenSize) {
  // The tests share one settings store, so a size remembered earlier would otherwise be used in
  // place of the fitted one.
  QSettings().clear();
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  // The picture sizes stand for two presenter screens. The chosen size is 50 wider than the idle
  // size, so remembering it cannot be confused with falling back to idle.
  const QSize small(400, 300), large(4000, 3000), chosen(kIdleWidth + 50, kIdleHeight);
  {
    MainWindowFixture first(0, true);
    // Starting away from the corner makes the position matter: a window grown to almost the whole
    // available area would stick out by up to 40 x 30 unless it is moved too.
    first.window->move(available.topLeft() + QPoint(40, 30));
    first.JoinNowhere();
    first.window->FitToPicture(large);
    const QSize fitted = first.window->size();
    EXPECT_LE(fitted.width(), available.width());
    EXPECT_LE(fitted.height(), available.height());
    EXPECT_TRUE(available.contains(first.window->geometry())) << "moved to stay on the screen";
    // The participant chooses another size.
    ASSERT_NE(fitted, chosen);
    // A resize during the session counts as the participant's choice for the picture size last
    // fitted, here 4000 x 3000.
    first.window->resize(chosen);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.window->size() == chosen; }, 5000));
    // Leaving shrinks the window to its idle size. That change must not be stored as a choice, or
    // the last check of this test would find the idle size.
    first.window->LeaveSession();
    EXPECT_EQ(first.window->size(), QSize(kIdleWidth, kIdleHeight)) << "idle keeps its fixed size";
    first.window->close();
  }
  // The first window is destroyed by now, so the chosen size can only come from what it stored.
  MainWindowFixture second(0, true);
  second.JoinNowhere();
  second.window->FitToPicture(small);
  EXPECT_EQ(second.window->size(), QSize(kIdleWidth, kIdleHeight)) << "another screen size: not remembered";
  // The same picture size as in the first window, so this time the stored size is used instead of
  // a newly fitted one.
  second.window->FitToPicture(large);
  EXPECT_EQ(second.window->size(), chosen) << "the size chosen for this screen size";
}

TEST(MainWindowToolBar, EachButtonIsLabelledAndItsTooltipNamesItsKey) {
  MainWindowFixture f;
  struct Case {
    ImageButton* button;
    const char* label;
    const char* key;
  };
  const Case cases[] = {{f.window->start_button(), "Present", "Ctrl+N"},
                        {f.window->join_button(), "Join", "Ctrl+J"},
                        {f.window->leave_button(), "Leave", "Ctrl+W"},
                        {f.window->full_screen_button(), "Full screen", "F11"}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.button->text(), c.label);
    // The key has to close the tooltip in parentheses, for instance "(Ctrl+J)" for Join.
    EXPECT_TRUE(c.button->toolTip().endsWith(QString("(") + c.key + ")"))
        << c.button->toolTip().toStdString();
    EXPECT_EQ(c.button->height(), kToolBarHeight) << c.label << ": room for the label under the glyph";
  }
  // A key works like its button, and not while the button is disabled.
  f.window->activateWindow();
  // Shortcuts reach only an active window, so the key presses below depend on this wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(f.window.get()));
  f.JoinNowhere();
  // The state is checked straight after the key, without a wait: leaving makes the window idle
  // before keyClick returns.
  QTest::keyClick(f.window.get(), Qt::Key_W, Qt::ControlModifier);
  EXPECT_EQ(f.window->state(), MainWindow::State::kIdle) << "Ctrl+W left the meeting";
  QTest::keyClick(f.window.get(), Qt::Key_W, Qt::ControlModifier);  // nothing to leave
  EXPECT_EQ(f.window->state(), MainWindow::State::kIdle);
  bool asked = false;
  // Set up before the key press because the dialog holds up the caller in its own event loop. The
  // timer fires inside that loop, notes that the dialog is visible and rejects it, which lets
  // keyClick return. Set up afterwards, it would never get its turn.
  QTimer::singleShot(0, f.window->join_dialog(), [&] {
    asked = f.window->join_dialog()->isVisible();
    f.window->join_dialog()->reject();
  });
  QTest::keyClick(f.window.get(), Qt::Key_J, Qt::ControlModifier);
  EXPECT_TRUE(asked) << "Ctrl+J asks where to join";
}

TEST(MainWindowStatusBar, ShowsNoLinkWithoutAConfiguredSite) {
  // Removed before the fixture builds its window, so that the status bar is made without a
  // configured host.
  QSettings().remove("status/host");
  MainWindowFixture f;
  EXPECT_FALSE(f.window->status_bar_label()->text().contains("<a "))
      << f.window->status_bar_label()->text().toStdString();
}

// ---------------------------------------------------------------- the presenter's name

TEST(PresenterName, KeptWithoutControlCharactersOrOuterBlanksAndCutBetweenCharacters) {
  // 61 characters of two bytes each, 122 bytes in all, one character over the limit. It shows that
  // the limit counts characters: 60 of them are kept, which is 120 bytes, and no character is
  // split.
  std::string accents;
  for (int i = 0; i < 61; ++i) accents += "\u00e9";
  struct Case {
    std::string given, kept;
  };
  // In the second case only the escape character, the carriage return and the line feed go; the
  // printable "[2J" after the escape stays. A name of blanks and control characters alone becomes
  // empty.
  const Case cases[] = {
      {"  Ann Lee  ", "Ann Lee"},
      {"Ann\x1b[2J\r\nLee", "Ann[2JLee"},
      {"\t \n", ""},
      {std::string(61, 'x'), std::string(60, 'x')},
      {accents, accents.substr(0, 120)},  // 60 two-byte characters
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPresenterName(c.given), c.kept) << c.given;
  EXPECT_FALSE(OsUserFullName().empty()) << "at least the login name";
}

// ---------------------------------------------------------------- the presenter's end of a meeting

// Answers the next modal box with the button whose text is `answer`, after noting its text.
void AnswerNextBox(const QString& answer, QString* text) {
  // Call this before the action that opens the box: the box blocks its caller, and the zero timer
  // fires in the box's own event loop. `text` is written at that point, so it must still exist
  // then.
  QTimer::singleShot(0, [answer, text] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // No message box is open, so nothing is answered and `text` stays as it was, which the caller
    // can check.
    if (!box) return;
    *text = box->text();
    // Captions may hold an '&' that marks the shortcut letter, so "&Cancel" has to match "Cancel".
    // text() returns a copy, so the button keeps its own caption.
    for (QAbstractButton* b : box->buttons())
      if (b->text().remove('&') == answer) b->click();
  });
}

TEST(EndMeeting, AsksOnlyWhenParticipantsArePresentAndEndsOnlyWhenConfirmed) {
  // Declared before the window, which is given its address, so that it is destroyed after it.
  QtMainThreadDispatcher dispatcher;
  PresenterWindow window({&dispatcher, nullptr, nullptr, {}});
  EXPECT_EQ(window.end_button()->text(), "End meeting");
  window.show();
  window.ParticipantJoined("ann", "");
  window.ParticipantJoined("bob", "");
  QString asked;
  AnswerNextBox("Cancel", &asked);
  // click() returns only when the box has been answered, so the text and the window's state can be
  // checked right away.
  window.end_button()->click();
  EXPECT_EQ(asked, "End the meeting for the 2 participants watching?");
  EXPECT_TRUE(window.isVisible()) << "cancelled";

  // Emptied so that a text found below proves that a second box appeared.
  asked.clear();
  AnswerNextBox("End meeting", &asked);
  window.end_button()->click();
  EXPECT_FALSE(asked.isEmpty());
  EXPECT_FALSE(window.isVisible()) << "confirmed";

  // With nobody watching it ends at once.
  window.show();
  // Both participants have to leave: the question depends on who is present now, not on who ever
  // joined.
  window.ParticipantLeft("ann");
  window.ParticipantLeft("bob");
  asked.clear();
  // No answer is prepared here. A box that did appear would hold up this click, as nothing would
  // close it.
  window.end_button()->click();
  EXPECT_TRUE(asked.isEmpty());
  EXPECT_FALSE(window.isVisible());
}

// ---------------------------------------------------------------- confirmation

TEST(Confirmation, ALateTimeOutOrAMessageDoesNotAnswerTheNextQuestion) {
  NotificationWindow window;
  std::vector<std::pair<std::string, bool>> answers;
  // Makes a callback that records who was answered and how. The name is copied into it because the
  // parameter is gone once this returns, while the list is shared by all the callbacks.
  auto answer_for = [&](std::string who) {
    return [&answers, who](bool a) { answers.emplace_back(who, a); };
  };
  const int ann = window.Ask("Confirm Desktop Access", "ann?", answer_for("ann"));
  const int bob = window.Ask("Confirm Desktop Access", "bob?", answer_for("bob"));
  // Withdrawing counts as a refusal for ann alone. Bob's question keeps its place, even when a
  // message arrives on top of it.
  window.Withdraw(ann);  // ann's wait ran out after bob had asked
  window.ShowMessage("Message from Remote User", "hello");
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.text_label()->text(), "bob?");
  EXPECT_EQ(answers, (std::vector<std::pair<std::string, bool>>{{"ann", false}}));

  // Accepting answers bob and in the same step brings up the message that was held back. A message
  // needs no answer, so its accept button is hidden.
  window.accept_button()->click();
  EXPECT_EQ(answers.back(), (std::pair<std::string, bool>{"bob", true}));
  EXPECT_TRUE(window.isVisible()) << "the message waited for the answer";
  EXPECT_EQ(window.text_label()->text(), "hello");
  EXPECT_FALSE(window.accept_button()->isVisibleTo(&window));

  window.Withdraw(bob);  // answered already: nothing happens
  EXPECT_EQ(answers.size(), 2u);
  // Asked while the message is still showing. Once cy is withdrawn the window is hidden, so the
  // message does not come back after the question.
  const int cy = window.Ask("Confirm Desktop Access", "cy?", answer_for("cy"));
  window.Withdraw(cy);
  EXPECT_EQ(answers.back(), (std::pair<std::string, bool>{"cy", false}));
  EXPECT_FALSE(window.isVisible());
}

// ---------------------------------------------------------------- about box

TEST(AboutLinks, HoverStylesAndClicksOpenTheirAddress) {
  AboutDialog about;
  about.show();
  std::vector<QString> opened;
  // Replaces what a click does, so the addresses are collected here and nothing is opened on the
  // desktop.
  for (LinkLabel* link : {about.help_link(), about.support_link()})
    link->open = [&](const QString& a) { opened.push_back(a); };
  // Both events are reused for the two links, as sendEvent leaves them with the caller.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QEvent leave(QEvent::Leave);

  LinkLabel* help = about.help_link();
  const QColor blue(0x00, 0x00, 0xCE);
  EXPECT_EQ(help->palette().color(QPalette::WindowText), blue);
  EXPECT_EQ(help->font().pixelSize(), 17);
  QApplication::sendEvent(help, &enter);
  EXPECT_TRUE(help->font().underline());
  EXPECT_EQ(help->palette().color(QPalette::WindowText), blue) << "the help link keeps its colour";
  QApplication::sendEvent(help, &leave);
  EXPECT_FALSE(help->font().underline());

  LinkLabel* support = about.support_link();
  const QColor text = QPalette().color(QPalette::WindowText);
  const QColor highlight = support->palette().color(QPalette::Highlight);
  // If the two colours were the same, the hover check below would pass without any change of
  // colour.
  ASSERT_NE(text, highlight);
  QApplication::sendEvent(support, &enter);
  EXPECT_TRUE(support->font().underline());
  EXPECT_EQ(support->palette().color(QPalette::WindowText), highlight);
  QApplication::sendEvent(support, &leave);
  EXPECT_FALSE(support->font().underline());
  EXPECT_EQ(support->palette().color(QPalette::WindowText), text);

  QTest::mouseClick(help, Qt::LeftButton, {}, QPoint(5, 5));
  // The right click must add nothing: three clicks are made, but only two addresses are expected.
  QTest::mouseClick(support, Qt::RightButton, {}, QPoint(5, 5));
  QTest::mouseClick(support, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(opened, (std::vector<QString>{kHelpAddress, kSupportAddress}));
}

// The presenter sees a loss of the host's connection only when it lasts, and then its end too.
TEST(ConnectionLossNoticeTest, ShowsOnlyALossThatLastsAndThenItsEnd) {
  // Runs nothing by itself: the delayed checks are carried out only while RunUntil is running, so
  // the calls below cannot be interrupted by one.
  platform::EventLoopDispatcher loop;
  std::vector<std::string> shown;
  ConnectionLossNotice notice(
      loop, [&] { shown.push_back("lost"); }, [&] { shown.push_back("back"); },
      std::chrono::milliseconds(20));
  notice.Lost();  // back at once: its check, when due, finds a later loss and shows nothing
  notice.Back();
  notice.Back();  // as a new login does: nothing to end
  // This loss starts its own 20 ms. The check left over from the first loss comes due earlier and
  // must not report this one before its time.
  notice.Lost();
  notice.Lost();  // the other connection breaks too: still one loss
  ASSERT_TRUE(loop.RunUntil([&] { return !shown.empty(); }, std::chrono::seconds(10)));
  // Since "lost" was shown, its end is shown too, once; the second call finds no loss to end.
  notice.Back();
  notice.Back();
  EXPECT_EQ(shown, (std::vector<std::string>{"lost", "back"}));
  // No check is still waiting, neither that of the first short loss nor that of the reported one.
  EXPECT_EQ(loop.PendingCount(), 0u);
}

// ---------------------------------------------------------------- a participant's lost connection

// A participant's tab joined through a relay that can cut or refuse its connections: a cut one
// says "Reconnecting…" and comes back in the same login; one that stays away past the setting ends
// with the final text and "Join again", which joins again under the same name at once (the
// presenter still holds the old login: the rejoin token lets the newcomer take its place).
// With KONVERO_SHOT_DIR set, the two states are saved there as PNGs.
TEST(SessionReconnect, ACutConnectionSaysReconnectingAndOneThatStaysAwayOffersJoinAgain) {
  // Three seconds keeps the give-up stage short. It is set before the join and taken out again at
  // the end, so that other tests do not see it.
  QSettings().setValue(kReconnectSecondsSetting, 3);
  auto key = std::make_shared<const pack::IdentityKey>(pack::IdentityKey::Generate());
  // Declared before the gateway, which keeps a pointer to its log, so the log is destroyed after
  // the gateway.
  MainWindowFixture f;
  portal::gateway::HttpGateway gateway{&f.log, "0123456789abcde"};
  gateway.SetSrvServerAddr("127.0.0.1");
  // Port 0 lets the system choose, so the real port is known only after Listen and the relay has
  // to be made after that.
  gateway.SetSrvServerPort("0");
  gateway.server_module().identity = key;
  // The presenter keeps a login whose connection was lost for longer than the test takes.
  gateway.server_module().lost_peer_keep_alive = 30;
  ASSERT_TRUE(gateway.Listen());
  pack::testing::TcpRelay relay(gateway.InternalHttpServer().LocalPort());
  // Runs the event loop while it waits, which the window needs to change its status at all. The 30
  // seconds are only an upper limit; it returns as soon as the text matches.
  auto status_is = [&](const QString& text) {
    return QTest::qWaitFor([&] { return f.window->status_label()->text() == text; }, 30000);
  };
  auto shoot = [&](const char* name) {
    if (const char* dir = std::getenv("KONVERO_SHOT_DIR"))
      f.window->grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
  };
  const QString waiting = session_status::kWaitingForHost;
  const QString reconnecting = QString::fromUtf8(session_status::kReconnecting);
  QPushButton* join_again = f.window->join_again_button();

  // The link carries the relay's port and not the gateway's, so all of the participant's traffic
  // can be cut there, while the fingerprint is still that of the gateway's key.
  f.window->Join("ann", pack::FormatMeetingLink("127.0.0.1", relay.Port(), key->Fingerprint()), 1);
  ASSERT_TRUE(status_is(waiting)) << f.window->status_label()->text().toStdString();
  // Kept to tell a resumed login from a new one: it must be unchanged after the cut and different
  // after joining again.
  const std::string login_id = gateway.UserInfos()["ann"].AsRecord().AsString("ID");

  // Only the existing connections break; the relay still accepts new ones, so the participant gets
  // back in before the three seconds are over.
  relay.CutAll();
  ASSERT_TRUE(status_is(reconnecting)) << f.window->status_label()->text().toStdString();
  EXPECT_EQ(f.window->status_label()->palette().color(QPalette::WindowText), kStatusLime);
  shoot("participant_reconnecting");
  ASSERT_TRUE(status_is(waiting)) << f.window->status_label()->text().toStdString();
  EXPECT_EQ(gateway.UserInfos()["ann"].AsRecord().AsString("ID"), login_id) << "the same login";

  // Now new connections fail as well, so the status goes from reconnecting to the final text
  // instead of back to waiting.
  relay.Unreachable();
  ASSERT_TRUE(status_is(reconnecting)) << f.window->status_label()->text().toStdString();
  // The text has a placeholder that takes the time from the setting above: 3 becomes "3 seconds".
  const QString final_text =
      QString::fromUtf8(session_status::kReconnectGaveUp).arg(QStringLiteral("3 seconds"));
  ASSERT_TRUE(status_is(final_text)) << f.window->status_label()->text().toStdString();
  EXPECT_EQ(f.window->status_label()->palette().color(QPalette::WindowText), kStatusRed);
  EXPECT_TRUE(join_again->isVisibleTo(f.window.get()));
  EXPECT_EQ(join_again->text(), kJoinAgainCaption);
  // The button must lie wholly below the status text and not cover it.
  EXPECT_GT(join_again->y(), f.window->status_label()->geometry().bottom());
  shoot("participant_reconnect_gave_up");

  relay.Reachable();
  // The click below joins at once, so the relay has to be listening again before it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return relay.Listening(); }, 10000));
  // The old login is kept for 30 seconds while the participant gave up after 3, so the name "ann"
  // is still taken when the rejoin is tried. Without this the test would show no more than an
  // ordinary join.
  ASSERT_EQ(gateway.UserInfos()["ann"].Kind(), pack::ValueKind::kRecord)
      << "the presenter holds the old login";
  join_again->click();
  EXPECT_FALSE(join_again->isVisibleTo(f.window.get()));
  ASSERT_TRUE(status_is(waiting)) << f.window->status_label()->text().toStdString();
  // A new ID under the same name: the rejoin took the old login's place and did not resume it.
  EXPECT_NE(gateway.UserInfos()["ann"].AsRecord().AsString("ID"), login_id);

  // The participant's side is taken down first, while the gateway still runs, and only then does
  // the gateway stop listening.
  f.window->LeaveSession();
  f.window.reset();
  gateway.StopListen();
  QSettings().remove(kReconnectSecondsSetting);
}

}  // namespace
}  // namespace konvero::app

int main(int argc, char** argv) {
  // Qt picks its platform when QApplication is built, so this has to be set before that.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Settings and the presenter's identity go to a folder of this run, not the user's.
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("konvero-window-details-" + std::to_string(getpid()));
  // The process ID in the name keeps runs at the same time apart.
  std::filesystem::create_directories(home);
  // QSettings keeps its files under this folder on Unix, so it must be set before the first
  // settings are opened.
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.string()));
  qputenv("XDG_STATE_HOME", QByteArray::fromStdString((home / "state").string()));
  QApplication app(argc, argv);
  // A QSettings made without arguments, as throughout these tests, finds its file by these two
  // names.
  QApplication::setOrganizationName("konvero-test");
  QApplication::setApplicationName("window-details");
  ::testing::InitGoogleTest(&argc, argv);
  // Held in a variable so that the folder can be removed before the result is returned.
  const int result = RUN_ALL_TESTS();
  // With an error code remove_all does not throw on a failed removal, so leftover files cannot
  // turn a passed run into a failed one.
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return result;
}
