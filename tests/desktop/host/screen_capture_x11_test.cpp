// The capture on a private Xvfb: drawn content through capture, pack and decode; the pointer
// after synthesised moves and cursor changes; injected keys and clicks arriving in a window.
#include <gtest/gtest.h>

#include <QImage>
#include <chrono>
#include <functional>

#include "desktop/host/screen_capture.h"
#include "tests/desktop/host/host_test_support.h"
#include "tests/platform/x11/xvfb_display.h"

// Xlib last: its macros (None, Bool, ...) must not meet the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

// The capture has a KeyPress operation; Xlib's event number keeps another name here.
constexpr int kKeyPressEvent = KeyPress;
#undef KeyPress

namespace konvero::desktop::host {
namespace {

using platform::PixelCode;

class CaptureOnX11 : public ::testing::Test {
 protected:
  // One server serves the whole suite, while each test opens its own connection in SetUp. What a
  // test leaves on the screen would be seen by the next one.
  static void SetUpTestSuite() { xvfb_ = new konvero::platform::testing::XvfbDisplay("1280x800x24"); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    dpy_ = XOpenDisplay(xvfb_->Name().c_str());
    ASSERT_NE(dpy_, nullptr);
    root_ = DefaultRootWindow(dpy_);
  }
  void TearDown() override {
    // The id is 0 when a test opened no window. Destroying the window uncovers the root for the
    // next test.
    if (window_ != 0) XDestroyWindow(dpy_, window_);
    XCloseDisplay(dpy_);
  }

  // A window over the whole screen that reports keys and buttons.
  void OpenWindow() {
    XSetWindowAttributes attributes{};
    // Keeps the window out of a window manager's hands, so it is mapped at once and exactly at 0,
    // 0. Window coordinates are then equal to screen coordinates, which the click test relies on.
    attributes.override_redirect = True;
    attributes.background_pixel = 0x202020;
    attributes.event_mask =
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | ExposureMask;
    window_ = XCreateWindow(dpy_, root_, 0, 0, 1280, 800, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XMapRaised(dpy_, window_);
    XSync(dpy_, False);
    // X gives the focus only to a viewable window and answers with an error otherwise, so mapping
    // has to come first.
    XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
    // The capture talks to the server over another connection. Waiting here makes sure the window
    // and its focus are in place before that connection is used.
    XSync(dpy_, False);
  }

  // Waits (up to a deadline) for an event of the window that `wanted` accepts.
  bool WaitFor(const std::function<bool(const XEvent&)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      // XNextEvent would block on an empty queue and overrun the deadline, so it is called only
      // while events are pending.
      while (XPending(dpy_) > 0) {
        XEvent event;
        XNextEvent(dpy_, &event);
        // Events that are not accepted are dropped for good. Successive waits must therefore ask
        // for events in the order in which they arrive.
        if (wanted(event)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  static konvero::platform::testing::XvfbDisplay* xvfb_;
  Display* dpy_ = nullptr;
  Window root_ = 0;
  Window window_ = 0;
};
konvero::platform::testing::XvfbDisplay* CaptureOnX11::xvfb_ = nullptr;

TEST_F(CaptureOnX11, DrawnScreenDecodesToTheSamePixelsInEveryPixelCode) {
  OpenWindow();
  GC gc = XCreateGC(dpy_, window_, 0, nullptr);
  XSetForeground(dpy_, gc, 0xC04020);
  XFillRectangle(dpy_, window_, gc, 100, 100, 300, 200);
  for (int x = 0; x < 1280; ++x) {
    // A grey ramp with its blue part inverted: column 1 gives 0x010101 ^ 0x0000FF = 0x0101FE. It
    // repeats every 256 columns and brings many more colours than the flat rectangle.
    XSetForeground(dpy_, gc, static_cast<unsigned long>(x % 256) * 0x010101 ^ 0x0000FF);
    XDrawLine(dpy_, window_, gc, x, 500, x, 560);
  }
  XSetForeground(dpy_, gc, 0xFFFFFF);
  for (int line = 0; line < 10; ++line)
    XDrawString(dpy_, window_, gc, 20, 620 + 14 * line, "ls -l /usr/bin", 14);
  // Drawing requests are buffered. They must be carried out before other connections read the
  // screen.
  XSync(dpy_, False);
  // Reading the root includes the windows shown on it, so this is the true picture to compare
  // with, taken without the capture.
  XImage* reference = XGetImage(dpy_, root_, 0, 0, 1280, 800, AllPlanes, ZPixmap);
  ASSERT_NE(reference, nullptr);
  std::vector<std::uint32_t> screen(1280 * 800);
  for (int y = 0; y < 800; ++y)
    for (int x = 0; x < 1280; ++x)
      screen[y * 1280 + x] = static_cast<std::uint32_t>(XGetPixel(reference, x, y));
  XDestroyImage(reference);
  XFreeGC(dpy_, gc);

  struct Case {
    int bpp_limit;
    std::uint32_t mask;
    PixelCode code;
  };
  // The limits 4, 2, 1 and 0 choose 32, 16, 8 and 4 bit pixels. The 16 bit case alone also has a
  // mask, which ExpectedPixels is given too.
  for (const Case& c : {Case{4, 0, PixelCode::k32bit}, Case{2, 0xCF38CF38, PixelCode::k16bit},
                        Case{1, 0, PixelCode::k8bit}, Case{0, 0, PixelCode::k4bit}}) {
    SCOPED_TRACE(c.bpp_limit);
    ScreenCapture capture(platform::MakeX11Devices(xvfb_->Name()));
    capture.SetBppLimit(c.bpp_limit);
    capture.SetReduce16bit(c.mask);
    capture.SetScreenBlockCount(4);
    // Far above the 1280 * 800 * 4 = 4,096,000 bytes of the raw picture, so the size limit does
    // not hold back any of the four blocks expected below.
    capture.SetMaxTotalSize(1 << 30);
    capture.GrabScreen();
    konvero::testing::DecodedScreen viewer;
    EXPECT_EQ(viewer.Apply(capture.GetScreenDelta()).size(), 4u);
    EXPECT_EQ(viewer.bytes, static_cast<int>(c.code));
    EXPECT_TRUE(viewer.pixels == konvero::testing::ExpectedPixels(screen, 1280, 800, c.code, 1280, c.mask));
    capture.GrabScreen();
    // Nothing was drawn between the two grabs, so there is no second payload.
    EXPECT_TRUE(capture.GetScreenDelta().empty());
  }
}

TEST_F(CaptureOnX11, PointerPositionUserAndShapeFollowTheScreen) {
  OpenWindow();
  ScreenCapture capture(platform::MakeX11Devices(xvfb_->Name()));
  // Pointer positions are relative to the captured area, so the screen has to be grabbed before
  // the pointer.
  capture.GrabScreen();
  capture.MouseMove("ann", 200, 150);
  capture.GrabMouse();
  const pack::Record first = pack::UnpackRecord(capture.GetMouseDelta());
  EXPECT_EQ(first.AsInteger("X"), 200);
  EXPECT_EQ(first.AsInteger("Y"), 150);
  EXPECT_EQ(first.AsText("U"), "ann");

  // A cursor of our own: hot spot and bitmaps that read back as images.
  Pixmap source = XCreatePixmap(dpy_, window_, 16, 16, 1);
  Pixmap mask = XCreatePixmap(dpy_, window_, 16, 16, 1);
  GC gc = XCreateGC(dpy_, source, 0, nullptr);
  // A new GC draws with 0, which would leave both fills without a single set bit.
  XSetForeground(dpy_, gc, 1);
  XFillRectangle(dpy_, source, gc, 0, 0, 16, 16);
  // Covers columns 0 to 7, which is why the checks below look at column 2 and at column 12.
  XFillRectangle(dpy_, mask, gc, 0, 0, 8, 16);
  XColor white{}, black{};
  white.red = white.green = white.blue = 0xFFFF;
  // White is the foreground and the source is filled, so the covered half is white. The hot spot
  // is 3, 5.
  Cursor own = XCreatePixmapCursor(dpy_, source, mask, &white, &black, 3, 5);
  // A window's cursor shows only while the pointer is over it. The move to 200, 150 has put it
  // there.
  XDefineCursor(dpy_, window_, own);
  XSync(dpy_, False);
  pack::Record shape;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!shape.Contains("HX") && std::chrono::steady_clock::now() < deadline) {
    capture.GrabMouse();
    const std::string delta = capture.GetMouseDelta();
    // An empty delta must not be unpacked. Once the shape has been reported it is not sent again,
    // so the record that holds it is kept and ends the loop.
    if (!delta.empty()) shape = pack::UnpackRecord(delta);
  }
  ASSERT_TRUE(shape.Contains("HX"));
  EXPECT_EQ(shape.AsInteger("HX"), 3);
  EXPECT_EQ(shape.AsInteger("HY"), 5);
  // A reference into `shape`, as is the mask below, so the record must outlive both.
  const std::string& image = shape["I"].Bytes();
  const std::string& mask_bits = shape["M"].Bytes();
  const QImage colour =
      QImage::fromData(reinterpret_cast<const uchar*>(image.data()), static_cast<int>(image.size()), "BMP");
  const QImage mask_image = QImage::fromData(reinterpret_cast<const uchar*>(mask_bits.data()),
                                             static_cast<int>(mask_bits.size()), "BMP");
  ASSERT_FALSE(colour.isNull());
  ASSERT_FALSE(mask_image.isNull());
  EXPECT_EQ(colour.size(), QSize(16, 16));
  // Setting the alpha bits on the pixel leaves just the colour to compare, whatever alpha the
  // image format gives.
  EXPECT_EQ(qRgb(255, 255, 255), colour.pixel(2, 2) | 0xFF000000);
  EXPECT_EQ(mask_image.pixel(2, 2) | 0xFF000000, qRgb(0, 0, 0));         // covered
  EXPECT_EQ(mask_image.pixel(12, 2) | 0xFF000000, qRgb(255, 255, 255));  // shows through

  // A named shape is sent as a standard cursor.
  Cursor text = XCreateFontCursor(dpy_, XC_xterm);
  // The name is attached to the cursor through XFixes, and the capture chooses the number in "C"
  // by it.
  XFixesSetCursorName(dpy_, text, "xterm");
  XDefineCursor(dpy_, window_, text);
  XSync(dpy_, False);
  pack::Record named;
  const auto deadline2 = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!named.Contains("C") && std::chrono::steady_clock::now() < deadline2) {
    capture.GrabMouse();
    const std::string delta = capture.GetMouseDelta();
    if (!delta.empty()) named = pack::UnpackRecord(delta);
  }
  EXPECT_EQ(named.AsInteger("C"), 4);
  XFreeGC(dpy_, gc);
  XFreePixmap(dpy_, source);
  XFreePixmap(dpy_, mask);
}

TEST_F(CaptureOnX11, InjectedKeysAndClicksArriveInTheWindow) {
  OpenWindow();
  ScreenCapture capture(platform::MakeX11Devices(xvfb_->Name()));
  // The region starts at 100, 50, so the click at 10, 20 has to arrive at 110, 70.
  capture.SetFixedRegion({100, 50, 500, 450});
  capture.GrabScreen();

  capture.MouseDown("ann", 10, 20, 0);
  capture.MouseUp("ann", 10, 20, 0);
  EXPECT_TRUE(WaitFor([](const XEvent& e) {
    // The viewer's button 0 is button 1 in X. Waiting for the release also takes the press out of
    // the queue.
    return e.type == ButtonRelease && e.xbutton.button == 1 && e.xbutton.x == 110 && e.xbutton.y == 70;
  }));
  capture.MouseWheel(-120);
  // X reports the wheel as buttons, and a turn down by one notch is button 5.
  EXPECT_TRUE(WaitFor([](const XEvent& e) { return e.type == ButtonPress && e.xbutton.button == 5; }));

  const auto keysym_of = [this](const XEvent& e) {
    // Column 1 of the key map holds the symbol with Shift, so 'q' and 'Z' can be told apart. The
    // cast is needed because XLookupKeysym takes a pointer to a non-const event.
    return XLookupKeysym(const_cast<XKeyEvent*>(&e.xkey), (e.xkey.state & ShiftMask) ? 1 : 0);
  };
  capture.KeyDown('Q');
  capture.KeyUp('Q');
  // The code 'Q' names the key and not the letter: without Shift it types a small q.
  EXPECT_TRUE(WaitFor([&](const XEvent& e) { return e.type == kKeyPressEvent && keysym_of(e) == 'q'; }));
  // Neither character has a key to fall back on, so both must come from the keyboard map with
  // Shift. The presses of Shift itself are passed over by the waits.
  capture.KeyPress("Z!", 0);
  EXPECT_TRUE(WaitFor([&](const XEvent& e) { return e.type == kKeyPressEvent && keysym_of(e) == 'Z'; }));
  EXPECT_TRUE(WaitFor([&](const XEvent& e) { return e.type == kKeyPressEvent && keysym_of(e) == '!'; }));
  capture.LWinKey('E');
  EXPECT_TRUE(WaitFor([&](const XEvent& e) {
    // Looked up without Shift, so the key itself is compared. The Mod4 bit shows that the Windows
    // key was still down when E arrived.
    return e.type == kKeyPressEvent && XLookupKeysym(const_cast<XKeyEvent*>(&e.xkey), 0) == XK_e &&
           (e.xkey.state & Mod4Mask) != 0;
  }));
}

}  // namespace
}  // namespace konvero::desktop::host
