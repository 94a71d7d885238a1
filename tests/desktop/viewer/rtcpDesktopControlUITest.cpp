// The desktop UI with a module on a recording client and a viewer that paints
// into an image: scale and input mapping, background, pointer repaints at
// 1:1, the remote pointer's mark, control modes and commands.
#include "desktop/viewer/rtcpDesktopControlUI.h"

#include <gtest/gtest.h>

#include "tests/desktop/viewer/ScreenPayloadSupport.h"

#include "desktop/viewer/StandardCursors.h"
#include "desktop/viewer/rtcCompress.h"
#include "pack/packed_form.h"
#include "tests/desktop/viewer/ControlTestSupport.h"

namespace konvero::testing {
namespace {

using namespace desktop;

// A viewer widget stand-in: paints into an image and answers window questions from fields.
class ImageViewer final : public TRtcDesktopViewerPort {
 public:
  // A new QImage holds uninitialised memory, so the white fill gives pixels that nobody paints a
  // known value.
  ImageViewer(int w, int h) : picture(w, h, QImage::Format_RGB32) { picture.fill(Qt::white); }
  QImage picture;
  // Holds the region of the latest Repaint alone, since each call overwrites it; a test must read
  // it before the next event that paints.
  QRegion lastTouched;
  int cursor = 0;
  bool foreground = true, over = true;

  int Width() const override { return picture.width(); }
  int Height() const override { return picture.height(); }
  // Runs the draw callback at once rather than queuing it, so a test can look at the picture as
  // soon as the UI call returns. The touched region is read after the callback because the canvas
  // gathers it while drawing.
  void Repaint(const std::function<void(TRtcDesktopCanvas&)>& draw) override {
    QPainter painter(&picture);
    TRtcPainterCanvas canvas(painter);
    draw(canvas);
    lastTouched = canvas.Touched();
  }
  int CursorShape() const override { return cursor; }
  void SetCursorShape(int shape) override { cursor = shape; }
  bool WindowIsForeground() const override { return foreground; }
  bool PointerOverViewer() const override { return over; }
};

// Builds a screen of one colour. Bytes go in as blue, green, red, and the fourth stays 0 from the
// vector's initialisation, which is the B, G, R, X order the payload helper expects.
std::string ScreenPayload(int w, int h, QRgb colour) {
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = static_cast<uint8_t>(qBlue(colour));
    pixels[i + 1] = static_cast<uint8_t>(qGreen(colour));
    pixels[i + 2] = static_cast<uint8_t>(qRed(colour));
  }
  return testing::ScreenPayload(w, h, pixels);
}

// A visible arrow at (x, y), last moved by `user`.
std::string CursorPayload(int x, int y, const std::string& user) {
  TRtcRecord r;
  r.setBoolean("V", true);
  r.setInteger("X", x);
  r.setInteger("Y", y);
  r.setText("U", user);
  // Picks a standard shape by number, so no pointer bitmaps have to be in the payload.
  r.setInteger("C", 2);
  return Pack(TRtcValue::FromRecord(std::move(r)));
}

// Wires a real control module to a recording client and puts the UI on top. The control is
// constructed from the clipboard and the keyboard map, so both must stay declared before it:
// members are built in declaration order and destroyed in reverse.
class DesktopControlUITest : public ::testing::Test {
 protected:
  platform::MemoryClipboard clipboard;
  TableKeyboardMap keyboard;
  RecordingClient client;
  TRtcPDesktopControl control{clipboard, keyboard};
  TRtcPDesktopControlUI ui;

  // The two names matter later: "me" is the local user that pointer payloads are compared with,
  // and "host" is the user whose parameters the module is given in the colour test. The single
  // DoOpen here leaves an open count of 1, which the open and close test starts from.
  void SetUp() override {
    client.setLoginUserName("me");
    control.setClient(&client);
    ui.setUserName("host");
    ui.setModule(&control);
    ui.DoOpen(nullptr);
  }
  // Unhooks from the outside in: viewer, then module, then client. Viewers are locals of the test
  // bodies and are already destroyed when this runs.
  void TearDown() override {
    ui.setViewer(nullptr);
    ui.setModule(nullptr);
    control.setClient(nullptr);
  }
  // Attaches the viewer before the data arrives, so the payload is painted into it straight away.
  // An empty cursor string means that no pointer data comes with the screen.
  void Show(ImageViewer& viewer, int w, int h, const std::string& cursor = "") {
    ui.setViewer(&viewer);
    ui.DoData(nullptr, ScreenPayload(w, h, qRgb(200, 0, 0)), cursor);
  }
  // Turns the recorded calls into short text with hexadecimal numbers, so x=C8 is 200. It doesn't
  // empty the record; a test calls client.Clear() first when earlier messages should not count.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (auto& m : client.Sent()) out.push_back(Describe(m.call));
    return out;
  }
};

TEST_F(DesktopControlUITest, ScaledPictureMapsClicksBackToRemotePixels) {
  ImageViewer viewer(800, 600);
  Show(viewer, 1600, 1200);
  // 800/1600 and 600/1200 are both 0.5, so the picture fills the viewer with no background left
  // over.
  EXPECT_DOUBLE_EQ(ui.Scale(), 0.5);
  EXPECT_EQ(viewer.picture.pixel(399, 299), qRgb(200, 0, 0));
  ui.setControlMode(rtcpManualControl);
  client.Clear();
  // Viewer positions are divided by the scale: 100/0.5 = 200 = C8 and 50/0.5 = 100 = 64 hex. The
  // release at (101, 51) becomes (202, 102), or CA and 66.
  ui.SendMouseDown(100, 50, 0, mbLeft);
  ui.SendMouseUp(101, 51, 0, mbLeft);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"mouse d=1 x=C8 y=64", "mouse u=1 x=CA y=66"}));
}

TEST_F(DesktopControlUITest, SmoothAndPlainDownScalingFillTheRestWithBackground) {
  for (bool smooth : {false, true}) {
    SCOPED_TRACE(smooth);
    ImageViewer viewer(1000, 500);
    ui.setBackgroundColor(0x00FF00);  // 0x00BBGGRR: green
    ui.setSmoothScale(smooth);
    // The smaller ratio wins: 1000/1000 = 1 and 500/1000 = 0.5 give 0.5, so the picture takes
    // columns 0 to 499 and the background the rest. Both scaling settings must pass the same
    // checks.
    Show(viewer, 1000, 1000);
    EXPECT_DOUBLE_EQ(ui.Scale(), 0.5);
    EXPECT_EQ(viewer.picture.pixel(250, 250), qRgb(200, 0, 0));
    // The last picture pixel and, at column 500, the first background pixel: a size rounded
    // wrongly or smoothing that blends across the edge would show here.
    EXPECT_EQ(viewer.picture.pixel(499, 499), qRgb(200, 0, 0));
    EXPECT_EQ(viewer.picture.pixel(500, 0), qRgb(0, 255, 0));
    EXPECT_EQ(viewer.picture.pixel(999, 499), qRgb(0, 255, 0));
  }
}

TEST_F(DesktopControlUITest, AtFullSizeAPointerMoveRepaintsOnlyTheOldAndNewPointer) {
  ImageViewer viewer(200, 100);
  Show(viewer, 200, 100, CursorPayload(50, 50, "me"));
  EXPECT_DOUBLE_EQ(ui.Scale(), 1.0);
  EXPECT_EQ(viewer.lastTouched.boundingRect(), QRect(0, 0, 200, 100));

  // An empty screen string leaves the picture as it is, so the pointer is the one thing to redraw.
  ui.DoData(nullptr, "", CursorPayload(120, 60, "me"));
  QRect touched = viewer.lastTouched.boundingRect();
  // The bounding rectangle spans both pointers and the gap between them, and still has to stay
  // below 5000 of the 20000 pixels.
  EXPECT_LT(touched.width() * touched.height(), 200 * 100 / 4);
  EXPECT_TRUE(viewer.lastTouched.contains(QPoint(50, 50)));    // the old pointer erased
  EXPECT_TRUE(viewer.lastTouched.contains(QPoint(120, 60)));   // the new one painted
  EXPECT_FALSE(viewer.lastTouched.contains(QPoint(5, 95)));
  EXPECT_EQ(viewer.picture.pixel(52, 55), qRgb(200, 0, 0));    // nothing left of the old pointer
}

TEST_F(DesktopControlUITest, CrossMarksThePointerOfAnotherUser) {
  TRtcRemoteCursorMark mark;
  mark.Style = rcm_Cross;
  mark.Size = 3;
  ui.setMarkRemoteCursor(mark);
  // No viewer is attached, so this just stores the state that DrawScreen paints below. The user
  // differs from "me", which makes the pointer a remote one, and the black screen leaves the mark
  // as the source of red.
  ui.DoData(nullptr, ScreenPayload(40, 40, qRgb(0, 0, 0)), CursorPayload(10, 20, "someone"));
  QImage picture(40, 40, QImage::Format_RGB32);
  picture.fill(Qt::white);
  {
    // The inner block ends the painter before the pixels are read.
    QPainter painter(&picture);
    TRtcPainterCanvas canvas(painter);
    ui.DrawScreen(canvas, 40, 40, nullptr, true);
  }
  const QRgb red = qRgb(255, 0, 0);
  // A size of 3 reaches three pixels each way from (10, 20): columns 7 to 13 and rows 17 to 23.
  // The checks after this one look one pixel further, at 14 and 24, where the mark must have
  // stopped.
  for (QPoint p : {QPoint(7, 20), QPoint(13, 20), QPoint(10, 17), QPoint(10, 23)}) EXPECT_EQ(picture.pixel(p), red) << p.x() << "," << p.y();
  EXPECT_NE(picture.pixel(14, 20), red);
  EXPECT_NE(picture.pixel(10, 24), red);
}

// The cases share one UI, so each sets what it needs and detaches its viewer before that viewer is
// destroyed. The text put on the clipboard is there so that taking control has something to send.
TEST_F(DesktopControlUITest, ControlModes) {
  clipboard.Write({{"text/plain", "local"}});
  {
    SCOPED_TRACE("view only");
    ImageViewer viewer(100, 100);
    Show(viewer, 100, 100);
    client.Clear();
    ui.SendMouseDown(1, 1, 0, mbLeft);
    ui.SendKeyDown(0x41, 0, 30);
    ui.SendMouseWheel(120, 0);
    EXPECT_TRUE(Sent().empty());
    ui.setViewer(nullptr);
  }
  {
    SCOPED_TRACE("full control starts on movement and survives the pointer leaving");
    ImageViewer viewer(100, 100);
    ui.setControlMode(rtcpFullControl);
    Show(viewer, 100, 100);
    client.Clear();
    ui.SendMouseMove(10, 10, 0);
    // Repeating a position sends nothing. Three moves therefore give two mouse messages, after the
    // clipboard message that goes out when control starts.
    ui.SendMouseMove(10, 10, 0);
    ui.SendMouseMove(11, 10, 0);
    viewer.over = false;
    // New screen data, with the pointer now outside the viewer, gives the UI an occasion to drop
    // control; under full control it must not.
    ui.DoData(nullptr, ScreenPayload(100, 100, qRgb(1, 2, 3)), "");
    EXPECT_TRUE(ui.ControllingMouse());
    std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].substr(0, 6), "cbrd s");
    EXPECT_EQ(sent[1], "mouse x=A y=A");
    EXPECT_EQ(sent[2], "mouse x=B y=A");
    ui.Deactivated();
    ui.setViewer(nullptr);
  }
  {
    SCOPED_TRACE("manual control ends when the pointer leaves, but not while a button is held");
    ImageViewer viewer(100, 100);
    ui.setControlMode(rtcpManualControl);
    Show(viewer, 100, 100);
    ui.SendMouseDown(5, 5, 0, mbLeft);
    viewer.over = false;
    // Drops what the press sent, so the emptiness check covers the data that arrives while the
    // button is down.
    client.Clear();
    ui.DoData(nullptr, ScreenPayload(100, 100, qRgb(4, 5, 6)), "");
    EXPECT_TRUE(Sent().empty());
    ui.SendMouseUp(5, 5, 0, mbLeft);
    client.Clear();
    // The same situation as before except that the button is now up, so this data ends control and
    // "gcbrd" is the one message sent.
    ui.DoData(nullptr, ScreenPayload(100, 100, qRgb(7, 8, 9)), "");
    EXPECT_EQ(Sent(), std::vector<std::string>{"gcbrd"});
    EXPECT_FALSE(ui.ControllingMouse());
    ui.setViewer(nullptr);
  }
  {
    SCOPED_TRACE("auto control ends when another user moves the pointer");
    ImageViewer viewer(100, 100);
    ui.setControlMode(rtcpAutoControl);
    Show(viewer, 100, 100, CursorPayload(20, 20, "me"));
    // Shift (0x10) and Alt (0x12) go down and are not released by the test, so they are still held
    // when control is lost. The mouse button is let go again, so no button release is expected in
    // the list below.
    ui.SendKeyDown(0x10, ssShift, 42);
    ui.SendKeyDown(0x12, ssShift | ssAlt, 56);
    ui.SendMouseDown(5, 5, 0, mbLeft);
    ui.SendMouseUp(5, 5, 0, mbLeft);
    ui.DoData(nullptr, "", CursorPayload(25, 25, "me"));  // the local pointer stands in for it
    EXPECT_EQ(viewer.cursor, kCursorArrow);
    client.Clear();
    ui.DoData(nullptr, "", CursorPayload(30, 30, "other"));
    // Held modifiers are released in the order they were pressed, then Alt is pressed and released
    // once more, and "gcbrd" comes last. Without the releases the remote side would be left with
    // the keys down.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"key u=10 scan=0", "key u=12 scan=0", "key d=12 scan=0",
                                                "key u=12 scan=0", "gcbrd"}));
    EXPECT_EQ(viewer.cursor, kPointCursor);
    EXPECT_FALSE(ui.ControllingKeyboard());
    ui.setViewer(nullptr);
  }
}

TEST_F(DesktopControlUITest, ReleasingTabWithoutControlPressesItFirst) {
  ImageViewer viewer(10, 10);
  ui.setControlMode(rtcpManualControl);
  Show(viewer, 10, 10);
  ui.SendKeyDown(0x41, 0, 30);  // starts keyboard control
  client.Clear();
  // No press of Tab (0x09) came before this, so without Ctrl the UI sends a press ahead of the
  // release. With ssCtrl the release goes out alone, which makes three messages from two calls.
  ui.SendKeyUp(0x09, 0, 15);
  ui.SendKeyUp(0x09, ssCtrl, 15);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"key d=9 scan=F", "key u=9 scan=F", "key u=9 scan=F"}));
}

TEST_F(DesktopControlUITest, AViewerShowsOneUIAndDetachesWhenItGoesAway) {
  {
    // The viewer lives in an inner block so that its destruction, with no setViewer(nullptr), is
    // what has to clear the UI's pointer.
    ImageViewer viewer(64, 48);
    Show(viewer, 64, 48);
    EXPECT_EQ(ui.Viewer(), &viewer);
  }
  EXPECT_EQ(ui.Viewer(), nullptr);  // no dangling viewer left behind

  ImageViewer viewer(64, 48);
  TRtcPDesktopControlUI other;
  ui.setViewer(&viewer);
  // Attaching a second UI takes the viewer away from the first, so two UIs don't paint into the
  // same widget.
  other.setViewer(&viewer);
  EXPECT_EQ(ui.Viewer(), nullptr);
  EXPECT_EQ(other.Viewer(), &viewer);
}

TEST_F(DesktopControlUITest, NothingIsDrawnOrSentWithoutAScreen) {
  ImageViewer viewer(50, 50);
  ui.setViewer(&viewer);
  ui.setControlMode(rtcpFullControl);
  ui.DoData(nullptr, "", CursorPayload(1, 1, "me"));  // pointer before the first screen: dropped
  // Movement starts full control when a screen is shown, but without one there is no picture to
  // map the position onto, so nothing may be sent.
  ui.SendMouseMove(3, 3, 0);
  EXPECT_TRUE(Sent().empty());
  QPainter painter(&viewer.picture);
  TRtcPainterCanvas canvas(painter);
  ui.DrawScreen(canvas, 50, 50, &viewer, true);
  EXPECT_TRUE(canvas.Touched().isEmpty());
  EXPECT_EQ(viewer.cursor, kPointCursor);
}

TEST_F(DesktopControlUITest, ADamagedPayloadFailsWithoutLosingTheScreen) {
  ImageViewer viewer(10, 10);
  Show(viewer, 10, 10);
  // The escape ends before the "g", which is not a hexadecimal digit, so the payload is a byte of
  // 1 followed by text. The exception passes through DoData to the caller, and the 10-pixel screen
  // shown before must still be there.
  EXPECT_ANY_THROW(ui.DoData(nullptr, "\x01garbage", ""));
  EXPECT_TRUE(ui.HaveScreen());
  EXPECT_EQ(ui.ScreenWidth(), 10);
}

// Opens are counted and events fire at the edges: the first open and the last close. Here the
// count runs 1, 0, 0, 1, 2, 1, so the second open and the close after it are silent. Logging out
// then ends the session despite the remaining open, and reports "logout" without a "close".
TEST_F(DesktopControlUITest, OpenCountsAndEvents) {
  std::vector<std::string> events;
  ui.OnOpen = [&](TRtcPDesktopControlUI&) { events.push_back("open"); };
  ui.OnClose = [&](TRtcPDesktopControlUI&) { events.push_back("close"); };
  ui.OnLogOut = [&](TRtcPDesktopControlUI&) { events.push_back("logout"); };
  ui.DoClose(nullptr);  // from the fixture's open
  ui.DoClose(nullptr);  // nothing open: ignored
  ui.DoOpen(nullptr);
  ui.DoOpen(nullptr);
  ui.DoClose(nullptr);
  EXPECT_TRUE(ui.Active());
  ui.DoLogOut(nullptr);
  EXPECT_FALSE(ui.Active());
  EXPECT_EQ(events, (std::vector<std::string>{"close", "open", "logout"}));
}

TEST_F(DesktopControlUITest, ColourCommandsRememberTheHostsLimit) {
  ui.DoCommand(51);  // the host's limit is still 8-bit
  EXPECT_TRUE(Sent().empty());
  TRtcFunctionInfo params("hostparams");
  params.setInteger("color", rdColor16bit);
  // The parameters come from "host", the user name this UI was given, so the limit they carry
  // applies to its colour commands. After that command 51 sends color=0 and 50 sends color=1.
  control.HandleUserData(nullptr, "host", params);
  ui.DoCommand(51);
  ui.DoCommand(50);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"chgdesk color=0", "chgdesk color=1"}));
  // Commands 23 and 31 change the UI's own state, so the checks read its properties instead of the
  // sent messages.
  ui.DoCommand(23);
  EXPECT_EQ(ui.ControlMode(), rtcpFullControl);
  ui.DoCommand(31);
  EXPECT_TRUE(ui.MapKeys());
}

}  // namespace
}  // namespace konvero::testing
