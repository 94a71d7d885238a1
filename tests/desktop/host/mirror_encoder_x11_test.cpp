// The change-driven encoder on a private Xvfb: drawings arrive as line blocks that decode to the
// screen's pixels, reduced colours are refined once the lines are still (on a clock of the
// test's own), and a new screen size gives a full picture of that size.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>

#include "desktop/host/mirror_encoder.h"
#include "desktop/host/screen_capture.h"
#include "desktop/viewer/screen_playback.h"
#include "desktop/viewer/screen_qimage.h"
#include "pack/packed_form.h"
#include "platform/x11_devices.h"
#include "tests/desktop/host/host_test_support.h"
#include "tests/platform/x11/xvfb_display.h"

// Xlib last: its macros must not meet the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace konvero::desktop::host {
namespace {

class MirrorOnX11 : public ::testing::Test {
 protected:
  // One server serves all tests of the suite, so a test that changes the screen size has to put it
  // back.
  static void SetUpTestSuite() { xvfb_ = new konvero::platform::testing::XvfbDisplay("1280x800x24"); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    dpy_ = XOpenDisplay(xvfb_->Name().c_str());
    ASSERT_NE(dpy_, nullptr);
    root_ = DefaultRootWindow(dpy_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x203040;
    // The window covers the whole screen and takes depth and visual from the root, so a pixel
    // value drawn here reads back unchanged from the root.
    window_ = XCreateWindow(dpy_, root_, 0, 0, 1280, 800, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(dpy_, window_);
    gc_ = XCreateGC(dpy_, window_, 0, nullptr);
    // Makes sure the window is mapped before the test body draws, since drawing into an unmapped
    // window is lost.
    XSync(dpy_, False);
  }
  void TearDown() override {
    XFreeGC(dpy_, gc_);
    XDestroyWindow(dpy_, window_);
    XCloseDisplay(dpy_);
  }

  std::unique_ptr<MirrorEncoder> MakeEncoder(const EncoderSettings& settings) {
    auto devices = platform::MakeX11Devices(xvfb_->Name());
    EncoderDevices d;
    // The encoder gets damage reports and no other device. It owns the source, which therefore
    // outlives the local `devices`.
    d.damage = devices->OpenDamage();
    // Time stands still unless a test stores to `now_`, which makes the refine delay exact and
    // free of sleeping. The clock refers to the fixture, so the encoder must not outlive the test.
    auto encoder = std::make_unique<MirrorEncoder>(std::move(d), [this] { return now_.load(); });
    encoder->Setup(settings);
    EXPECT_TRUE(encoder->GetSupported());
    return encoder;
  }

  // A gradient over a band of lines, different for each `seed`.
  void DrawGradient(int top, int height, int seed) {
    // Strips two pixels wide, each with its own multiple of 0x010203: with seed 0 the strip at x =
    // 2 is 0x020406. Another seed shifts the colours sideways, so the drawn lines really change.
    for (int x = 0; x < 1280; x += 2) {
      XSetForeground(dpy_, gc_, static_cast<unsigned long>(((x + seed) * 0x010203) & 0xFFFFFF));
      XFillRectangle(dpy_, window_, gc_, x, top, 2, height);
    }
    XSync(dpy_, False);
  }

  // The screen's pixels as 32-bit words (the top byte cleared).
  std::vector<std::uint8_t> Screen(int width, int height) {
    // Reading the root includes the visible window on top of it, so this is what a capture of the
    // screen should contain.
    XImage* image = XGetImage(dpy_, root_, 0, 0, width, height, AllPlanes, ZPixmap);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // The unused top byte has no defined meaning at depth 24, so it is cleared here and in
        // Shown to keep it out of comparisons.
        const auto p = static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
        std::memcpy(&out[(static_cast<std::size_t>(y) * width + x) * 4], &p, 4);
      }
    XDestroyImage(image);
    return out;
  }

  // Takes the pixels by value and changes that copy. With the mask 0xC0C0C0 the colour 0x203040
  // becomes 0x000040, since just the two top bits of each channel remain.
  static std::vector<std::uint8_t> Masked(std::vector<std::uint8_t> pixels, std::uint32_t mask) {
    for (std::size_t i = 0; i + 4 <= pixels.size(); i += 4) {
      std::uint32_t p;
      std::memcpy(&p, &pixels[i], 4);
      p &= mask;
      std::memcpy(&pixels[i], &p, 4);
    }
    return pixels;
  }

  // Decoded pixels with the top byte cleared.
  static std::vector<std::uint8_t> Shown(const viewer::ScreenPlayback& viewer) {
    // Needs a picture, so at least one full payload must have been painted before.
    return Masked(viewer.Image()->Pixels(), 0xFFFFFF);
  }

  // The lines an update touches (each "at" over the line length).
  static std::set<std::size_t> Lines(const std::string& packed, std::size_t stride) {
    std::set<std::size_t> lines;
    const pack::Record r = pack::UnpackRecord(packed);
    for (const pack::Value& at : r["at"].AsArray().Items())
      lines.insert(static_cast<std::size_t>(at.AsLargeInt()) / stride);
    return lines;
  }

  static konvero::platform::testing::XvfbDisplay* xvfb_;
  Display* dpy_ = nullptr;
  Window root_ = 0, window_ = 0;
  GC gc_ = nullptr;
  std::atomic<std::int64_t> now_{0};
};
konvero::platform::testing::XvfbDisplay* MirrorOnX11::xvfb_ = nullptr;

TEST_F(MirrorOnX11, OnlyTheDrawnLinesAreSentAndDecodeToTheScreen) {
  DrawGradient(0, 800, 0);
  auto encoder = MakeEncoder({});
  viewer::ScreenPlayback viewer;
  encoder->GrabScreen();
  // The same grab is asked for its delta again below for painting, so reading the delta must not
  // use it up.
  const pack::Record first = pack::UnpackRecord(encoder->GetScreenDelta());
  ASSERT_TRUE(first.Contains("pu"));
  EXPECT_EQ(first["res"].AsRecord().AsInteger("Width"), 1280);
  EXPECT_EQ(first["res"].AsRecord().AsInteger("Bytes"), 4);
  viewer.PaintScreen(encoder->GetScreenDelta());
  EXPECT_TRUE(Shown(viewer) == Screen(1280, 800));

  XSetForeground(dpy_, gc_, 0xFFEE00);
  XFillRectangle(dpy_, window_, gc_, 301, 200, 50, 10);
  XSync(dpy_, False);
  encoder->GrabScreen();
  const std::string update = encoder->GetScreenDelta();
  ASSERT_TRUE(pack::UnpackRecord(update).Contains("di"));
  const std::set<std::size_t> lines = Lines(update, 1280 * 4);
  ASSERT_FALSE(lines.empty());
  // The bounds show that no line outside the rectangle was sent; the picture comparison below
  // shows that none inside it is missing.
  EXPECT_GE(*lines.begin(), 200u);
  EXPECT_LT(*lines.rbegin(), 210u);
  viewer.PaintScreen(update);
  EXPECT_TRUE(Shown(viewer) == Screen(1280, 800));

  // Nothing was drawn since the last grab, so the delta has to be an empty string and not an empty
  // payload.
  encoder->GrabScreen();
  EXPECT_TRUE(encoder->GetScreenDelta().empty());

  // A viewer joining now gets the whole picture.
  viewer::ScreenPlayback late;
  late.PaintScreen(encoder->GetScreen());
  EXPECT_TRUE(Shown(late) == Screen(1280, 800));
}

TEST_F(MirrorOnX11, ReducedColoursAreRefinedOnceTheLinesAreStill) {
  EncoderSettings settings;
  // Keeps the two top bits of each colour channel for the first pass; the exact colours follow
  // after `screen2_delay`.
  settings.low_reduce32bit = 0x00C0C0C0;
  settings.low_reduced_colors = true;
  settings.screen2_delay = 1000;
  DrawGradient(0, 800, 0);
  auto encoder = MakeEncoder(settings);
  viewer::ScreenPlayback viewer;
  encoder->GrabScreen();
  viewer.PaintScreen(encoder->GetScreenDelta());
  // The first pass must equal the masked screen exactly, which also shows that the gradient
  // contains colours the mask changes, as the refined picture differs from it.
  EXPECT_TRUE(Shown(viewer) == Masked(Screen(1280, 800), 0xC0C0C0));

  // The first grab was at time 0, so 1001 is just past the delay of 1000. Nothing is drawn in
  // between: this delta comes from the refine alone.
  now_ = 1001;
  encoder->GrabScreen();
  viewer.PaintScreen(encoder->GetScreenDelta());
  EXPECT_TRUE(Shown(viewer) == Screen(1280, 800));

  // A later drawing: reduced at once, exact only after the delay.
  DrawGradient(300, 20, 7);
  // The drawing is noticed by the grab at 5000, and its delay counts from there: at 5500 nothing
  // is due, at 6001 the lines have been still for 1001.
  now_ = 5000;
  encoder->GrabScreen();
  viewer.PaintScreen(encoder->GetScreenDelta());
  EXPECT_FALSE(Shown(viewer) == Screen(1280, 800));
  now_ = 5500;
  encoder->GrabScreen();
  EXPECT_TRUE(encoder->GetScreenDelta().empty());
  // Nothing to send now, but the refine is still owed: the sender may not rest yet.
  EXPECT_TRUE(encoder->WorkPending());
  now_ = 6001;
  encoder->GrabScreen();
  viewer.PaintScreen(encoder->GetScreenDelta());
  EXPECT_TRUE(Shown(viewer) == Screen(1280, 800));
  // With the refine delivered nothing is owed any more, so the sender may rest.
  EXPECT_FALSE(encoder->WorkPending());
}

TEST_F(MirrorOnX11, LinesGoOutInThePixelSizeOfTheColourLimit) {
  struct Case {
    int bpp_limit;
    platform::PixelCode code;
    std::uint32_t reduce16bit;
  };
  // Limits of 2, 1 and 0 bytes per pixel select 16-bit, 8-bit and 4-bit colour. The 16-bit case
  // also reduces colours; its mask holds 0xCF38 twice because one 32-bit word covers two pixels.
  for (const Case& c : {Case{2, platform::PixelCode::k16bit, 0xCF38CF38},
                        Case{1, platform::PixelCode::k8bit, 0}, Case{0, platform::PixelCode::k4bit, 0}}) {
    SCOPED_TRACE(c.bpp_limit);
    // The limit doubles as seed, so each round starts from a picture different from the one
    // before.
    DrawGradient(0, 800, c.bpp_limit);
    EncoderSettings settings;
    settings.bpp_limit = c.bpp_limit;
    settings.reduce16bit = c.reduce16bit;
    auto encoder = MakeEncoder(settings);
    viewer::ScreenPlayback viewer;
    encoder->GrabScreen();
    viewer.PaintScreen(encoder->GetScreenDelta());
    ASSERT_NE(viewer.Image(), nullptr);
    EXPECT_EQ(viewer.Image()->PixelCode(), static_cast<int>(c.code));
    // Reads the screen afresh on each call, so the same check serves before and after the second
    // drawing.
    const auto expected = [&] {
      const std::vector<std::uint8_t> bytes = Screen(1280, 800);
      std::vector<std::uint32_t> words(1280 * 800);
      std::memcpy(words.data(), bytes.data(), bytes.size());
      return konvero::testing::ExpectedPixels(words, 1280, 800, c.code, 1280, c.reduce16bit);
    };
    // Compares the raw bytes in the reduced pixel format, so a wrong packing fails even where the
    // colours would look alike.
    EXPECT_TRUE(viewer.Image()->Pixels() == expected());
    XSetForeground(dpy_, gc_, 0x40E0A0);
    // The odd left edge matters for 4-bit colour: pixel 333 is the second one in byte 166, so the
    // change begins in the middle of a byte.
    XFillRectangle(dpy_, window_, gc_, 333, 401, 77, 5);
    XSync(dpy_, False);
    encoder->GrabScreen();
    viewer.PaintScreen(encoder->GetScreenDelta());
    EXPECT_TRUE(viewer.Image()->Pixels() == expected());
    viewer::ScreenPlayback late;
    late.PaintScreen(encoder->GetScreen());
    // The joining viewer gets a full picture and the other one got there by updates; both have to
    // show the same image.
    EXPECT_TRUE(desktop::viewer::ToQImage(*late.Image()) == desktop::viewer::ToQImage(*viewer.Image()));
  }
}

// Turns the output off and sets the screen's size (the only way Xvfb changes size).
void Resize(Display* dpy, int width, int height) {
  Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResources(dpy, root);
  // A call with no mode and no outputs switches the controller off. It comes first because RandR
  // refuses a screen size that an active controller does not fit into.
  XRRSetCrtcConfig(dpy, res, res->crtcs[0], CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
  XRRFreeScreenResources(res);
  // The last two values are the physical size in millimetres, here just a plausible quarter of the
  // pixel count.
  XRRSetScreenSize(dpy, root, width, height, width / 4, height / 4);
  XSync(dpy, False);
}

TEST_F(MirrorOnX11, ANewScreenSizeGivesAFullPictureOfThatSize) {
  DrawGradient(0, 800, 3);
  // Goes through ScreenCapture and not a bare encoder, so the reaction to a new screen size is
  // tested along with the encoding.
  ScreenCapture capture(platform::MakeX11Devices(xvfb_->Name()));
  capture.SetEncoderClassName(std::string(kMirrorEncoderName));
  viewer::ScreenPlayback viewer;
  capture.GrabScreen();
  viewer.PaintScreen(capture.GetScreenDelta());
  ASSERT_EQ(viewer.Image()->Width(), 1280);

  Resize(dpy_, 1024, 768);
  // The window is still 1280x800 and the gradient 800 lines high; the server clips both to the new
  // screen.
  DrawGradient(0, 800, 9);
  capture.GrabScreen();
  const pack::Record update = pack::UnpackRecord(capture.GetScreenDelta());
  // The size must come with this delta, since the viewer's old buffer is laid out for 1280 pixels
  // a line.
  ASSERT_TRUE(update.Contains("res"));
  viewer.PaintScreen(capture.GetScreenDelta());
  EXPECT_EQ(viewer.Image()->Width(), 1024);
  EXPECT_EQ(viewer.Image()->Height(), 768);
  EXPECT_TRUE(Shown(viewer) == Screen(1024, 768));

  // Changes after the new size still arrive.
  XSetForeground(dpy_, gc_, 0x00FF00);
  // Ends exactly in the bottom right corner, 1000 + 24 = 1024 and 700 + 68 = 768, where a leftover
  // of the old size would show.
  XFillRectangle(dpy_, window_, gc_, 1000, 700, 24, 68);
  XSync(dpy_, False);
  capture.GrabScreen();
  viewer.PaintScreen(capture.GetScreenDelta());
  EXPECT_TRUE(Shown(viewer) == Screen(1024, 768));
  // Puts back the size the other tests on this shared display expect.
  Resize(dpy_, 1280, 800);
}

}  // namespace
}  // namespace konvero::desktop::host
