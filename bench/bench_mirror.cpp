// The change-driven encoder ("Mirror Driver") against the band encoder ("Default (GDI)") in the
// same run, on a private 1920x1080 Xvfb with the presenter's default settings (8-bit colour, one
// band, refine delay 0.5 s), captures paced at 25 per second. Two workloads:
//   still: a still screen where a 40x40 square changes colour every frame;
//   busy:  a terminal scrolling one line per frame and a 400x300 window moving across the screen.
// For each encoder and workload it prints the host's CPU per second (this process, the painting
// left out), the X server's CPU per second, payload bytes per second, and the latency from a
// change (drawn and synced) to the update that carries it being ready, p50 and p99. Targets: on
// "still" the change-driven encoder's host CPU is at most a quarter of the band encoder's at equal
// or lower latency; on "busy" it is no more than the band encoder's.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/host/screen_capture.h"
#include "platform/x11_devices.h"
#include "tests/platform/x11/xvfb_display.h"

// Xlib last: its macros must not meet the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr auto kFrame = std::chrono::milliseconds(40);

double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double ServerCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 15 && in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Draws the workloads from the benchmark's own connection.
class Painter {
 public:
  explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    root_ = DefaultRootWindow(dpy_);
    gc_ = XCreateGC(dpy_, root_, 0, nullptr);
    // A still picture with some detail behind everything.
    for (int y = 0; y < kHeight; y += 8) {
      XSetForeground(dpy_, gc_, static_cast<unsigned long>((y * 0x030201) & 0x7F7F7F));
      XFillRectangle(dpy_, root_, gc_, 0, y, kWidth, 8);
    }
    XSetForeground(dpy_, gc_, 0x000000);
    XFillRectangle(dpy_, root_, gc_, 200, 200, 1200, 60 * 14);
    // The moving window repaints itself from its background pixmap.
    Pixmap pattern = XCreatePixmap(dpy_, root_, 400, 300, DefaultDepth(dpy_, 0));
    for (int y = 0; y < 300; y += 10) {
      XSetForeground(dpy_, gc_, static_cast<unsigned long>(0x305080 + y * 0x000101));
      XFillRectangle(dpy_, pattern, gc_, 0, y, 400, 10);
    }
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixmap = pattern;
    window_ = XCreateWindow(dpy_, root_, 0, 0, 400, 300, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixmap, &a);
    XFreePixmap(dpy_, pattern);
    XSync(dpy_, False);
  }
  ~Painter() {
    XDestroyWindow(dpy_, window_);
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }

  void ShowWindow(bool shown) {
    if (shown)
      XMapRaised(dpy_, window_);
    else
      XUnmapWindow(dpy_, window_);
    XSync(dpy_, False);
  }

  void Still(int frame) {
    XSetForeground(dpy_, gc_, frame % 2 == 0 ? 0xFF2020 : 0x20FF20);
    XFillRectangle(dpy_, root_, gc_, 1800, 20, 40, 40);
    XSync(dpy_, False);
  }

  void Busy(int frame) {
    XCopyArea(dpy_, root_, root_, gc_, 200, 214, 1200, 59 * 14, 200, 200);
    XSetForeground(dpy_, gc_, 0x000000);
    XFillRectangle(dpy_, root_, gc_, 200, 200 + 59 * 14, 1200, 14);
    XSetForeground(dpy_, gc_, 0xD0D0D0);
    const std::string line = "drwxr-xr-x  2 root root  4096 Jan  1 00:00 line-" + std::to_string(frame);
    XDrawString(dpy_, root_, gc_, 204, 200 + 60 * 14 - 3, line.c_str(), static_cast<int>(line.size()));
    const int x = (frame * 8) % (kWidth - 400), y = 100 + (frame * 3) % (kHeight - 500);
    XMoveWindow(dpy_, window_, x, y);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  Window root_ = 0, window_ = 0;
  GC gc_ = nullptr;
};

struct Figures {
  double host_cpu = 0, server_cpu = 0, bytes = 0, p50_ms = 0, p99_ms = 0;
};

Figures Run(const konvero::platform::testing::XvfbDisplay& xvfb, Painter& painter, const std::string& encoder,
            bool busy, double seconds) {
  using namespace konvero;
  desktop::host::ScreenCapture capture(platform::MakeX11Devices(xvfb.Name()));
  capture.SetEncoderClassName(encoder);
  capture.SetBppLimit(1);
  capture.SetReduce16bit(0xCF38CF38);
  capture.SetReduce32bit(0x00E0E0E0);
  capture.SetScreenBlockCount(1);
  capture.SetScreen2BlockCount(4);
  capture.SetScreen2Delay(500);
  capture.GrabScreen();  // the first picture is not measured
  capture.GetScreenDelta();

  std::vector<double> latencies;
  double painting = 0, bytes = 0;
  const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID), server0 = ServerCpuSeconds(xvfb.pid());
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (int frame = 1; std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds);
       ++frame) {
    std::this_thread::sleep_until(next);
    next += kFrame;
    const double paint0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    if (busy)
      painter.Busy(frame);
    else
      painter.Still(frame);
    painting += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - paint0;
    const auto changed = std::chrono::steady_clock::now();
    capture.GrabScreen();
    bytes += static_cast<double>(capture.GetScreenDelta().size());
    latencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - changed).count());
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Figures f;
  f.host_cpu = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - painting) / elapsed;
  f.server_cpu = (ServerCpuSeconds(xvfb.pid()) - server0) / elapsed;
  f.bytes = bytes / elapsed;
  std::sort(latencies.begin(), latencies.end());
  f.p50_ms = latencies[latencies.size() / 2];
  f.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  return f;
}

void Print(const char* workload, const char* encoder, const Figures& f) {
  std::printf(
      "%-6s %-14s host_cpu %6.1f%%  server_cpu %6.1f%%  bytes/s %10.0f  latency p50 %6.2f ms  p99 %6.2f ms\n",
      workload, encoder, 100 * f.host_cpu, 100 * f.server_cpu, f.bytes, f.p50_ms, f.p99_ms);
}

}  // namespace

int main() {
  const double seconds = [] {
    const char* s = std::getenv("MIRROR_SECONDS");
    return s != nullptr ? std::atof(s) : 8.0;
  }();
  konvero::platform::testing::XvfbDisplay xvfb("1920x1080x24");
  Painter painter(xvfb.Name());
  bool met = true;
  for (const bool busy : {false, true}) {
    const char* workload = busy ? "busy" : "still";
    painter.ShowWindow(busy);
    const Figures band = Run(xvfb, painter, "Default (GDI)", busy, seconds);
    const Figures mirror = Run(xvfb, painter, "Mirror Driver", busy, seconds);
    Print(workload, "Default (GDI)", band);
    Print(workload, "Mirror Driver", mirror);
    const double ratio = band.host_cpu > 0 ? mirror.host_cpu / band.host_cpu : 0;
    const bool ok = busy ? mirror.host_cpu <= band.host_cpu
                         : ratio <= 0.25 && mirror.p50_ms <= band.p50_ms && mirror.p99_ms <= band.p99_ms;
    std::printf("%-6s host CPU ratio mirror/band %.3f (target %s) latency p50 %.2f/%.2f p99 %.2f/%.2f: %s\n",
                workload, ratio, busy ? "<= 1" : "<= 0.25, latency not higher", mirror.p50_ms, band.p50_ms,
                mirror.p99_ms, band.p99_ms, ok ? "met" : "NOT met");
    met = met && ok;
  }
  return met ? 0 : 1;
}
