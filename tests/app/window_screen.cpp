// Test helper for the windows' end to end test, on the X display in $DISPLAY:
//   window_screen marker               paints a grey background with a magenta block at (800, 450), 300 x 200
//   window_screen grab FILE.png        writes the whole screen to a PNG
//   window_screen wait TITLE [SECONDS] waits until a window with this title is mapped
//   window_screen click TITLE X Y      clicks (left button, XTest) at X, Y inside that window
//   window_screen key TITLE KEYSYM     presses and releases a key with that window focused
//   window_screen close TITLE          asks that window to close, as a window manager's close box does
//   window_screen find FILE.png W H    finds the marker, scaled, in a grab: its box must be about W x H
//   window_screen scaled FILE.png MINW finds the marker scaled to at least MINW wide, its shape kept
//   window_screen red FILE.png MIN     at least MIN pure red pixels (a red status text) and no marker
// Qt first: Xlib defines macros (Status, Bool) that Qt's headers use as names.
#include <QImage>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

constexpr int kMarkerX = 800, kMarkerY = 450, kMarkerW = 300, kMarkerH = 200;

std::string TitleOf(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

Window Find(Display* d, Window w, const std::string& title) {
  XWindowAttributes a;
  if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && TitleOf(d, w) == title) return w;
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = n; i-- > 0 && !found;) found = Find(d, children[i], title);
  if (children) XFree(children);
  return found;
}

QImage Grab(Display* d) {
  Window root = DefaultRootWindow(d);
  XWindowAttributes a;
  XGetWindowAttributes(d, root, &a);
  XImage* x = XGetImage(d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  QImage image(a.width, a.height, QImage::Format_RGB32);
  for (int y = 0; y < a.height; ++y)
    for (int px = 0; px < a.width; ++px) image.setPixel(px, y, XGetPixel(x, px, y) & 0xFFFFFF);
  XDestroyImage(x);
  return image;
}

bool IsMarker(QRgb p) {
  return qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) > 200;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string verb = argv[1];
  if ((verb == "find" && argc == 5) || (verb == "scaled" && argc == 4)) {
    QImage image(argv[2]);
    if (image.isNull()) return 2;
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    long count = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (IsMarker(image.pixel(x, y))) {
          left = std::min(left, x), right = std::max(right, x);
          top = std::min(top, y), bottom = std::max(bottom, y);
          ++count;
        }
    const int w = right - left + 1, h = bottom - top + 1;
    if (verb == "scaled") {
      const int min_w = std::atoi(argv[3]);
      std::printf("marker at %d,%d size %dx%d (%ld pixels, %.0f %% of its size); expected at least %d wide\n",
                  left, top, w, h, count, 100.0 * w / kMarkerW, min_w);
      const bool ok = right >= 0 && w >= min_w && std::abs(w * kMarkerH - h * kMarkerW) <= 3 * kMarkerW &&
                      count >= static_cast<long>(w) * h * 9 / 10;
      return ok ? 0 : 1;
    }
    const int want_w = std::atoi(argv[3]), want_h = std::atoi(argv[4]);
    std::printf("marker at %d,%d size %dx%d (%ld pixels); expected about %dx%d\n", left, top, w, h, count,
                want_w, want_h);
    const bool ok = right >= 0 && std::abs(w - want_w) <= 3 && std::abs(h - want_h) <= 3 &&
                    count >= static_cast<long>(w) * h * 9 / 10;
    return ok ? 0 : 1;
  }
  if (verb == "red" && argc == 4) {
    QImage image(argv[2]);
    if (image.isNull()) return 2;
    long red = 0, marker = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QRgb p = image.pixel(x, y);
        if (qRed(p) > 220 && qGreen(p) < 40 && qBlue(p) < 40) ++red;
        if (IsMarker(p)) ++marker;
      }
    std::printf("red pixels %ld, marker pixels %ld\n", red, marker);
    return red >= std::atol(argv[3]) && marker == 0 ? 0 : 1;
  }
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) {
    std::fprintf(stderr, "window_screen: cannot open the display\n");
    return 2;
  }
  Display* d = display.get();
  Window root = DefaultRootWindow(d);
  if (verb == "marker") {
    XWindowAttributes a;
    XGetWindowAttributes(d, root, &a);
    Pixmap pixmap = XCreatePixmap(d, root, a.width, a.height, a.depth);
    GC gc = XCreateGC(d, pixmap, 0, nullptr);
    XSetForeground(d, gc, 0x506070);
    XFillRectangle(d, pixmap, gc, 0, 0, a.width, a.height);
    XSetForeground(d, gc, 0xFF00FF);
    XFillRectangle(d, pixmap, gc, kMarkerX, kMarkerY, kMarkerW, kMarkerH);
    XSetWindowBackgroundPixmap(d, root, pixmap);
    XClearWindow(d, root);
    XFreeGC(d, gc);
    XFreePixmap(d, pixmap);
    XSync(d, False);
    // Keep the background after this client leaves.
    XSetCloseDownMode(d, RetainPermanent);
    return 0;
  }
  if (verb == "grab" && argc == 3) return Grab(d).save(argv[2], "PNG") ? 0 : 1;
  if (verb == "wait" && argc >= 3) {
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
    for (int i = 0; i < seconds * 10; ++i) {
      if (Find(d, root, argv[2])) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "window_screen: no window \"%s\"\n", argv[2]);
    return 1;
  }
  if (verb == "close" && argc == 3) {
    Window w = Find(d, root, argv[2]);
    if (!w) {
      std::fprintf(stderr, "window_screen: no window \"%s\"\n", argv[2]);
      return 1;
    }
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
    return 0;
  }
  if ((verb == "click" && argc == 5) || (verb == "key" && argc == 4)) {
    Window w = Find(d, root, argv[2]);
    if (!w) {
      std::fprintf(stderr, "window_screen: no window \"%s\"\n", argv[2]);
      return 1;
    }
    if (verb == "click") {
      int x, y;
      Window child;
      XTranslateCoordinates(d, w, root, std::atoi(argv[3]), std::atoi(argv[4]), &x, &y, &child);
      XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
      XSync(d, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      XTestFakeButtonEvent(d, 1, True, CurrentTime);
      XTestFakeButtonEvent(d, 1, False, CurrentTime);
    } else {
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
      const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(argv[3]));
      XTestFakeKeyEvent(d, code, True, CurrentTime);
      XTestFakeKeyEvent(d, code, False, CurrentTime);
    }
    XSync(d, False);
    return 0;
  }
  std::fprintf(stderr, "window_screen: unknown command\n");
  return 2;
}
