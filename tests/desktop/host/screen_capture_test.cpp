// Screen capture over fake devices: encoder making and its log, region widening, pointer
// payloads, and the input it turns into key and pointer events.
#include "desktop/host/screen_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pack/log_writer.h"
#include "tests/desktop/host/host_test_support.h"

namespace konvero::desktop::host {
namespace {

using konvero::testing::FakeDevices;

struct CaptureFixture : ::testing::Test {
  // The declaration order matters: the capture is built from the devices, and `events` is a
  // reference into them. Clearing `events` therefore empties the list the devices write to.
  std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>(64, 32);
  ScreenCapture capture{devices};
  std::vector<std::string>& events = *devices->events;

  pack::Record MouseDelta() {
    const std::string packed = capture.GetMouseDelta();
    // An empty payload means that nothing changed. It becomes an empty record, so the tests can
    // ask for empty() or a count without unpacking nothing.
    return packed.empty() ? pack::Record() : pack::UnpackRecord(packed);
  }
};

TEST(CaptureEncoder, UnknownNameFallsBackToTheBandEncoderAndLogsEachTry) {
  // The process id keeps test runs that go on at the same time out of each other's folder.
  const auto folder =
      std::filesystem::temp_directory_path() / ("konvero-capture-" + std::to_string(getpid()));
  {
    pack::LogWriter log(folder);
    ScreenCapture capture(std::make_shared<FakeDevices>(32, 8), &log);
    capture.SetEncoderClassName("Mirror Driver");
    capture.GrabScreen();
    EXPECT_FALSE(capture.GetScreenDelta().empty());
    EXPECT_EQ(capture.ScreenWidth(), 32);
    // The writer is still open here, so the lines must have reached the file by the time
    // GetScreenDelta returns.
    std::ifstream in(log.TodaysFile("Screen"));
    std::stringstream text;
    text << in.rdbuf();
    const std::string lines = text.str();
    const auto first = lines.find("ScreenCapture.InitEncoder - Mirror Driver");
    const auto failed = lines.find("ScreenCapture.InitEncoder - Result = False");
    const auto second = lines.find("ScreenCapture.InitEncoder - Default (GDI)");
    const auto passed = lines.find("ScreenCapture.InitEncoder - Result = True");
    EXPECT_NE(first, std::string::npos);
    // The positions give the order of events: the asked name, its failure, the default encoder,
    // its success.
    EXPECT_LT(first, failed);
    EXPECT_LT(failed, second);
    EXPECT_LT(second, passed);
  }
  // The block above has ended, so the log is closed before its folder is removed.
  std::filesystem::remove_all(folder);
}

TEST(CaptureEncoder, WithoutADisplayGrabFailsWithTheDisplayError) {
  const char* saved = std::getenv("DISPLAY");
  // Copied before unsetenv, because the pointer from getenv need not stay valid once the
  // environment changes.
  const std::string restore = saved != nullptr ? saved : "";
  unsetenv("DISPLAY");
  // Stands outside the try block: making the capture must not throw, as the display is first
  // needed by GrabScreen.
  ScreenCapture capture(platform::MakeX11Devices());
  try {
    capture.GrabScreen();
    ADD_FAILURE() << "grab without a display";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("cannot open display"), std::string::npos) << e.what();
  }
  // The environment belongs to the whole process, so later tests need the old value back. If there
  // was none, the variable stays unset.
  if (saved != nullptr) setenv("DISPLAY", restore.c_str(), 1);
}

TEST(CaptureRegion, FixedRegionWidthIsWidenedToAMultipleOfFour) {
  struct Case {
    Rect in, out;
  };
  // From 10 to 17 the width is 7, so one column is added on the left. From 1 to 6 it is 5 and
  // lacks three columns; 1 - 3 would be -2, so the right edge goes to 9. A width of 8 stays as it
  // is.
  const Case cases[] = {
      {Rect::FromEdges(10, 0, 17, 5),
       Rect::FromEdges(9, 0, 17, 5)},  // one pixel missing: the left edge moves
      {Rect::FromEdges(1, 0, 6, 5),
       Rect::FromEdges(1, 0, 9, 5)},  // the left edge would pass 0: the right edge moves
      {Rect::FromEdges(4, 0, 12, 5), Rect::FromEdges(4, 0, 12, 5)},
  };
  for (const Case& c : cases) {
    ScreenCapture capture(std::make_shared<FakeDevices>(32, 8));
    capture.SetFixedRegion(c.in);
    EXPECT_EQ(capture.FixedRegion(), c.out);
    // Setting a region also turns full screen capture off.
    EXPECT_FALSE(capture.FullScreen());
  }
}

TEST_F(CaptureFixture, PropertyChangeReleasesTheEncoderAndTheNextPictureIsFull) {
  capture.GrabScreen();
  EXPECT_FALSE(capture.GetScreenDelta().empty());
  capture.GrabScreen();
  EXPECT_TRUE(capture.GetScreenDelta().empty());
  // The screen has not changed since the empty delta above, so the payload after this call comes
  // from the new encoder, which has no earlier picture to compare with.
  capture.SetBppLimit(2);
  EXPECT_EQ(capture.Encoder(), nullptr);
  capture.GrabScreen();
  const pack::Record rec = pack::UnpackRecord(capture.GetScreenDelta());
  EXPECT_EQ(rec["res"].AsRecord().AsInteger("Bytes"), 2);
}

TEST_F(CaptureFixture, PointerReportsOnlyWhatChanged) {
  // Visible, x, y and a number that goes from 7 to 8 below, when the shape is replaced.
  devices->pointer->state = {true, 10, 12, 7};
  devices->pointer->shape.name = "xterm";
  capture.GrabScreen();  // geometry known: positions are relative to the capture area
  capture.GrabMouse();
  pack::Record first = MouseDelta();
  EXPECT_TRUE(first.AsBoolean("V"));
  EXPECT_EQ(first.AsInteger("X"), 10);
  EXPECT_EQ(first.AsInteger("Y"), 12);
  // The shape named "xterm" travels as the number 4 in "C".
  EXPECT_EQ(first.AsInteger("C"), 4);
  capture.GrabMouse();
  // A second grab with the same state has nothing to report.
  EXPECT_TRUE(MouseDelta().empty());

  // Hidden, then shown again at the same place: visibility only.
  devices->pointer->state.visible = false;
  capture.GrabMouse();
  pack::Record hidden = MouseDelta();
  // One field shows that position and shape were left out, not merely repeated with their old
  // values.
  EXPECT_EQ(hidden.Count(), 1u);
  EXPECT_FALSE(hidden.AsBoolean("V"));
  devices->pointer->state.visible = true;
  capture.GrabMouse();
  pack::Record shown = MouseDelta();
  EXPECT_EQ(shown.Count(), 1u);
  EXPECT_TRUE(shown.AsBoolean("V"));

  // A move made by a viewer names the viewer; an own shape brings hot spot and bitmaps.
  capture.MouseMove("ann", 30, 5);
  devices->pointer->state = {true, 30, 5, 8};
  // Two by two pixels with the hot spot at 1, 0, followed by the four pixel values.
  devices->pointer->shape = {2, 2, 1, 0, {0xFF0000FF, 0, 0xFFFFFFFF, 0x80000000}, ""};
  capture.GrabMouse();
  pack::Record moved = MouseDelta();
  EXPECT_EQ(moved.AsText("U"), "ann");
  EXPECT_EQ(moved.AsInteger("HX"), 1);
  EXPECT_TRUE(moved["I"].IsType(pack::ValueKind::kByteStream));
  // A BMP file begins with the letters BM, so the mask is a complete image and not bare bits.
  EXPECT_EQ(moved["M"].Bytes().substr(0, 2), "BM");
  EXPECT_FALSE(moved.Contains("C"));

  // GetMouse right after: everything again.
  pack::Record all = pack::UnpackRecord(capture.GetMouse());
  for (const char* field : {"V", "X", "Y", "U", "HX", "HY", "I", "M"})
    EXPECT_TRUE(all.Contains(field)) << field;
}

TEST_F(CaptureFixture, ModifiersAreSentOnceAndReleasedTogether) {
  capture.KeyDown(16);
  capture.KeyDown(16);
  capture.KeyDown(17);
  capture.ReleaseAllKeys();
  capture.ReleaseAllKeys();
  // The repeated 16 is not sent again, and the second release finds nothing held.
  EXPECT_EQ(events, (std::vector<std::string>{"down 16", "down 17", "up 16", "up 17"}));
}

TEST_F(CaptureFixture, KeysThatShareTheKeypadGoWithNumLockOffAndLeaveItAsItWas) {
  devices->num_lock = true;
  // Built after Num Lock is set. It shares the devices with the fixture's capture, so its keys
  // appear in the same `events`.
  ScreenCapture with_num_lock(devices);
  with_num_lock.KeyDown(36);
  with_num_lock.KeyUp(36);
  // Key 144 is Num Lock. It is tapped to switch it off, key 36 goes down, and another tap switches
  // it on again. The release of 36 is wrapped in the same way, which makes ten events.
  EXPECT_EQ(events, (std::vector<std::string>{"down 144", "up 144", "down 36", "down 144", "up 144",
                                              "down 144", "up 144", "up 36", "down 144", "up 144"}));
}

TEST_F(CaptureFixture, TypedTextUsesTheKeyboardMapWithModifiersAndFallsBackToTheGivenKey) {
  capture.KeyDown(16);  // Shift held by the viewer
  // Drops the Shift press, so the list below holds just what the typed text caused.
  events.clear();
  capture.KeyPressW(u"aB\u00e9", 90);
  EXPECT_EQ(events,
            (std::vector<std::string>{"up 16", "down 65", "up 65", "down 16",  // 'a': Shift let go, then back
                                      "down 66", "up 66",                      // 'B': Shift already down
                                      "down 90", "up 90"}));                   // no key for it: the given key
  events.clear();
  capture.KeyPress("\xe9", 20);  // no key, and Caps Lock is not sent in its place
  EXPECT_TRUE(events.empty());
}

TEST_F(CaptureFixture, SpecialKeysAndWindowsKeyCombinations) {
  capture.SpecialKey("SCAT");
  // The modifiers go down in the order 16, 17, 18, enclose the tap of key 9 and come up in
  // reverse.
  EXPECT_EQ(events, (std::vector<std::string>{"down 16", "down 17", "down 18", "down 9", "up 9", "up 18",
                                              "up 17", "up 16"}));
  events.clear();
  capture.LWinKey('E');
  EXPECT_EQ(events, (std::vector<std::string>{"down 91", "down 69", "up 69", "up 91"}));
  events.clear();
  capture.SpecialKey("CAD");  // no secure attention here: nothing is typed
  capture.SpecialKey("NOSUCH");
  EXPECT_TRUE(events.empty());
  capture.SpecialKey("HDESK");
  capture.SpecialKey("HDESK");
  // The second "HDESK" finds the wallpaper already hidden and does not touch the background.
  EXPECT_EQ(devices->background->changes, 1);
  capture.SpecialKey("SDESK");
  EXPECT_TRUE(devices->background->picture);
}

TEST_F(CaptureFixture, PointerInputGoesThroughTheEncoderInScreenCoordinates) {
  capture.SetFixedRegion({16, 8, 48, 24});
  capture.MouseDown("bob", 5, 6, 0);
  capture.MouseUp("bob", 5, 6, 0);
  capture.MouseDown("bob", 5, 6, 2);
  capture.MouseWheel(120);
  capture.MouseDown("bob", 5, 6, 4);  // no such button: only the last pointer user changes
  // The region starts at 16, 8, so the viewer's 5, 6 becomes 21, 14 on the screen. A wheel delta
  // of 120 is one notch, and the unknown button 4 adds not even a move.
  EXPECT_EQ(events, (std::vector<std::string>{"move 21 14", "button 0 down", "move 21 14", "button 0 up",
                                              "move 21 14", "button 2 down", "wheel 1"}));
  events.clear();
  devices->swapped = true;
  ScreenCapture swapped(devices);
  swapped.MouseDown("bob", 1, 1, 0);
  // With the buttons swapped, the viewer's button 0 is injected as button 1. back() skips the move
  // that comes before it.
  EXPECT_EQ(events.back(), "button 1 down");
}

}  // namespace
}  // namespace konvero::desktop::host
