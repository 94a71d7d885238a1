// A marker for the meeting benchmark: a small borderless window whose colour flips at a steady pace.
// After each flip has reached the X server (XSync), it prints the CLOCK_MONOTONIC time in seconds,
// one line per flip, so that a viewer's trace can tell when the change showed on its picture.
//
//   meeting_marker X Y SIZE INTERVAL_MS COUNT
//
// Runs until COUNT flips are done or it is terminated; the display comes from $DISPLAY.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace {

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void SleepMs(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s X Y SIZE INTERVAL_MS COUNT\n", argv[0]);
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]), size = std::atoi(argv[3]);
  const long interval = std::atol(argv[4]);
  const long count = std::atol(argv[5]);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "meeting_marker: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  // Pure red and pure blue stay apart in any reduced palette.
  const unsigned long colors[2] = {0xff0000, 0x0000ff};
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = colors[0];
  const Window window = XCreateWindow(display, RootWindow(display, screen), x, y, static_cast<unsigned>(size),
                                      static_cast<unsigned>(size), 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window);
  XSync(display, False);
  SleepMs(interval);
  for (long i = 0; i < count; ++i) {
    XSetWindowBackground(display, window, colors[(i + 1) % 2]);
    XClearWindow(display, window);
    XRaiseWindow(display, window);
    XSync(display, False);
    std::printf("%.6f\n", Now());
    std::fflush(stdout);
    // A varying pause, so that the flips fall on every phase of the presenter's frame pacing.
    SleepMs(interval + (i * 7919) % (interval / 2 + 1));
  }
  XCloseDisplay(display);
  return 0;
}
