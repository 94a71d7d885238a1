// Test helper for the meeting end to end test, on the X display in $DISPLAY:
//   meeting_screen draw SEED              paints a known picture as the root window's background
//   meeting_screen compare FILE.png [--reduce8]
//                                         compares a viewer's snapshot with the screen, exactly or
//                                         against the screen reduced to the 8-bit band palette;
//                                         the area around the pointer is left out (the snapshot
//                                         paints the remote pointer there)
// Qt first: Xlib defines macros (Status, Bool) that Qt's headers use as names.
#include <QImage>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/pixel_format.h"

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
struct ImageDestroyer {
  void operator()(XImage* i) const { XDestroyImage(i); }
};

// Blocks of 16 x 16 pixels in many colours, with a grey ramp along the top band.
uint32_t Pattern(unsigned seed, int x, int y) {
  if (y < 32) return static_cast<uint32_t>((x * 255 / 1279) * 0x010101);
  uint32_t h =
      seed * 2654435761u ^ static_cast<uint32_t>(x / 16) * 40503u ^ static_cast<uint32_t>(y / 16) * 9973u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return h & 0xFFFFFF;
}

int Draw(Display* d, unsigned seed) {
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                               ZPixmap, 0, static_cast<char*>(std::malloc(static_cast<size_t>(w) * h * 4)),
                               static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
  const std::unique_ptr<XImage, ImageDestroyer> owner(image);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) XPutPixel(image, x, y, Pattern(seed, x, y));
  const Pixmap pixmap = XCreatePixmap(d, root, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                      static_cast<unsigned>(DefaultDepth(d, screen)));
  XPutImage(d, pixmap, DefaultGC(d, screen), image, 0, 0, 0, 0, static_cast<unsigned>(w),
            static_cast<unsigned>(h));
  // The window keeps its own reference to the background.
  XSetWindowBackgroundPixmap(d, root, pixmap);
  XFreePixmap(d, pixmap);
  XClearWindow(d, root);
  XSync(d, False);
  return 0;
}

int Compare(Display* d, const char* file, bool reduce8) {
  QImage snapshot;
  if (!snapshot.load(file, "PNG")) {
    std::fprintf(stderr, "cannot read %s\n", file);
    return 2;
  }
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  if (snapshot.width() != w || snapshot.height() != h) {
    std::fprintf(stderr, "%s is %dx%d, the screen %dx%d\n", file, snapshot.width(), snapshot.height(), w, h);
    return 1;
  }
  const std::unique_ptr<XImage, ImageDestroyer> image(
      XGetImage(d, root, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap));
  Window root_return, child;
  int px = -1000, py = -1000, wx, wy;
  unsigned mask;
  XQueryPointer(d, root, &root_return, &child, &px, &py, &wx, &wy, &mask);
  const auto& palette = konvero::platform::BandPalette256();
  long differing = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (std::abs(x - px) <= 40 && std::abs(y - py) <= 40) continue;
      uint32_t expected = static_cast<uint32_t>(XGetPixel(image.get(), x, y)) & 0xFFFFFF;
      if (reduce8) {
        const auto& e = palette[konvero::platform::ToPaletteIndex256(expected)];
        expected = (uint32_t{e.red} << 16) | (uint32_t{e.green} << 8) | e.blue;
      }
      const uint32_t actual = snapshot.pixel(x, y) & 0xFFFFFF;
      if (actual != expected && differing++ < 5)
        std::fprintf(stderr, "%s: pixel %d,%d is %06x, expected %06x\n", file, x, y, actual, expected);
    }
  }
  if (differing) {
    std::fprintf(stderr, "%s: %ld pixels differ from the screen\n", file, differing);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: meeting_screen draw SEED | compare FILE.png [--reduce8]\n");
    return 2;
  }
  const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) {
    std::fprintf(stderr, "cannot open display\n");
    return 2;
  }
  if (std::strcmp(argv[1], "draw") == 0)
    return Draw(display.get(), static_cast<unsigned>(std::stoul(argv[2])));
  if (std::strcmp(argv[1], "compare") == 0)
    return Compare(display.get(), argv[2], argc > 3 && std::strcmp(argv[3], "--reduce8") == 0);
  std::fprintf(stderr, "unknown command %s\n", argv[1]);
  return 2;
}
