// One send cycle of the screen capture (grab + delta + pack) on a private 1920x1080 Xvfb: with
// nothing changed, with a terminal-like region scrolling, and with the whole screen changing.
// The peer is the bare floor of the same frame in the same run: XShmGetImage of the root window
// plus memcmp against the previous frame. Each case prints its time as a multiple of that floor
// ("x_floor"); the target for the unchanged cycle is at most 3.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "desktop/host/screen_capture.h"
#include "tests/platform/x11/xvfb_display.h"

// Xlib last: its macros must not meet the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

konvero::platform::testing::XvfbDisplay& Xvfb() {
  static konvero::platform::testing::XvfbDisplay display("1920x1080x24");
  return display;
}

double floor_seconds = 0;  // per frame, set by the floor benchmark which runs first

using Clock = std::chrono::steady_clock;

// Draws on the screen from the benchmark's own connection.
struct Painter {
  Display* dpy = XOpenDisplay(Xvfb().Name().c_str());
  Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  ~Painter() {
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
  }
  void Fill(unsigned long colour) {
    XSetForeground(dpy, gc, colour);
    XFillRectangle(dpy, root, gc, 0, 0, kWidth, kHeight);
    XSync(dpy, False);
  }
  // A terminal of 60 lines in the middle of the screen scrolls by one line.
  void ScrollTerminal(int counter) {
    XCopyArea(dpy, root, root, gc, 200, 214, 1200, 60 * 14, 200, 200);
    XSetForeground(dpy, gc, 0x000000);
    XFillRectangle(dpy, root, gc, 200, 200 + 59 * 14, 1200, 14);
    XSetForeground(dpy, gc, 0xD0D0D0);
    const std::string line = "drwxr-xr-x  2 root root  4096 Jan  1 00:00 line-" + std::to_string(counter);
    XDrawString(dpy, root, gc, 204, 200 + 60 * 14 - 3, line.c_str(), static_cast<int>(line.size()));
    XSync(dpy, False);
  }
};

void BM_Floor_XShmGetImageAndMemcmp(benchmark::State& state) {
  Painter painter;
  painter.Fill(0x336699);
  Display* dpy = painter.dpy;
  XShmSegmentInfo segment{};
  XImage* image = XShmCreateImage(dpy, DefaultVisual(dpy, 0), DefaultDepth(dpy, 0), ZPixmap, nullptr,
                                  &segment, kWidth, kHeight);
  segment.shmid =
      shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * kHeight, IPC_CREAT | 0600);
  segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
  shmctl(segment.shmid, IPC_RMID, nullptr);
  XShmAttach(dpy, &segment);
  std::vector<char> previous(static_cast<std::size_t>(image->bytes_per_line) * kHeight);
  XShmGetImage(dpy, DefaultRootWindow(dpy), image, 0, 0, AllPlanes);
  std::memcpy(previous.data(), image->data, previous.size());
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    XShmGetImage(dpy, DefaultRootWindow(dpy), image, 0, 0, AllPlanes);
    benchmark::DoNotOptimize(std::memcmp(previous.data(), image->data, previous.size()));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  floor_seconds = seconds / static_cast<double>(state.iterations());
  XShmDetach(dpy, &segment);
  image->data = nullptr;
  XDestroyImage(image);
  shmdt(segment.shmaddr);
}

enum class Change { kNone, kScroll, kWhole };

void Cycle(benchmark::State& state, Change change, int bpp_limit) {
  Painter painter;
  painter.Fill(0x202020);
  konvero::desktop::host::ScreenCapture capture(konvero::platform::MakeX11Devices(Xvfb().Name()));
  capture.SetBppLimit(bpp_limit);
  capture.GrabScreen();
  capture.GetScreenDelta();
  int counter = 0;
  double seconds = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    ++counter;
    if (change == Change::kScroll) painter.ScrollTerminal(counter);
    if (change == Change::kWhole) painter.Fill(counter % 2 == 0 ? 0x102030 : 0x304050);
    const auto start = Clock::now();
    capture.GrabScreen();
    const std::string& delta = capture.GetScreenDelta();
    capture.GrabMouse();
    const std::string cursor = capture.GetMouseDelta();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    bytes += delta.size() + cursor.size();
  }
  const double per_cycle = seconds / static_cast<double>(state.iterations());
  state.counters["ms_cycle"] = per_cycle * 1e3;
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  if (floor_seconds > 0) state.counters["x_floor"] = per_cycle / floor_seconds;
}

void BM_Cycle_Unchanged_32bit(benchmark::State& s) {
  Cycle(s, Change::kNone, 4);
}
void BM_Cycle_Unchanged_16bit(benchmark::State& s) {
  Cycle(s, Change::kNone, 2);
}
void BM_Cycle_TerminalScroll_32bit(benchmark::State& s) {
  Cycle(s, Change::kScroll, 4);
}
void BM_Cycle_WholeScreen_32bit(benchmark::State& s) {
  Cycle(s, Change::kWhole, 4);
}

BENCHMARK(BM_Floor_XShmGetImageAndMemcmp)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Cycle_Unchanged_32bit)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Cycle_Unchanged_16bit)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Cycle_TerminalScroll_32bit)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Cycle_WholeScreen_32bit)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
