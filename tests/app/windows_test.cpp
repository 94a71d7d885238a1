// The windows' logic, on Qt's offscreen platform: tab strip close boxes, the main window's
// states, the fit rule, the join dialog's address check, the presenter's participant rows, the
// confirmation window, the image button's drawing states and the viewer's partial redraw.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <thread>

#include "app/desktop_viewer_widget.h"
#include "app/image_button.h"
#include "app/join_dialog.h"
#include "app/main_window.h"
#include "app/notification_window.h"
#include "app/picture_layout.h"
#include "app/presenter_window.h"
#include "app/qt_main_thread_dispatcher.h"
#include "app/session_tab.h"
#include "app/session_tab_strip.h"
#include "desktop/viewer/keyboard_map.h"
#include "pack/log_writer.h"
#include "platform/clipboard.h"

namespace konvero::app {
namespace {

// ---------------------------------------------------------------- tab strip

struct StripFixture {
  SessionTabStrip strip;
  std::vector<int> closed;
  StripFixture() {
    strip.on_close_box_clicked = [this](int i) { closed.push_back(i); };
    strip.addTab(SessionTabStrip::kTabCaption);
    strip.resize(400, 28);
    strip.show();
  }
};

TEST(TabStrip, CloseBoxClosesOnlyOnALeftReleaseInsideTheBoxItWasPressedIn) {
  StripFixture f;
  const QPoint box = f.strip.CloseBoxRect(0).center();
  const QPoint outside = f.strip.tabRect(0).topLeft() + QPoint(12, 10);

  QTest::mousePress(&f.strip, Qt::LeftButton, {}, box);
  EXPECT_EQ(f.strip.close_button_mouse_down_index(), 0);
  EXPECT_TRUE(f.strip.close_button_show_pushed());
  QTest::mouseRelease(&f.strip, Qt::LeftButton, {}, outside);
  EXPECT_TRUE(f.closed.empty()) << "released outside the box";

  // A later press elsewhere dragged into the box closes nothing either.
  QTest::mousePress(&f.strip, Qt::LeftButton, {}, outside);
  QTest::mouseRelease(&f.strip, Qt::LeftButton, {}, box);
  EXPECT_TRUE(f.closed.empty());

  QTest::mousePress(&f.strip, Qt::RightButton, {}, box);
  QTest::mouseRelease(&f.strip, Qt::RightButton, {}, box);
  EXPECT_TRUE(f.closed.empty()) << "right button";

  QTest::mousePress(&f.strip, Qt::LeftButton, {}, box);
  QTest::mouseRelease(&f.strip, Qt::LeftButton, {}, box);
  EXPECT_EQ(f.closed, std::vector<int>{0});
}

TEST(TabStrip, FirstTabStartsFivePixelsInAndItsCloseBoxIsTwelvePixelsSquare) {
  StripFixture f;
  f.strip.repaint();
  ASSERT_EQ(f.strip.tab_rects().size(), 1u);
  EXPECT_EQ(f.strip.tab_rects()[0].left(), f.strip.tabRect(0).left() + 5);
  const QRect box = f.strip.close_button_rects()[0];
  EXPECT_EQ(box.size(), QSize(12, 12));
  EXPECT_EQ(box.right(), f.strip.tabRect(0).right() - 5);
  const QImage shot = f.strip.grab().toImage();
  EXPECT_EQ(QColor(shot.pixel(2, 10)), QColor(0x6B, 0x6B, 0x6B)) << "the gap has the strip's colour";
}

// ---------------------------------------------------------------- main window states

struct WindowFixture {
  QtMainThreadDispatcher dispatcher;
  std::filesystem::path logs = std::filesystem::temp_directory_path() / "konvero-windows-test";
  pack::LogWriter log{logs};
  desktop::viewer::TableKeyboardMap keyboard;
  std::unique_ptr<MainWindow> window;
  WindowFixture() {
    MainWindow::Services s;
    s.dispatcher = &dispatcher;
    s.log = &log;
    s.clipboard = std::make_shared<platform::NullClipboard>();
    s.keyboard = &keyboard;
    s.info_file_key = "0123456789abcde";
    s.gateway_port = 0;
    s.remember_geometry = false;
    window = std::make_unique<MainWindow>(s);
    window->show();
  }
};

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
  WindowFixture f;
  QTimer::singleShot(0, f.window->join_dialog(), &QDialog::reject);
  f.window->JoinSession();
  ExpectIdle(*f.window);
}

TEST(MainWindowStates, JoinOpensOneConnectingTabAndLeavingReturnsToIdle) {
  WindowFixture f;
  f.window->Join("ann", "127.0.0.1", 9);  // nothing listens there
  EXPECT_EQ(f.window->state(), MainWindow::State::kViewing);
  EXPECT_EQ(f.window->TabCount(), 1);
  EXPECT_FALSE(f.window->start_button()->isEnabled());
  EXPECT_FALSE(f.window->join_button()->isEnabled());
  EXPECT_TRUE(f.window->leave_button()->isEnabled());
  EXPECT_TRUE(f.window->full_screen_button()->isEnabled());
  EXPECT_EQ(f.window->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
  EXPECT_EQ(f.window->status_label()->text().toStdString(), session_status::kConnecting);
  EXPECT_TRUE(f.window->status_label()->isVisibleTo(f.window.get()));

  f.window->LeaveSession();
  ExpectIdle(*f.window);
  EXPECT_EQ(f.window->size(), QSize(kIdleWidth, kIdleHeight));
  EXPECT_FALSE(f.window->status_label()->isVisibleTo(f.window.get()));
}

TEST(MainWindowStates, ReleaseOnTheTabsCloseBoxEndsTheSession) {
  WindowFixture f;
  f.window->Join("ann", "127.0.0.1", 9);
  SessionTabStrip* strip = f.window->tab_strip();
  const QPoint box = strip->CloseBoxRect(0).center();
  QTest::mousePress(strip, Qt::LeftButton, {}, box);
  QTest::mouseRelease(strip, Qt::LeftButton, {}, box);
  ExpectIdle(*f.window);
}

TEST(SessionStatus, EachEndOfASessionShowsItsTextInItsColour) {
  WindowFixture f;
  f.window->Join("ann", "127.0.0.1", 9);
  SessionTab* tab = f.window->SelectedTab();
  ASSERT_NE(tab, nullptr);
  struct Case {
    std::function<void()> event;
    const char* text;
    QColor color;
    bool shown;
  };
  const Case cases[] = {
      {[&] { tab->ClientLoggedIn(); }, session_status::kWaitingForHost, kStatusLime, true},
      {[&] { tab->DesktopOpened(); }, session_status::kLoading, kStatusLime, true},
      {[&] { tab->DesktopClosed(); }, session_status::kClosedByHost, kStatusRed, true},
      {[&] { tab->DesktopFailed(); }, session_status::kTerminated, kStatusRed, true},
      {[&] { tab->ClientFailed("Connection refused"); }, "Connection refused", kStatusRed, true},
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

// ---------------------------------------------------------------- fit rule

TEST(FitRule, ScalesDownKeepingTheAspectAndCentresOtherwise) {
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

// ---------------------------------------------------------------- presenter

struct PresenterFixture {
  QtMainThreadDispatcher dispatcher;
  PresenterWindow window{{&dispatcher, nullptr, nullptr, {}}};
  std::vector<std::string> closed;
  PresenterFixture() {
    window.close_user = [this](const std::string& user) { closed.push_back(user); };
  }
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
  for (const char* name : {"ann", "bob", "cy"}) f.window.ParticipantJoined(name, "");
  auto* button = qobject_cast<QPushButton*>(f.window.table()->cellWidget(1, 2));
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "Disconnect");
  button->click();
  EXPECT_EQ(f.closed, std::vector<std::string>{"bob"});

  // Departures arriving while it works do not stop the others.
  f.closed.clear();
  f.window.close_user = [&](const std::string& user) {
    f.closed.push_back(user);
    f.window.ParticipantLeft(user);
  };
  f.window.disconnect_all_button()->click();
  EXPECT_EQ(f.closed, (std::vector<std::string>{"ann", "bob", "cy"}));
  EXPECT_EQ(f.window.table()->rowCount(), 0);
}

TEST(PresenterTexts, DurationAndStartTimeFormats) {
  EXPECT_EQ(DurationText(0).toStdString(), "0 hours 0 min 0 sec");
  EXPECT_EQ(DurationText(3 * 3600 + 7 * 60 + 5).toStdString(), "3 hours 7 min 5 sec");
  const QDateTime t(QDate(2026, 12, 5), QTime(15, 4));
  EXPECT_EQ(StartTimeText(t).toStdString(), "03:04 PM, 05-December-2026");
}

TEST(PresenterWindow, BusyPortIsToldInTheWindow) {
  PresenterFixture f;
  f.window.Present(60443, "Port 60443 is busy, so participants cannot join.");
  EXPECT_TRUE(f.window.problem_label()->isVisibleTo(&f.window));
  EXPECT_TRUE(f.window.problem_label()->text().contains("busy"));
}

// ---------------------------------------------------------------- confirmation

TEST(Confirmation, AcceptAndRefuseAnswerTheHostsQuestion) {
  QtMainThreadDispatcher dispatcher;
  WindowHostNotifications notifications(dispatcher, nullptr);
  for (bool accept : {true, false}) {
    std::optional<bool> answer;
    std::thread host(
        [&] { answer = notifications.Confirm("Confirm Desktop Access", "ann wants to access"); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return notifications.window() && notifications.window()->isVisible(); },
                                10000));
    EXPECT_TRUE(notifications.window()->text_label()->text().contains("ann"));
    (accept ? notifications.window()->accept_button() : notifications.window()->refuse_button())->click();
    host.join();
    EXPECT_EQ(answer, accept);
    EXPECT_FALSE(notifications.window()->isVisible());
  }
}

TEST(Confirmation, ClosingTheWindowRefuses) {
  NotificationWindow window;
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
  normal_only.by_look[0] = all.by_look[0];
  struct Case {
    bool pressed, hot, disabled;
    const ImageButton::Pictures& pictures;
    D expected;
  };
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
  for (QSize target : {QSize(300, 200), QSize(200, 133)}) {  // 1:1 and scaled down
    QImage source = Pattern(QSize(300, 200), 1);
    desktop::viewer::ScreenChanges changes;
    changes.Add(source.rect());
    QImage picture(target, QImage::Format_RGB32);
    ShownPicture shown;
    QRegion overlay;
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
      QPainter p(&source);
      p.fillRect(block, Qt::magenta);
    }
    changes.Add(block);
    const QRect bounds = draw(source).boundingRect();
    EXPECT_LT(bounds.width() * bounds.height(), target.width() * target.height() / 10);
    EXPECT_TRUE(draw(source).isEmpty()) << "nothing changed since";

    QImage whole(target, QImage::Format_RGB32);
    ShownPicture whole_shown;
    QRegion whole_overlay;
    {
      ChangedAreaCanvas canvas(whole, whole_shown, whole_overlay);
      if (target == source.size())
        canvas.CopyRect(source, source.rect());
      else
        canvas.StretchImage(source, QRect(QPoint(0, 0), target), true);
    }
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
  auto change = [&](const QRect& r, QRgb colour) {
    QPainter(&source).fillRect(r, QColor::fromRgb(colour));
    changes.Add(r);
  };
  copy(source.rect());
  ASSERT_EQ(picture, source);

  // A pass that copies only a corner leaves a change elsewhere to the next one.
  change(QRect(40, 40, 8, 8), qRgb(1, 2, 3));
  copy(QRect(0, 0, 8, 8));
  EXPECT_NE(picture, source);
  copy(source.rect());
  EXPECT_EQ(picture, source);

  // More updates than the history keeps: everything is drawn again.
  for (std::size_t i = 0; i <= desktop::viewer::ScreenChanges::kKept; ++i) changes.Add(QRect(0, 0, 1, 1));
  change(QRect(2, 50, 4, 4), qRgb(9, 9, 9));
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

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
