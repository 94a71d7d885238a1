// The windows' logic, on Qt's offscreen platform: tab strip close boxes, the main window's
// states, the fit rule, the join dialog's address check, the presenter's participant rows and
// meeting links, the presenter's identity as a participant's tab checks it, the confirmation
// window, the image button's drawing states and the viewer's partial redraw.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/desktop_viewer_widget.h"
#include "app/identity_bar.h"
#include "app/image_button.h"
#include "app/join_dialog.h"
#include "app/main_window.h"
#include "app/notification_window.h"
#include "app/picture_layout.h"
#include "app/presenter_identity_check.h"
#include "app/presenter_window.h"
#include "app/qt_main_thread_dispatcher.h"
#include "app/session_tab.h"
#include "app/session_tab_strip.h"
#include "desktop/viewer/keyboard_map.h"
#include "pack/client_module.h"
#include "pack/identity_key.h"
#include "pack/known_presenters.h"
#include "pack/log_writer.h"
#include "pack/meeting_link.h"
#include "platform/clipboard.h"
#include "platform/local_machine.h"
#include "portal/gateway/http_gateway.h"
#include "portal/protocol/participant_name.h"
#include "tests/app/main_window_fixture.h"

namespace konvero::app {
namespace {

// ---------------------------------------------------------------- tab strip

struct StripFixture {
  // The close callback set in the constructor captures this, so a fixture has to stay where it was
  // built; the tests hold it as a local and pass it around by no other means.
  SessionTabStrip strip;
  std::vector<int> closed;
  StripFixture() {
    // The callback only notes the index and leaves the tab in place, so one test can click the
    // same box several times and count what got through.
    strip.on_close_box_clicked = [this](int i) { closed.push_back(i); };
    strip.addTab(SessionTabStrip::kTabCaption);
    // A fixed size keeps the tab and box coordinates the same from run to run, and the strip is
    // shown so that its tabs are laid out before a test asks for rectangles.
    strip.resize(400, 28);
    strip.show();
  }
};

// A close needs both halves of the click on the same box: the press arms an index, and the release
// closes only if it lands in that box. Each gesture below breaks one part of this, and the last
// one keeps it whole.
TEST(TabStrip, CloseBoxClosesOnlyOnALeftReleaseInsideTheBoxItWasPressedIn) {
  StripFixture f;
  const QPoint box = f.strip.CloseBoxRect(0).center();
  // This point is on the same tab but near its left edge, while the box sits at the right end, so
  // only the box makes the difference and not the choice of tab.
  const QPoint outside = f.strip.tabRect(0).topLeft() + QPoint(12, 10);

  QTest::mousePress(&f.strip, Qt::LeftButton, {}, box);
  EXPECT_EQ(f.strip.close_button_mouse_down_index(), 0);
  EXPECT_TRUE(f.strip.close_button_show_pushed());
  QTest::mouseRelease(&f.strip, Qt::LeftButton, {}, outside);
  EXPECT_TRUE(f.closed.empty()) << "released outside the box";

  // A later press elsewhere dragged into the box closes nothing either.
  QTest::mousePress(&f.strip, Qt::LeftButton, {}, outside);
  // If the release outside the box had left index 0 armed, this release on the box would now count
  // as a close.
  QTest::mouseRelease(&f.strip, Qt::LeftButton, {}, box);
  EXPECT_TRUE(f.closed.empty());

  QTest::mousePress(&f.strip, Qt::RightButton, {}, box);
  QTest::mouseRelease(&f.strip, Qt::RightButton, {}, box);
  EXPECT_TRUE(f.closed.empty()) << "right button";

  QTest::mousePress(&f.strip, Qt::LeftButton, {}, box);
  QTest::mouseRelease(&f.strip, Qt::LeftButton, {}, box);
  // Comparing the whole list also shows that one click reports once, and that none of the earlier
  // gestures was reported late.
  EXPECT_EQ(f.closed, std::vector<int>{0});
}

TEST(TabStrip, FirstTabStartsFivePixelsInAndItsCloseBoxIsTwelvePixelsSquare) {
  StripFixture f;
  // repaint() paints before it returns, unlike update(), so the rectangles read below belong to a
  // finished paint.
  f.strip.repaint();
  ASSERT_EQ(f.strip.tab_rects().size(), 1u);
  EXPECT_EQ(f.strip.tab_rects()[0].left(), f.strip.tabRect(0).left() + 5);
  const QRect box = f.strip.close_button_rects()[0];
  EXPECT_EQ(box.size(), QSize(12, 12));
  // QRect::right() is left + width - 1, so the box takes the twelve columns that end five short of
  // the tab's last one. With a tab whose right() is 99, the box runs from 83 to 94.
  EXPECT_EQ(box.right(), f.strip.tabRect(0).right() - 5);
  const QImage shot = f.strip.grab().toImage();
  EXPECT_EQ(QColor(shot.pixel(2, 10)), QColor(0x6B, 0x6B, 0x6B)) << "the gap has the strip's colour";
}

// ---------------------------------------------------------------- main window states

using testing::MainWindowFixture;

// Equal minimum and maximum sizes pin the window, so the idle window cannot be resized. The checks
// are EXPECT and not ASSERT, so a wrong state is reported with every difference at once.
void ExpectIdle(MainWindow& w) {
  EXPECT_EQ(w.state(), MainWindow::State::kIdle);
  EXPECT_EQ(w.TabCount(), 0);
  EXPECT_TRUE(w.start_button()->isEnabled());
  EXPECT_TRUE(w.join_button()->isEnabled());
  EXPECT_FALSE(w.leave_button()->isEnabled());
  EXPECT_FALSE(w.full_screen_button()->isEnabled());
  EXPECT_EQ(w.minimumSize(), QSize(kIdleWidth, kIdleHeight));
  EXPECT_EQ(w.maximumSize(), QSize(kIdleWidth, kIdleHeight));
}

TEST(MainWindowStates, CancelledJoinLeavesIdle) {
  MainWindowFixture f;
  // The zero timer has to be queued before JoinSession: it fires once an event loop runs, which is
  // the dialog's own while it waits for the user. Queued afterwards, it would come too late to
  // dismiss the dialog.
  QTimer::singleShot(0, f.window->join_dialog(), &QDialog::reject);
  f.window->JoinSession();
  ExpectIdle(*f.window);
}

TEST(MainWindowStates, JoinOpensOneConnectingTabAndLeavingReturnsToIdle) {
  MainWindowFixture f;
  f.window->Join("ann", "127.0.0.1", 9);  // nothing listens there
  // The test runs no event loop between Join and these checks, so they see what Join itself sets,
  // before the failing connection can report anything.
  EXPECT_EQ(f.window->state(), MainWindow::State::kViewing);
  EXPECT_EQ(f.window->TabCount(), 1);
  EXPECT_FALSE(f.window->start_button()->isEnabled());
  EXPECT_FALSE(f.window->join_button()->isEnabled());
  EXPECT_TRUE(f.window->leave_button()->isEnabled());
  EXPECT_TRUE(f.window->full_screen_button()->isEnabled());
  // QWIDGETSIZE_MAX is Qt's value for no upper limit, so this shows that the idle window's pinned
  // size is lifted for a session.
  EXPECT_EQ(f.window->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
  EXPECT_EQ(f.window->status_label()->text().toStdString(), session_status::kConnecting);
  // isVisibleTo asks whether the label would show if the window did, so the answer does not depend
  // on the window being on screen.
  EXPECT_TRUE(f.window->status_label()->isVisibleTo(f.window.get()));

  f.window->LeaveSession();
  ExpectIdle(*f.window);
  // The limits checked by ExpectIdle say what sizes are allowed; this checks that the window
  // really shrank back to the idle one.
  EXPECT_EQ(f.window->size(), QSize(kIdleWidth, kIdleHeight));
  EXPECT_FALSE(f.window->status_label()->isVisibleTo(f.window.get()));
}

// The mouse path has to end in the same idle state as LeaveSession: the strip reports the closed
// box and the window takes the session down. The strip is not touched again after the release.
TEST(MainWindowStates, ReleaseOnTheTabsCloseBoxEndsTheSession) {
  MainWindowFixture f;
  f.window->Join("ann", "127.0.0.1", 9);
  SessionTabStrip* strip = f.window->tab_strip();
  const QPoint box = strip->CloseBoxRect(0).center();
  QTest::mousePress(strip, Qt::LeftButton, {}, box);
  QTest::mouseRelease(strip, Qt::LeftButton, {}, box);
  ExpectIdle(*f.window);
}

// The session's events are called on the tab by hand, so no gateway is needed and the order is
// exact. The cases share one tab and run in sequence, each starting from the state the previous
// one left, so reordering them can change what they prove.
TEST(SessionStatus, EachEndOfASessionShowsItsTextInItsColour) {
  MainWindowFixture f;
  f.window->Join("ann", "127.0.0.1", 9);
  SessionTab* tab = f.window->SelectedTab();
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(f.window->tab_strip()->tabText(0), "Meeting") << "no presenter's name yet";
  struct Case {
    std::function<void()> event;
    const char* text;
    QColor color;
    // The label's visibility is a separate expectation because logging out still sets the text and
    // the colour but hides the label.
    bool shown;
  };
  const Case cases[] = {
      {[&] { tab->ClientLoggedIn(); }, session_status::kWaitingForHost, kStatusLime, true},
      {[&] { tab->DesktopOpened(); }, session_status::kLoading, kStatusLime, true},
      {[&] { tab->DesktopClosed(); }, "The meeting has ended.", kStatusRed, true},
      {[&] {
         // The case above left the desktop closed, so it is opened again first; the removal then
         // ends a running session. The DesktopClosed that follows must not replace the presenter's
         // more exact message.
         tab->DesktopOpened();
         tab->Removed();  // the presenter's word comes just before the session closes
         tab->DesktopClosed();
       },
       "The presenter removed you from the meeting.", kStatusRed, true},
      {[&] { tab->DesktopFailed(); }, session_status::kTerminated, kStatusRed, true},
      {[&] {
         // Here the connection fails while the desktop is still open, so its own error text is
         // shown. The next case sends the same failure after the close, where it must change
         // nothing.
         tab->DesktopOpened();
         tab->ClientFailed("Connection refused");
       },
       "Connection refused", kStatusRed, true},
      // The connection that goes with the end is neither made again nor told as a failure.
      {[&] {
         // The order matters: once DesktopClosed has given the reason, ConnectionLost must not
         // start a reconnection and ClientFailed must not overwrite the text.
         tab->DesktopOpened();
         tab->DesktopClosed();
         tab->ConnectionLost();
         tab->ClientFailed("Connection refused");
       },
       "The meeting has ended.", kStatusRed, true},
      {[&] { tab->LoggedOut(); }, session_status::kLoggedOut, kStatusRed, false},
  };
  for (const Case& c : cases) {
    c.event();
    QLabel* label = f.window->status_label();
    EXPECT_EQ(label->text().toStdString(), c.text);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), c.color) << c.text;
    EXPECT_EQ(label->isVisibleTo(f.window.get()), c.shown) << c.text;
  }
}

// ---------------------------------------------------------------- presenter identity

// A presenter's gateway with its own identity on loopback, and the participant's settings folder
// (the known presenters file) in a folder of the test's own.
struct IdentityFixture : MainWindowFixture {
  // The process id in the folder's name keeps test processes that run side by side from sharing
  // one known presenters file.
  std::filesystem::path config =
      std::filesystem::temp_directory_path() / ("konvero-windows-config-" + std::to_string(::getpid()));
  // qgetenv gives a null array for an unset variable and an empty one for a variable set to
  // nothing. The destructor needs that difference to put the environment back as it was.
  QByteArray saved_config = qgetenv("XDG_CONFIG_HOME");
  std::shared_ptr<const pack::IdentityKey> key =
      std::make_shared<const pack::IdentityKey>(pack::IdentityKey::Generate());
  // The log belongs to the base fixture, whose members are destroyed after this class's own, so it
  // outlives the gateway that points to it.
  portal::gateway::HttpGateway gateway{&log, "0123456789abcde"};

  // The base class has already built the window when this body runs, so the tests rely on the
  // settings folder being looked up later, at the join. The folder is emptied first in case an
  // earlier process with the same id left one behind.
  IdentityFixture() {
    std::filesystem::remove_all(config);
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.string()));
    gateway.SetSrvServerAddr("127.0.0.1");
    // Port 0 lets the system pick a free port, so the real number is known only after Listen;
    // Port() reads it from the running server.
    gateway.SetSrvServerPort("0");
    gateway.server_module().identity = key;
    // This is EXPECT because the ASSERT macros contain a return statement that a constructor does
    // not allow.
    EXPECT_TRUE(gateway.Listen());
  }
  // The window goes first, while the gateway still answers and the variable still points to the
  // test's folder, so whatever a session does on its way out meets the same surroundings it
  // started with. The folder is deleted last.
  ~IdentityFixture() {
    window.reset();
    gateway.StopListen();
    if (saved_config.isNull())
      qunsetenv("XDG_CONFIG_HOME");
    else
      qputenv("XDG_CONFIG_HOME", saved_config);
    std::filesystem::remove_all(config);
  }
  int Port() { return gateway.InternalHttpServer().LocalPort(); }
  // One string serves both as what the participant types and as the key under which the presenter
  // is remembered, so the two cannot drift apart in a test.
  std::string AddressKey() { return "127.0.0.1:" + std::to_string(Port()); }
  // A new KnownPresenters is opened on each call, so the answer comes from the file as it is now
  // and not from something held in memory. No value means that the address has no entry.
  std::optional<std::string> Remembered() {
    return pack::KnownPresenters(config / "konvero" / "known_presenters").Find(AddressKey());
  }
  // Waiting runs the event loop, which the join needs to make progress, and ends as soon as the
  // text matches or after 20 seconds. Ask only for a text that stays: one that is replaced between
  // two looks can be missed.
  bool StatusBecomes(const std::string& text) {
    return QTest::qWaitFor([&] { return window->status_label()->text().toStdString() == text; }, 20000);
  }
  IdentityBar& Bar() { return *window->identity_bar(); }
  bool BarShown() { return Bar().isVisibleTo(window.get()); }
  // The bar's text may hold no-break spaces (U+00A0), which would defeat a plain search for a
  // phrase or a short code, so they are turned into ordinary spaces first.
  QString BarText() { return Bar().text_label()->text().replace(QChar(0xA0), ' '); }
  bool JoinAnywayOffered() { return Bar().join_anyway_button()->isVisibleTo(window.get()); }
};

const std::string kMismatch(pack::kIdentityMismatchMessage);

// The same address is joined twice, first with the gateway's real fingerprint in the link and then
// with another key's. Only the fingerprint differs, so the refusal can come from nothing else.
TEST(PresenterIdentity, ALinkJoinsOnlyThePresenterItNamesAndOffersNoJoinAnyway) {
  IdentityFixture f;
  const std::string code = *pack::IdentityShortCode(f.key->Fingerprint());

  // The port argument is 1 while the gateway listens elsewhere, so this join succeeds only if the
  // port inside the link wins over the one passed beside it.
  f.window->Join("ann", pack::FormatMeetingLink("127.0.0.1", f.Port(), f.key->Fingerprint()), 1);
  ASSERT_TRUE(f.StatusBecomes(session_status::kWaitingForHost))
      << f.window->status_label()->text().toStdString();
  EXPECT_TRUE(f.BarShown());
  EXPECT_TRUE(f.BarText().contains(QString::fromStdString(code)));
  EXPECT_FALSE(f.Remembered()) << "a link is checked, not remembered";
  f.window->LeaveSession();
  EXPECT_FALSE(f.BarShown());

  // The fingerprint of a freshly made key is well formed, so the link passes as a link and fails
  // only when compared with the identity the gateway shows.
  const std::string other = pack::IdentityKey::Generate().Fingerprint();
  f.window->Join("ann", pack::FormatMeetingLink("127.0.0.1", f.Port(), other), 1);
  const std::string wrong(pack::kWrongPresenterMessage);
  ASSERT_TRUE(f.StatusBecomes(wrong)) << f.window->status_label()->text().toStdString();
  EXPECT_EQ(f.window->SelectedTab()->identity()->state().verdict,
            PresenterIdentityCheck::Verdict::kLinkMismatch);
  EXPECT_FALSE(f.BarShown()) << "said once, by the status: " << f.BarText().toStdString();
  // With a link the participant was told exactly whom to meet, so there is no older record to
  // replace. JoinAnyway leaves the refusal standing here, unlike in the bare address test below,
  // where it leads to a join.
  f.window->SelectedTab()->JoinAnyway();  // not even when asked for
  EXPECT_EQ(f.window->status_label()->text().toStdString(), wrong);
}

// This follows one address through three stages: the first identity is stored, a different one is
// refused with the stored one kept, and the button replaces the record and joins. Each stage needs
// the file as the one before left it.
TEST(PresenterIdentity, ABareAddressRemembersTheFirstIdentityRefusesAChangedOneAndJoinsAnywayOnRequest) {
  IdentityFixture f;
  const std::string real = f.key->Fingerprint();
  const std::string code = *pack::IdentityShortCode(real);

  f.window->Join("ann", f.AddressKey(), 1);
  ASSERT_TRUE(f.StatusBecomes(session_status::kWaitingForHost))
      << f.window->status_label()->text().toStdString();
  EXPECT_EQ(f.Remembered(), real);
  EXPECT_TRUE(f.BarText().contains("First meeting")) << f.BarText().toStdString();
  EXPECT_TRUE(f.BarText().contains(QString::fromStdString(code)));
  EXPECT_FALSE(f.JoinAnywayOffered());
  f.window->LeaveSession();

  // Next time, the address shows another identity than the one remembered.
  const std::string before = pack::IdentityKey::Generate().Fingerprint();
  // The gateway keeps its key, so the change is staged from the other side: Check with true as its
  // last argument overwrites the remembered fingerprint. To the participant it looks as if the
  // presenter's identity had changed.
  pack::KnownPresenters(f.config / "konvero" / "known_presenters").Check(f.AddressKey(), before, true);
  // Another name is used on purpose: what is remembered belongs to the address and not to the
  // participant, so bob is refused on the strength of ann's entry.
  f.window->Join("bob", f.AddressKey(), 1);
  ASSERT_TRUE(f.StatusBecomes(kMismatch)) << f.window->status_label()->text().toStdString();
  EXPECT_EQ(f.Remembered(), before) << "a refused identity is not remembered";
  EXPECT_TRUE(f.BarShown());
  const QString warning = f.BarText();
  EXPECT_TRUE(warning.contains(QString::fromStdString(code))) << warning.toStdString();
  // The warning has to hold both short codes, the one shown now and the one remembered, so that
  // the participant can compare them.
  EXPECT_TRUE(warning.contains(QString::fromStdString(*pack::IdentityShortCode(before))));
  ASSERT_TRUE(f.JoinAnywayOffered());

  f.Bar().join_anyway_button()->click();
  ASSERT_TRUE(f.StatusBecomes(session_status::kWaitingForHost))
      << f.window->status_label()->text().toStdString();
  // Accepting the changed identity also stores it, so the entry is the real fingerprint again and
  // no longer the staged one.
  EXPECT_EQ(f.Remembered(), real);
  EXPECT_EQ(f.window->SelectedTab()->identity()->state().verdict, PresenterIdentityCheck::Verdict::kReplaced);
  EXPECT_FALSE(f.JoinAnywayOffered());
}

// This needs a gateway that answers, hence the identity fixture. If leaving only dropped the
// connection, the gateway could still hold the name from the round before, and the next join would
// not reach the waiting state.
TEST(MainWindowStates, LeavingLogsOutSoTheSameNameRejoinsAtOnce) {
  IdentityFixture f;
  const std::string link = pack::FormatMeetingLink("127.0.0.1", f.Port(), f.key->Fingerprint());
  for (int round = 0; round < 3; ++round) {
    f.window->Join("ann", link, 1);
    ASSERT_TRUE(f.StatusBecomes(session_status::kWaitingForHost))
        << "round " << round << ": " << f.window->status_label()->text().toStdString();
    f.window->LeaveSession();
  }
}

// ---------------------------------------------------------------- fit rule

TEST(FitRule, ScalesDownKeepingTheAspectAndCentresOtherwise) {
  // The factor is the smallest of box width / screen width, box height / screen height and 1, so a
  // picture is never enlarged. For 1000x400 in 1200x300 that is min(1.2, 0.75, 1) = 0.75, giving
  // 750x300, and the spare 450 columns are split into 225 on each side.
  struct Case {
    QSize screen, box;
    QRect expected;
  };
  const Case cases[] = {
      {{1920, 1080}, {1280, 720}, {0, 0, 1280, 720}},    // same aspect
      {{1920, 1080}, {1000, 800}, {0, 119, 1000, 562}},  // wider: full width, centred; 562.5 rounds to even
      {{1000, 1000}, {1200, 500}, {350, 0, 500, 500}},   // taller: full height, centred horizontally
      {{800, 600}, {1000, 700}, {100, 50, 800, 600}},    // smaller: unscaled and centred
      {{800, 600}, {800, 600}, {0, 0, 800, 600}},        // exact
      {{1000, 400}, {1200, 300}, {225, 0, 750, 300}},    // only the height is short
  };
  for (const Case& c : cases)
    EXPECT_EQ(FitPicture(c.screen, c.box), c.expected) << c.screen.width() << "x" << c.screen.height();
}

// ---------------------------------------------------------------- join dialog

TEST(JoinDialog, AcceptsADottedAddressAndANameOnly) {
  struct Case {
    const char* address;
    bool joinable;
  };
  const Case cases[] = {{"10.0.0.5", true},         {"192.168.1.254", true}, {"", false},
                        {"presenter.local", false}, {"10.0.0.256", false},   {"255.255.255.255", false},
                        {"10.0.0", false},          {" 10.0.0.5x", false}};
  for (const Case& c : cases) EXPECT_EQ(IsJoinableAddress(c.address), c.joinable) << c.address;

  // TryJoin is called directly, without running the dialog. A dialog's result starts as Rejected
  // and stays Accepted once accepted, so the attempt that succeeds has to come last.
  JoinDialog dialog;
  dialog.address_edit()->setText("10.0.0.5");
  dialog.TryJoin();
  EXPECT_EQ(dialog.result(), QDialog::Rejected) << "no name";
  dialog.user_name_edit()->setText("ann");
  dialog.address_edit()->setText("presenter.local");
  dialog.TryJoin();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  dialog.address_edit()->setText("10.0.0.5");
  dialog.TryJoin();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(JoinDialog, AcceptsAMeetingLinkAndSaysWhatIsWrongWithADamagedOne) {
  const std::string fingerprint = pack::IdentityKey::Generate().Fingerprint();
  const std::string link = pack::FormatMeetingLink("10.0.0.5", 60443, fingerprint);
  struct Case {
    std::string address;
    bool joinable;
  };
  // An address may carry its own port as long as it fits in 16 bits: 61000 does, 70000 exceeds
  // 65535. The link to a host name is undamaged, and is refused for its address alone.
  const Case cases[] = {
      {link, true},
      {"10.0.0.5:61000", true},
      {link.substr(0, link.size() - 3), false},  // cut short in copying
      {pack::FormatMeetingLink("presenter.local", 60443, fingerprint), false},
      {"ftp://10.0.0.5/", false},
      {"10.0.0.5:70000", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsJoinableAddress(c.address), c.joinable) << c.address;

  JoinDialog dialog;
  dialog.user_name_edit()->setText("ann");
  dialog.address_edit()->setText(QString::fromStdString(link.substr(0, link.size() - 3)));
  dialog.TryJoin();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_TRUE(dialog.problem_label()->text().contains("damaged"))
      << dialog.problem_label()->text().toStdString();
  dialog.address_edit()->setText(QString::fromStdString(link));
  dialog.TryJoin();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  // The label still held the damaged link's message from the attempt before, so this shows that a
  // good attempt clears it.
  EXPECT_TRUE(dialog.problem_label()->text().isEmpty());
}

TEST(JoinDialog, RefusesANameThatBreaksTheNameRuleWithTheRuleItself) {
  struct Case {
    const char* name;
    bool valid;
  };
  // The refused names hold terminal escape sequences, a line break that could pass for a second
  // log line, a right-to-left override that reorders what is displayed after it, a colon, and 52
  // characters. Letters outside ASCII are accepted, so the rule is not about the alphabet.
  const Case cases[] = {{"  Zoë Ünal  ", true},  // sent trimmed
                        {"李小龙", true},
                        {"T\x1b[2J\x1b[31mPWNED", false},
                        {"a\nJoined  the-boss (10.9.9.9)", false},
                        {"evil\u202Egpj.exe", false},
                        {"joe:1", false},
                        {"an extremely long name of more than forty characters", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each name gets its own dialog, because an accepted result or an old message would otherwise
    // carry over into the next case.
    JoinDialog dialog;
    dialog.user_name_edit()->setText(QString::fromUtf8(c.name));
    dialog.address_edit()->setText("10.0.0.5");
    dialog.TryJoin();
    EXPECT_EQ(dialog.result(), c.valid ? QDialog::Accepted : QDialog::Rejected);
    // The dialog must show the protocol's own constant and not a wording of its own, so the rule
    // reads the same wherever it is told.
    EXPECT_EQ(dialog.problem_label()->text().toStdString(),
              c.valid ? std::string() : std::string(portal::kInvalidNameMessage));
  }
}

// ---------------------------------------------------------------- presenter

struct PresenterFixture {
  // The window holds the dispatcher's address, so the dispatcher is declared first: it is built
  // before the window and destroyed after it.
  QtMainThreadDispatcher dispatcher;
  PresenterWindow window{{&dispatcher, nullptr, nullptr, {}}};
  std::vector<std::string> closed;
  PresenterFixture() {
    // Recording a request does not remove the participant. A row goes only when ParticipantLeft is
    // called, which a test has to do itself.
    window.close_user = [this](const std::string& user) { closed.push_back(user); };
  }
  // Only the name and address columns hold items; the third column holds a button as a cell
  // widget, which has no item text to read.
  std::vector<std::pair<std::string, std::string>> Rows() const {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < window.table()->rowCount(); ++i)
      rows.emplace_back(window.table()->item(i, 0)->text().toStdString(),
                        window.table()->item(i, 1)->text().toStdString());
    return rows;
  }
};

TEST(PresenterParticipants, RowsShowTheAddressWithoutOneTrailingCommaAndKeepTheirOrder) {
  PresenterFixture f;
  f.window.ParticipantJoined("ann", "10.0.0.7,");
  f.window.ParticipantJoined("bob", "");
  f.window.ParticipantJoined("cy", "10.0.0.9");
  f.window.ParticipantJoined("di", "10.0.0.10,,");
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(f.Rows(), (Rows{{"ann", "10.0.0.7"}, {"bob", ""}, {"cy", "10.0.0.9"}, {"di", "10.0.0.10,"}}));
  f.window.ParticipantLeft("bob");
  f.window.ParticipantLeft("nobody");
  EXPECT_EQ(f.Rows(), (Rows{{"ann", "10.0.0.7"}, {"cy", "10.0.0.9"}, {"di", "10.0.0.10,"}}));
}

TEST(PresenterParticipants, DisconnectEndsThatRowsParticipantAndDisconnectAllEndsEveryone) {
  PresenterFixture f;
  EXPECT_FALSE(f.window.disconnect_all_button()->isEnabled()) << "nobody to disconnect";
  for (const char* name : {"ann", "bob", "cy"}) f.window.ParticipantJoined(name, "");
  EXPECT_TRUE(f.window.disconnect_all_button()->isEnabled());
  // Row 1 is bob and column 2 holds the row's button; the click must pass on that row's name and
  // no other.
  auto* button = qobject_cast<QPushButton*>(f.window.table()->cellWidget(1, 2));
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "Disconnect");
  button->click();
  EXPECT_EQ(f.closed, std::vector<std::string>{"bob"});

  // Departures arriving while it works do not stop the others.
  f.closed.clear();
  // This callback removes the row while the window is still working through the participants. A
  // loop over live row numbers would go wrong here: with ann's row 0 gone, bob moves up to 0 and
  // the next index, 1, is cy, so bob would be skipped.
  f.window.close_user = [&](const std::string& user) {
    f.closed.push_back(user);
    f.window.ParticipantLeft(user);
  };
  f.window.disconnect_all_button()->click();
  EXPECT_EQ(f.closed, (std::vector<std::string>{"ann", "bob", "cy"}));
  EXPECT_EQ(f.window.table()->rowCount(), 0);
  EXPECT_FALSE(f.window.disconnect_all_button()->isEnabled());
  EXPECT_TRUE(f.window.table()->selectedItems().isEmpty()) << "no row is left chosen";
}

TEST(PresenterTexts, DurationAndStartTimeFormats) {
  EXPECT_EQ(DurationText(0).toStdString(), "0 min");
  EXPECT_EQ(DurationText(59 * 60 + 59).toStdString(), "59 min");
  EXPECT_EQ(DurationText(3 * 3600 + 7 * 60 + 5).toStdString(), "3 h 7 min");
  const QDateTime t(QDate(2026, 12, 5), QTime(15, 4));
  EXPECT_EQ(StartTimeText(t).toStdString(), "03:04 PM, 05-December-2026");
}

TEST(PresenterWindow, ShowsTheMeetingLinkOfEachAddressWithACopyButtonAndTheShortCode) {
  PresenterFixture f;
  const std::string fingerprint = pack::IdentityKey::Generate().Fingerprint();
  f.window.Present(4321, "", fingerprint);
  std::vector<std::string> addresses = platform::ListLocalAddresses();
  // With no local address to list, the window is expected to offer a single link to the loopback
  // address.
  if (addresses.empty()) addresses.push_back("127.0.0.1");
  // This is ASSERT because the loop and the copy button below index the links by these counts.
  ASSERT_EQ(f.window.link_count(), static_cast<int>(addresses.size()));
  for (int i = 0; i < f.window.link_count(); ++i) {
    const std::string shown = f.window.link_edit(i)->text().toStdString();
    EXPECT_EQ(shown, "http://" + addresses[static_cast<size_t>(i)] + ":4321/#k=" + fingerprint);
    std::string error;
    // The default port passed here differs from 4321, so the port check below proves that the
    // number was read from the link.
    const std::optional<pack::MeetingLink> link = pack::ParseMeetingLink(shown, 60443, error);
    ASSERT_TRUE(link) << error;
    EXPECT_EQ(link->fingerprint, fingerprint);
    EXPECT_EQ(link->port, 4321);
  }
  QGuiApplication::clipboard()->clear();
  // The last button is used because, on a machine with several addresses, a button that copied the
  // first link whatever its row would fail here.
  const int last = f.window.link_count() - 1;
  f.window.copy_button(last)->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), f.window.link_edit(last)->text());
  EXPECT_TRUE(f.window.short_code_label()->isVisibleTo(&f.window));
  EXPECT_TRUE(f.window.short_code_label()->text().endsWith(
      QString::fromStdString(*pack::IdentityShortCode(fingerprint))));

  // A second presentation shows its own links, not the first one's as well.
  f.window.Present(4322, "", fingerprint);
  // The number of links must be the same as before: with two addresses it stays 2 and does not
  // grow to 4.
  EXPECT_EQ(f.window.link_count(), static_cast<int>(addresses.size()));
  EXPECT_TRUE(f.window.link_edit(0)->text().contains(":4322/#k="));
}

TEST(PresenterWindow, AnUnreadableKeyFileStopsTheSessionWithAnErrorAndIsLeftAlone) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("konvero-identity-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path missing = dir / "new_key", corrupt = dir / "corrupt_key";
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the file is loaded.
  std::ofstream(corrupt) << "not a key";
  QString box_text;
  // The error box blocks its caller, so its closing has to be arranged beforehand. The timer fires
  // inside the box's own event loop, waits until a modal window is up, keeps its text and accepts
  // it. The lambdas hold references to the test's locals and must therefore run before it ends.
  auto close_box = [&] {
    QTimer::singleShot(0, [&] {
      ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 10000));
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      box_text = box->text() + "\n" + box->informativeText();
      box->accept();
    });
  };

  const auto made = LoadPresenterIdentity(missing, nullptr, nullptr);
  ASSERT_NE(made, nullptr) << "made on first use";
  // Loading the file again and comparing shows that the new key was saved; a key kept only in
  // memory would give the presenter another identity at the next start.
  EXPECT_EQ(pack::IdentityKey::Load(missing).Fingerprint(), made->Fingerprint());

  close_box();
  EXPECT_EQ(LoadPresenterIdentity(corrupt, nullptr, nullptr), nullptr);
  EXPECT_TRUE(box_text.contains(QString::fromStdString(corrupt.string()))) << box_text.toStdString();
  // The file must still hold its old text. Overwriting it would give the presenter a new identity,
  // which participants who remember the old one would be warned about.
  std::string content;
  std::getline(std::ifstream(corrupt), content);
  EXPECT_EQ(content, "not a key") << "never replaced by a new identity";
  std::filesystem::remove_all(dir);
}

TEST(PresenterWindow, BusyPortIsToldInTheWindow) {
  PresenterFixture f;
  // The second argument is the problem to tell; an empty one, as in the test above, means that the
  // port could be used.
  f.window.Present(60443, "Port 60443 is busy, so participants cannot join.");
  EXPECT_TRUE(f.window.problem_label()->isVisibleTo(&f.window));
  EXPECT_TRUE(f.window.problem_label()->text().contains("busy"));
  // Nothing that says the session runs: no start time, no link to share, no short code.
  EXPECT_FALSE(f.window.started_label()->isVisibleTo(&f.window));
  EXPECT_FALSE(f.window.duration_label()->isVisibleTo(&f.window));
  EXPECT_FALSE(f.window.short_code_label()->isVisibleTo(&f.window));
  EXPECT_EQ(f.window.link_count(), 0);
}

// ---------------------------------------------------------------- confirmation

TEST(Confirmation, AcceptAndRefuseAnswerTheHostsQuestion) {
  QtMainThreadDispatcher dispatcher;
  WindowHostNotifications notifications(dispatcher, nullptr);
  for (bool accept : {true, false}) {
    std::optional<bool> answer;
    // Confirm holds its caller until the question is answered, and the window can be shown and
    // clicked only on the main thread. Asked from the main thread, it would wait for itself, so a
    // second thread plays the host.
    std::thread host(
        [&] { answer = notifications.Confirm("Confirm Desktop Access", "ann wants to access"); });
    // Waiting runs the event loop, which carries the host's request over to this thread. The
    // window may not exist before the first question, and in the second round it exists but is
    // hidden, so both conditions are needed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return notifications.window() && notifications.window()->isVisible(); },
                                10000));
    EXPECT_TRUE(notifications.window()->text_label()->text().contains("ann"));
    (accept ? notifications.window()->accept_button() : notifications.window()->refuse_button())->click();
    // The host thread writes the answer, so it is joined before the answer is read; without that
    // the read would race with the write.
    host.join();
    EXPECT_EQ(answer, accept);
    EXPECT_FALSE(notifications.window()->isVisible());
  }
}

TEST(Confirmation, ClosingTheWindowRefuses) {
  NotificationWindow window;
  // An empty optional does not equal false, so the check tells a refusal from a window that closed
  // without answering at all.
  std::optional<bool> answer;
  window.Ask("t", "question", [&](bool a) { answer = a; });
  window.close();
  EXPECT_EQ(answer, false);
}

// ---------------------------------------------------------------- image button

TEST(ImageButton, ChoosesThePictureOfItsStateOrFallsBack) {
  using D = ImageButton::Drawn;
  const ImageButton::Pictures all = ToolPictures(ToolGlyph::kJoinSession);
  ImageButton::Pictures none;
  ImageButton::Pictures normal_only;
  // Slot 0 is the normal picture, so this set has that one and lacks the hot, pressed and disabled
  // ones.
  normal_only.by_look[0] = all.by_look[0];
  struct Case {
    bool pressed, hot, disabled;
    const ImageButton::Pictures& pictures;
    D expected;
  };
  // Pressed wins over hot when both hold. Where a picture is missing, hot and disabled fall back
  // to the normal one, but pressed gets a frame, so a press still shows. With no pictures at all
  // only the plain frame is drawn.
  const Case cases[] = {
      {false, false, false, all, D::kNormalPicture},
      {false, true, false, all, D::kHotPicture},
      {true, true, false, all, D::kPressedPicture},
      {false, false, true, all, D::kDisabledPicture},
      {false, false, true, normal_only, D::kNormalPicture},
      {true, false, false, normal_only, D::kPressedFrame},
      {false, true, false, normal_only, D::kNormalPicture},
      {false, false, false, none, D::kFrame},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ImageButton::Choose(c.pressed, c.hot, c.disabled, c.pictures), c.expected)
        << c.pressed << c.hot << c.disabled;

  ImageButton stay;
  stay.SetPictures(all);
  stay.SetStayDown(true);
  stay.SetDown(true);
  EXPECT_EQ(stay.CurrentDrawing(), D::kPressedPicture) << "stays pressed with the mouse elsewhere";
  // The button was set down without the mouse, so the click brings it up: in stay-down mode a
  // click toggles the state instead of ending with it released.
  stay.click();
  EXPECT_FALSE(stay.down()) << "each click flips Down";
}

// ---------------------------------------------------------------- viewer redraw

QImage Pattern(QSize size, int seed) {
  QImage image(size, QImage::Format_RGB32);
  for (int y = 0; y < size.height(); ++y)
    for (int x = 0; x < size.width(); ++x)
      image.setPixel(x, y, qRgb((x * 7 + seed) & 0xFF, (y * 5 + seed * 3) & 0xFF, ((x ^ y) + seed) & 0xFF));
  return image;
}

// This gives the largest difference in any one colour channel, 0 for equal pictures. The loops
// follow the size of the first picture, so the second must be at least as large.
int MaxDifference(const QImage& a, const QImage& b) {
  int worst = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                        std::abs(qBlue(p) - qBlue(q))});
    }
  return worst;
}

TEST(ViewerRedraw, AnUpdateRedrawsOnlyWhatChangedAndMatchesAWholeRedraw) {
  // The two sizes take the two drawing paths: 300x200 equals the source and is copied, 200x133 is
  // stretched.
  for (QSize target : {QSize(300, 200), QSize(200, 133)}) {  // 1:1 and scaled down
    QImage source = Pattern(QSize(300, 200), 1);
    desktop::viewer::ScreenChanges changes;
    changes.Add(source.rect());
    QImage picture(target, QImage::Format_RGB32);
    ShownPicture shown;
    QRegion overlay;
    // Each call makes a new canvas, as each paint would. What carries over is the picture, the
    // record of what it shows and the overlay region, so they live outside the lambda. The result
    // is the part of the target that was written.
    auto draw = [&](const QImage& image) {
      ChangedAreaCanvas canvas(picture, shown, overlay);
      canvas.SetScreenChanges(changes);
      if (target == image.size())
        canvas.CopyRect(image, image.rect());
      else
        canvas.StretchImage(image, QRect(QPoint(0, 0), target), true);
      return canvas.Touched();
    };
    EXPECT_EQ(draw(source).boundingRect(), QRect(QPoint(0, 0), target)) << "the first picture is drawn whole";
    const QRect block(120, 80, 20, 16);
    {
      // The painter gets a scope of its own because it must have finished with the image before
      // the image is read.
      QPainter p(&source);
      p.fillRect(block, Qt::magenta);
    }
    changes.Add(block);
    const QRect bounds = draw(source).boundingRect();
    // The limit is a tenth of the target: 6000 pixels at full size, where the block has 320, and
    // 2660 when scaled. That leaves room for the border that smooth scaling has to redraw around
    // the block.
    EXPECT_LT(bounds.width() * bounds.height(), target.width() * target.height() / 10);
    EXPECT_TRUE(draw(source).isEmpty()) << "nothing changed since";

    QImage whole(target, QImage::Format_RGB32);
    // The reference picture has a fresh record and is given no list of changes, so nothing can be
    // skipped and it is drawn whole.
    ShownPicture whole_shown;
    QRegion whole_overlay;
    {
      ChangedAreaCanvas canvas(whole, whole_shown, whole_overlay);
      if (target == source.size())
        canvas.CopyRect(source, source.rect());
      else
        canvas.StretchImage(source, QRect(QPoint(0, 0), target), true);
    }
    // Scaling a part can round differently from scaling the whole, so a difference of 2 per
    // channel is allowed.
    EXPECT_LE(MaxDifference(picture, whole), 2) << target.width();
  }
}

TEST(ViewerRedraw, ChangesNotDrawnYetOrTooOldAreDrawnLater) {
  QImage source = Pattern(QSize(64, 64), 3);
  desktop::viewer::ScreenChanges changes;
  changes.Add(source.rect());
  QImage picture(64, 64, QImage::Format_RGB32);
  ShownPicture shown;
  QRegion overlay;
  auto copy = [&](const QRect& area) {
    ChangedAreaCanvas canvas(picture, shown, overlay);
    canvas.SetScreenChanges(changes);
    canvas.CopyRect(source, area);
  };
  // Painting and reporting go together: the canvas learns of a change from the reported rectangle.
  // The temporary painter ends with its statement, before the source is read again.
  auto change = [&](const QRect& r, QRgb colour) {
    QPainter(&source).fillRect(r, QColor::fromRgb(colour));
    changes.Add(r);
  };
  copy(source.rect());
  ASSERT_EQ(picture, source);

  // A pass that copies only a corner leaves a change elsewhere to the next one.
  change(QRect(40, 40, 8, 8), qRgb(1, 2, 3));
  copy(QRect(0, 0, 8, 8));
  // The corner ends at 7 and the change starts at 40, so the picture must still differ. Had this
  // pass marked the whole update as drawn, the next copy would skip the block.
  EXPECT_NE(picture, source);
  copy(source.rect());
  EXPECT_EQ(picture, source);

  // More updates than the history keeps: everything is drawn again.
  for (std::size_t i = 0; i <= desktop::viewer::ScreenChanges::kKept; ++i) changes.Add(QRect(0, 0, 1, 1));
  change(QRect(2, 50, 4, 4), qRgb(9, 9, 9));
  // This spot is painted straight into the picture and lies outside every rectangle reported since
  // the last copy, so only a whole redraw can repair it.
  QPainter(&picture).fillRect(QRect(30, 2, 4, 4), Qt::green);  // stands for a stale picture
  copy(source.rect());
  EXPECT_EQ(picture, source);
}

TEST(ViewerRedraw, WhatThePointerCoveredIsRestoredOnTheNextCopy) {
  const QImage source = Pattern(QSize(64, 64), 2);
  desktop::viewer::ScreenChanges changes;
  changes.Add(source.rect());
  QImage picture(64, 64, QImage::Format_RGB32);
  ShownPicture shown;
  QRegion overlay;
  {
    ChangedAreaCanvas canvas(picture, shown, overlay);
    canvas.SetScreenChanges(changes);
    canvas.CopyRect(source, source.rect());
    // The pointer is drawn over the picture and is no part of the source, so no reported change
    // covers it. The overlay region remembers columns and rows 10 to 14 for the next canvas, whose
    // copy of 8 to 17 takes them in.
    canvas.FillRect(QRect(10, 10, 5, 5), qRgb(255, 0, 0));  // a pointer
  }
  {
    ChangedAreaCanvas canvas(picture, shown, overlay);
    canvas.SetScreenChanges(changes);
    canvas.CopyRect(source, QRect(8, 8, 10, 10));  // the source did not change here
  }
  EXPECT_EQ(picture, source);
}

}  // namespace
}  // namespace konvero::app

// The tests need a main of their own because widgets can exist only while a QApplication does. The
// platform is set before it is built, since Qt picks the platform plugin at that point; offscreen
// lets the tests run without a display.
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
