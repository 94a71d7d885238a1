// The X11 screen source against what the server itself reports, on a private Xvfb.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/desktop_devices.h"
#include "platform/pixel_format.h"
#include "tests/platform/x11/xvfb_display.h"

// Xlib last: its macros (None, Bool, ...) must not meet the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace konvero::platform {
namespace {

// Paints a known pattern on the root window of a private 320x200 server with plain Xlib, reads it
// back with XGetImage, and expects the screen source to deliver the same pixels in four pixel
// codes. A second test uses no server and checks the error raised when DISPLAY is absent. The
// server starts before the suite's first test and is deleted after its last; the tests reach it
// through the static pointer.
class X11Screen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new konvero::platform::testing::XvfbDisplay("320x200x24"); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  static konvero::platform::testing::XvfbDisplay* xvfb_;
};
konvero::platform::testing::XvfbDisplay* X11Screen::xvfb_ = nullptr;

TEST_F(X11Screen, BandsMatchTheServersPixelsInEveryCodeWithBlackBeyondTheEdges) {
  Display* dpy = XOpenDisplay(xvfb_->Name().c_str());
  ASSERT_NE(dpy, nullptr);
  const Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  // Draws 80 stripes, each 4 pixels wide: x = 4 gives 0x04080C. From x = 256 on the product needs
  // more than 24 bits, and the mask cuts 0x1020300 down to 0x020300.
  for (int x = 0; x < 320; x += 4) {
    XSetForeground(dpy, gc, static_cast<unsigned long>((x * 0x010203) & 0xFFFFFF));
    XFillRectangle(dpy, root, gc, x, 0, 4, 200);
  }
  XSetForeground(dpy, gc, 0xFFFFFF);
  XDrawString(dpy, root, gc, 20, 40, "Konvero", 7);
  // Waits until the server has carried out the drawing. The screen source reads over another
  // connection, and requests are kept in order only within one.
  XSync(dpy, False);
  XImage* reference = XGetImage(dpy, root, 0, 0, 320, 200, AllPlanes, ZPixmap);
  ASSERT_NE(reference, nullptr);

  auto devices = MakeX11Devices(xvfb_->Name());
  auto screen = devices->OpenScreen();
  const ScreenInfo info = screen->Info();
  EXPECT_EQ(info.virtual_desktop, (Rect{0, 0, 320, 200}));
  EXPECT_EQ(info.bits_per_pixel, 32);

  // An area reaching past the right and bottom edges.
  const Rect area{300, 190, 32, 16};
  for (PixelCode code : {PixelCode::k32bit, PixelCode::k16bit, PixelCode::k8bit, PixelCode::k4bit}) {
    SCOPED_TRACE(static_cast<int>(code));
    std::vector<std::uint8_t> band(RowBytes(code, area.width) * area.height);
    ASSERT_TRUE(screen->CopyBand(area, code, band));
    std::vector<std::uint8_t> expected(band.size());
    for (int y = 0; y < area.height; ++y) {
      // Starts black, so pixels off the screen stay 0. Of the 32x16 area only columns 300 to 319
      // and rows 190 to 199 exist.
      std::vector<std::uint32_t> row(area.width, 0);
      for (int x = 0; x < area.width; ++x)
        if (area.left + x < 320 && area.top + y < 200)
          row[x] = static_cast<std::uint32_t>(XGetPixel(reference, area.left + x, area.top + y));
      ConvertRow(code, row.data(), area.width, expected.data() + RowBytes(code, area.width) * y);
    }
    EXPECT_EQ(band, expected);
  }
  XDestroyImage(reference);
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
}

TEST(X11Display, MissingDisplayIsAClearError) {
  const char* saved = std::getenv("DISPLAY");
  // Copied, because the pointer from getenv leads into the environment that unsetenv changes next.
  const std::string restore = saved != nullptr ? saved : "";
  unsetenv("DISPLAY");
  try {
    MakeX11Devices()->OpenScreen();
    ADD_FAILURE() << "opened a screen without a display";
  } catch (const DisplayError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot open display"), std::string::npos);
  }
  if (saved != nullptr) setenv("DISPLAY", restore.c_str(), 1);
}

}  // namespace
}  // namespace konvero::platform
