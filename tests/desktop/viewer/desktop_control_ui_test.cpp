// The desktop UI with a module on a recording client and a viewer that paints
// into an image: scale and input mapping, background, pointer repaints at
// 1:1, the remote pointer's mark, control modes and commands.
#include "desktop/viewer/desktop_control_ui.h"

#include <gtest/gtest.h>

#include "codec/image_codec.h"
#include "desktop/viewer/standard_cursors.h"
#include "pack/packed_form.h"
#include "tests/desktop/viewer/control_test_support.h"
#include "tests/desktop/viewer/screen_payload_support.h"

namespace konvero::desktop::viewer::testing {
namespace {

using namespace desktop;

// A viewer widget stand-in: paints into an image and answers window questions from fields.
class ImageViewer final : public DesktopViewerPort {
 public:
  // A new QImage holds uninitialised memory, so it is filled with white, a colour the tests send
  // neither as a picture nor as a background. A pixel that reads red or green was therefore
  // painted by the UI.
  ImageViewer(int w, int h) : picture(w, h, QImage::Format_RGB32) { picture.fill(Qt::white); }
  QImage picture;
  // Holds the region of the latest Repaint only. It is overwritten, not accumulated, so a test can
  // tell what one DoData call painted.
  QRegion last_touched;
  int cursor = 0;
  bool foreground = true, over = true;

  int Width() const override { return picture.width(); }
  int Height() const override { return picture.height(); }
  // Runs the drawing at once on the caller's thread, so the pixels can be checked as soon as the
  // call that caused the repaint returns. The painter lives only for this call, because a QImage
  // takes one active painter at a time.
  void Repaint(const std::function<void(DesktopCanvas&)>& draw) override {
    QPainter painter(&picture);
    PainterCanvas canvas(painter);
    draw(canvas);
    last_touched = canvas.Touched();
  }
  int CursorShape() const override { return cursor; }
  void SetCursorShape(int shape) override { cursor = shape; }
  bool WindowIsForeground() const override { return foreground; }
  bool PointerOverViewer() const override { return over; }
};

// Fills a picture with one colour, four bytes a pixel in the order blue, green, red, unused. For
// example qRgb(200, 0, 0) becomes 00 00 C8 00, the last byte staying at the vector's initial zero.
std::string ScreenPayload(int w, int h, QRgb colour) {
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = static_cast<uint8_t>(qBlue(colour));
    pixels[i + 1] = static_cast<uint8_t>(qGreen(colour));
    pixels[i + 2] = static_cast<uint8_t>(qRed(colour));
  }
  // The qualifier is needed: the bare name would find this colour-taking function, which hides the
  // support header's helper that takes raw pixels.
  return testing::ScreenPayload(w, h, pixels);
}

// A visible arrow at (x, y), last moved by `user`.
std::string CursorPayload(int x, int y, const std::string& user) {
  pack::Record r;
  r.SetBoolean("V", true);
  r.SetInteger("X", x);
  r.SetInteger("Y", y);
  r.SetText("U", user);
  r.SetInteger("C", 2);
  return pack::Pack(pack::Value::FromRecord(std::move(r)));
}

// The leading :: matters, since inside this namespace a plain "testing" means
// konvero::desktop::viewer::testing and not GoogleTest.
class DesktopControlUITest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so control_ is given a clipboard and
  // a keyboard map that already exist, and ui_ is destroyed before the module it was linked to.
  platform::MemoryClipboard clipboard_;
  TableKeyboardMap keyboard_;
  RecordingClient client_;
  DesktopControl control_{clipboard_, keyboard_};
  DesktopControlUI ui_;

  // The login name decides whose pointer a cursor payload carries: "me" is this viewer's own, a
  // different name is another user. The final DoOpen leaves one open pending, which
  // OpenCountsAndEvents closes with its first DoClose.
  void SetUp() override {
    client_.SetLoginUserName("me");
    control_.SetClient(&client_);
    ui_.SetUserName("host");
    ui_.SetModule(&control_);
    ui_.DoOpen(nullptr);
  }
  // Takes the links apart from the outside in, viewer, module, then client, while the objects at
  // both ends of a link still exist.
  void TearDown() override {
    ui_.SetViewer(nullptr);
    ui_.SetModule(nullptr);
    control_.SetClient(nullptr);
  }
  // The viewer is attached before the data arrives, so this one DoData call already paints into it
  // and its pixels can be read straight afterwards.
  void Show(ImageViewer& viewer, int w, int h, const std::string& cursor = "") {
    ui_.SetViewer(&viewer);
    ui_.DoData(nullptr, ScreenPayload(w, h, qRgb(200, 0, 0)), cursor);
  }
  // The client keeps its messages until Clear(), so tests clear it just before the step they
  // measure.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (auto& m : client_.Sent()) out.push_back(Describe(m.call));
    return out;
  }
};

// The picture fits by the smaller of 800/1600 and 600/1200, here 0.5 for both. Clicks are divided
// by it: (100, 50) becomes (200, 100), sent in hex as C8 and 64, and (101, 51) becomes (202, 102),
// sent as CA and 66.
TEST_F(DesktopControlUITest, ScaledPictureMapsClicksBackToRemotePixels) {
  ImageViewer viewer(800, 600);
  Show(viewer, 1600, 1200);
  EXPECT_DOUBLE_EQ(ui_.Scale(), 0.5);
  EXPECT_EQ(viewer.picture.pixel(399, 299), qRgb(200, 0, 0));
  ui_.SetControlMode(ControlMode::kManualControl);
  client_.Clear();
  ui_.SendMouseDown(100, 50, 0, ViewerMouseButton::kLeft);
  ui_.SendMouseUp(101, 51, 0, ViewerMouseButton::kLeft);
  // The clipboard is empty here, so starting control puts no "cbrd" message ahead of the two
  // clicks.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"mouse d=1 x=C8 y=64", "mouse u=1 x=CA y=66"}));
}

// Width would allow a scale of 1 and height only 500/1000, so the smaller, 0.5, wins. The picture
// then covers columns 0 to 499 and the background columns 500 to 999; the pixels at 499 and 500
// check both sides of that edge.
TEST_F(DesktopControlUITest, SmoothAndPlainDownScalingFillTheRestWithBackground) {
  for (bool smooth : {false, true}) {
    SCOPED_TRACE(smooth);
    // A fresh viewer for the second pass starts white again, so its pixels cannot be left over
    // from the first pass.
    ImageViewer viewer(1000, 500);
    ui_.SetBackgroundColor(0x00FF00);  // 0x00BBGGRR: green
    ui_.SetSmoothScale(smooth);
    Show(viewer, 1000, 1000);
    EXPECT_DOUBLE_EQ(ui_.Scale(), 0.5);
    EXPECT_EQ(viewer.picture.pixel(250, 250), qRgb(200, 0, 0));
    EXPECT_EQ(viewer.picture.pixel(499, 499), qRgb(200, 0, 0));
    EXPECT_EQ(viewer.picture.pixel(500, 0), qRgb(0, 255, 0));
    EXPECT_EQ(viewer.picture.pixel(999, 499), qRgb(0, 255, 0));
  }
}

TEST_F(DesktopControlUITest, AtFullSizeAPointerMoveRepaintsOnlyTheOldAndNewPointer) {
  ImageViewer viewer(200, 100);
  Show(viewer, 200, 100, CursorPayload(50, 50, "me"));
  EXPECT_DOUBLE_EQ(ui_.Scale(), 1.0);
  EXPECT_EQ(viewer.last_touched.boundingRect(), QRect(0, 0, 200, 100));

  // An empty screen part with a cursor part changes the pointer alone, which is what permits the
  // small repaint.
  ui_.DoData(nullptr, "", CursorPayload(120, 60, "me"));
  QRect touched = viewer.last_touched.boundingRect();
  // The bounding rectangle spans both pointers, about 70 by 10 pixels plus a pointer's own size,
  // and must stay under 20000 / 4 = 5000 pixels. A repaint of the whole picture would give 20000.
  EXPECT_LT(touched.width() * touched.height(), 200 * 100 / 4);
  EXPECT_TRUE(viewer.last_touched.contains(QPoint(50, 50)));   // the old pointer erased
  EXPECT_TRUE(viewer.last_touched.contains(QPoint(120, 60)));  // the new one painted
  EXPECT_FALSE(viewer.last_touched.contains(QPoint(5, 95)));
  EXPECT_EQ(viewer.picture.pixel(52, 55), qRgb(200, 0, 0));  // nothing left of the old pointer
}

// A size of 3 puts the arm ends at 10 - 3 = 7 and 10 + 3 = 13 across, and at 17 and 23 down. The
// pixels at 14 and 24 lie one step past the ends and must stay unmarked.
TEST_F(DesktopControlUITest, CrossMarksThePointerOfAnotherUser) {
  RemoteCursorMark mark;
  mark.style = RemoteCursorMarkStyle::kCross;
  mark.size = 3;
  ui_.SetMarkRemoteCursor(mark);
  // No viewer is attached, yet the screen and pointer are kept, and DrawScreen can paint them
  // later on a canvas of the caller's own.
  ui_.DoData(nullptr, ScreenPayload(40, 40, qRgb(0, 0, 0)), CursorPayload(10, 20, "someone"));
  QImage picture(40, 40, QImage::Format_RGB32);
  picture.fill(Qt::white);
  {
    QPainter painter(&picture);
    PainterCanvas canvas(painter);
    ui_.DrawScreen(canvas, 40, 40, nullptr, true);
  }
  const QRgb red = qRgb(255, 0, 0);
  for (QPoint p : {QPoint(7, 20), QPoint(13, 20), QPoint(10, 17), QPoint(10, 23)})
    EXPECT_EQ(picture.pixel(p), red) << p.x() << "," << p.y();
  EXPECT_NE(picture.pixel(14, 20), red);
  EXPECT_NE(picture.pixel(10, 24), red);
}

TEST_F(DesktopControlUITest, ControlModes) {
  // With text on the clipboard, the start of control becomes visible as a "cbrd" message.
  clipboard_.Write({{"text/plain", "local"}});
  {
    SCOPED_TRACE("view only");
    ImageViewer viewer(100, 100);
    // No mode has been set yet, so this block also checks that view only is the default.
    Show(viewer, 100, 100);
    client_.Clear();
    ui_.SendMouseDown(1, 1, 0, ViewerMouseButton::kLeft);
    ui_.SendKeyDown(0x41, 0, 30);
    ui_.SendMouseWheel(120, 0);
    EXPECT_TRUE(Sent().empty());
    ui_.SetViewer(nullptr);
  }
  {
    SCOPED_TRACE("full control starts on movement and survives the pointer leaving");
    ImageViewer viewer(100, 100);
    ui_.SetControlMode(ControlMode::kFullControl);
    Show(viewer, 100, 100);
    client_.Clear();
    // Three moves give three messages, but not one for one: the first starts control and so sends
    // the clipboard ahead of its own position, the second repeats that position and is dropped,
    // the third goes out as B, A.
    ui_.SendMouseMove(10, 10, 0);
    ui_.SendMouseMove(10, 10, 0);
    ui_.SendMouseMove(11, 10, 0);
    viewer.over = false;
    ui_.DoData(nullptr, ScreenPayload(100, 100, qRgb(1, 2, 3)), "");
    EXPECT_TRUE(ui_.ControllingMouse());
    std::vector<std::string> sent = Sent();
    // ASSERT, not EXPECT, because the lines below index into the vector.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].substr(0, 6), "cbrd s");
    EXPECT_EQ(sent[1], "mouse x=A y=A");
    EXPECT_EQ(sent[2], "mouse x=B y=A");
    ui_.Deactivated();
    ui_.SetViewer(nullptr);
  }
  {
    SCOPED_TRACE("manual control ends when the pointer leaves, but not while a button is held");
    ImageViewer viewer(100, 100);
    ui_.SetControlMode(ControlMode::kManualControl);
    Show(viewer, 100, 100);
    ui_.SendMouseDown(5, 5, 0, ViewerMouseButton::kLeft);
    viewer.over = false;
    client_.Clear();
    // The pointer's absence is acted on when data arrives. With the button still down this call
    // sends nothing; the same kind of call after the release ends control with "gcbrd".
    ui_.DoData(nullptr, ScreenPayload(100, 100, qRgb(4, 5, 6)), "");
    EXPECT_TRUE(Sent().empty());
    ui_.SendMouseUp(5, 5, 0, ViewerMouseButton::kLeft);
    client_.Clear();
    ui_.DoData(nullptr, ScreenPayload(100, 100, qRgb(7, 8, 9)), "");
    EXPECT_EQ(Sent(), std::vector<std::string>{"gcbrd"});
    EXPECT_FALSE(ui_.ControllingMouse());
    ui_.SetViewer(nullptr);
  }
  {
    SCOPED_TRACE("auto control ends when another user moves the pointer");
    ImageViewer viewer(100, 100);
    ui_.SetControlMode(ControlMode::kAutoControl);
    Show(viewer, 100, 100, CursorPayload(20, 20, "me"));
    ui_.SendKeyDown(0x10, shift_state::kShift, 42);
    ui_.SendKeyDown(0x12, shift_state::kShift | shift_state::kAlt, 56);
    ui_.SendMouseDown(5, 5, 0, ViewerMouseButton::kLeft);
    ui_.SendMouseUp(5, 5, 0, ViewerMouseButton::kLeft);
    ui_.DoData(nullptr, "", CursorPayload(25, 25, "me"));  // the local pointer stands in for it
    EXPECT_EQ(viewer.cursor, kCursorArrow);
    client_.Clear();
    ui_.DoData(nullptr, "", CursorPayload(30, 30, "other"));
    // Shift and Alt were never released by the user, so ending control releases them on the host,
    // with scan code 0. Alt gets one further press and release, and "gcbrd" comes last, after the
    // keys.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"key u=10 scan=0", "key u=12 scan=0", "key d=12 scan=0",
                                                "key u=12 scan=0", "gcbrd"}));
    EXPECT_EQ(viewer.cursor, kPointCursor);
    EXPECT_FALSE(ui_.ControllingKeyboard());
    ui_.SetViewer(nullptr);
  }
}

// Two calls give three messages. The Tab release without Ctrl in its shift state is preceded by a
// made-up press with the same scan code, 15 or F in hex; the one with Ctrl goes out alone.
TEST_F(DesktopControlUITest, ReleasingTabWithoutControlPressesItFirst) {
  ImageViewer viewer(10, 10);
  ui_.SetControlMode(ControlMode::kManualControl);
  Show(viewer, 10, 10);
  ui_.SendKeyDown(0x41, 0, 30);  // starts keyboard control
  client_.Clear();
  ui_.SendKeyUp(0x09, 0, 15);
  ui_.SendKeyUp(0x09, shift_state::kCtrl, 15);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"key d=9 scan=F", "key u=9 scan=F", "key u=9 scan=F"}));
}

TEST_F(DesktopControlUITest, AViewerShowsOneUIAndDetachesWhenItGoesAway) {
  {
    ImageViewer viewer(64, 48);
    Show(viewer, 64, 48);
    EXPECT_EQ(ui_.Viewer(), &viewer);
  }
  EXPECT_EQ(ui_.Viewer(), nullptr);  // no dangling viewer left behind

  ImageViewer viewer(64, 48);
  DesktopControlUI other;
  ui_.SetViewer(&viewer);
  // The latest UI to take the viewer wins, and the earlier one is told, so that the two never
  // paint into the same viewer.
  other.SetViewer(&viewer);
  EXPECT_EQ(ui_.Viewer(), nullptr);
  EXPECT_EQ(other.Viewer(), &viewer);
}

TEST_F(DesktopControlUITest, NothingIsDrawnOrSentWithoutAScreen) {
  ImageViewer viewer(50, 50);
  ui_.SetViewer(&viewer);
  ui_.SetControlMode(ControlMode::kFullControl);
  ui_.DoData(nullptr, "", CursorPayload(1, 1, "me"));  // pointer before the first screen: dropped
  // In full control a move would normally start control, but without a screen there is no remote
  // position to map it to.
  ui_.SendMouseMove(3, 3, 0);
  EXPECT_TRUE(Sent().empty());
  QPainter painter(&viewer.picture);
  PainterCanvas canvas(painter);
  ui_.DrawScreen(canvas, 50, 50, &viewer, true);
  EXPECT_TRUE(canvas.Touched().isEmpty());
  EXPECT_EQ(viewer.cursor, kPointCursor);
}

TEST_F(DesktopControlUITest, ADamagedPayloadFailsWithoutLosingTheScreen) {
  ImageViewer viewer(10, 10);
  Show(viewer, 10, 10);
  // The hex escape stops at "g", which is no hex digit, so the payload is the byte 01 followed by
  // plain text. The error reaches the caller, and the 10 by 10 screen from before stays in place.
  EXPECT_ANY_THROW(ui_.DoData(nullptr, "\x01garbage", ""));
  EXPECT_TRUE(ui_.HaveScreen());
  EXPECT_EQ(ui_.ScreenWidth(), 10);
}

// Rows [first, first + count) of a 32-bit picture `w` wide, all `value`, as one band.
std::string RowsPayload(int w, int first, int count, uint8_t value) {
  const std::vector<uint8_t> pixels(static_cast<size_t>(w) * count * 4, value);
  // The buffer is sized for the worst case first, then cut to the length the encoder returns.
  std::string runs(codec::RunsBound(pixels.size()), '\0');
  runs.resize(codec::EncodeRunsFull(pixels, {reinterpret_cast<uint8_t*>(runs.data()), runs.size()}));
  pack::Record r;
  pack::Record& band = r.NewArray("scr").Append(pack::Value()).NewRecord();
  // The band's place is a byte offset, not a row number: row 10 of a picture 40 wide starts at 10
  // * 40 * 4 = 1600. The payload names no width or height, so it fits only a screen that is
  // already there with the same width.
  band.SetInteger("at", static_cast<int64_t>(first) * w * 4);
  band.SetString("img", std::move(runs));
  return pack::Pack(pack::Value::FromRecord(std::move(r)));
}

TEST_F(DesktopControlUITest, TheLastPayloadsRectanglesAndThePicturesHash) {
  EXPECT_TRUE(ui_.LastChangedRects().empty());
  EXPECT_FALSE(ui_.ScreenHash()) << "no screen yet";
  ImageViewer viewer(40, 30);
  Show(viewer, 40, 30);
  EXPECT_EQ(ui_.LastChangedRects(), (std::vector<ScreenRect>{{0, 0, 40, 30}})) << "a new geometry is all new";
  const std::optional<uint64_t> red = ui_.ScreenHash();
  ASSERT_TRUE(red);

  // The 800 bytes at offset 1600 come back as rows 10 to 14 at full width, hence {0, 10, 40, 5}.
  ui_.DoData(nullptr, RowsPayload(40, 10, 5, 0x7F), "");
  EXPECT_EQ(ui_.LastChangedRects(), (std::vector<ScreenRect>{{0, 10, 40, 5}}));
  EXPECT_NE(ui_.ScreenHash(), red);
  ui_.DoData(nullptr, "", CursorPayload(3, 3, "me"));
  EXPECT_EQ(ui_.LastChangedRects(), (std::vector<ScreenRect>{{0, 10, 40, 5}}))
      << "a pointer move decodes no screen";

  ui_.DoData(nullptr, ScreenPayload(40, 30, qRgb(200, 0, 0)), "");
  EXPECT_EQ(ui_.ScreenHash(), red) << "the same picture again, the same hash";
}

// Opens are counted and only the changes between none and one raise events. The handlers are set
// after the fixture's open, so that one is not recorded. The count goes 1, 0, 0, 1, 2, 1, and the
// logout then drops what is left without a "close".
TEST_F(DesktopControlUITest, OpenCountsAndEvents) {
  std::vector<std::string> events;
  ui_.on_open = [&](DesktopControlUI&) { events.push_back("open"); };
  ui_.on_close = [&](DesktopControlUI&) { events.push_back("close"); };
  ui_.on_log_out = [&](DesktopControlUI&) { events.push_back("logout"); };
  ui_.DoClose(nullptr);  // from the fixture's open
  ui_.DoClose(nullptr);  // nothing open: ignored
  ui_.DoOpen(nullptr);
  ui_.DoOpen(nullptr);
  ui_.DoClose(nullptr);
  EXPECT_TRUE(ui_.Active());
  ui_.DoLogOut(nullptr);
  EXPECT_FALSE(ui_.Active());
  EXPECT_EQ(events, (std::vector<std::string>{"close", "open", "logout"}));
}

// A window that closes clears its handlers while a logout event is on its way to
// the thread that delivers it: the event finds no handler and calls nothing.
TEST_F(DesktopControlUITest, AHandlerClearedWhileItsEventTravelsIsNotCalled) {
  bool called = false;
  ui_.on_log_out = [&](DesktopControlUI&) { called = true; };
  // The hook empties the handler after DoLogOut has begun but before the event is delivered.
  // Calling an empty std::function would throw std::bad_function_call, which EXPECT_NO_THROW would
  // report.
  client_.before_event = [&] { ui_.on_log_out = nullptr; };
  EXPECT_NO_THROW(ui_.DoLogOut(nullptr));
  EXPECT_FALSE(called);
  client_.before_event = nullptr;
}

TEST_F(DesktopControlUITest, ColourCommandsRememberTheHostsLimit) {
  ui_.DoCommand(51);  // the host's limit is still 8-bit
  EXPECT_TRUE(Sent().empty());
  pack::FunctionCall params("hostparams");
  params.SetInteger("color", Ordinal(ColorLimit::k16bit));
  // The limit goes to the module, not to the UI, which has to pick it up from there. Command 51
  // then asks for color=0, and 50 returns to color=1, the limit the host had reported.
  control_.HandleUserData(nullptr, "host", params);
  ui_.DoCommand(51);
  ui_.DoCommand(50);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"chgdesk color=0", "chgdesk color=1"}));
  ui_.DoCommand(23);
  EXPECT_EQ(ui_.control_mode(), ControlMode::kFullControl);
  ui_.DoCommand(31);
  EXPECT_TRUE(ui_.MapKeys());
}

}  // namespace
}  // namespace konvero::desktop::viewer::testing
