// The X11 change watcher on a private Xvfb: drawing, pointer moves and pointer shapes wake its
// listener, and a display that dies ends its watching without ending the process.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/desktop_devices.h"
#include "tests/platform/x11/xvfb_display.h"

// Xlib last: its macros (None, Bool, ...) must not meet the headers above.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>

namespace konvero::platform {
namespace {

// Counts the listener's calls and lets a test wait for the next one.
class CallCounter {
 public:
  ChangeWatcher::Listener Listener() {
    return [this] {
      std::lock_guard lock(count_lock_);
      ++count_;
      counted_.notify_all();
    };
  }
  int Count() {
    std::lock_guard lock(count_lock_);
    return count_;
  }
  // Whether a call beyond `seen` came within 10 s.
  bool WaitBeyond(int seen) {
    std::unique_lock lock(count_lock_);
    return counted_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ > seen; });
  }

 private:
  std::mutex count_lock_;  // guards count_
  std::condition_variable counted_;
  int count_ = 0;
};

// A second client of the display, doing what a user's programs would.
class DisplayUser {
 public:
  explicit DisplayUser(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {}
  ~DisplayUser() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  void Draw(unsigned long colour) {
    const Window root = DefaultRootWindow(dpy_);
    GC gc = XCreateGC(dpy_, root, 0, nullptr);
    XSetForeground(dpy_, gc, colour);
    XFillRectangle(dpy_, root, gc, 10, 10, 40, 30);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }
  void MovePointer(int x, int y) {
    XTestFakeMotionEvent(dpy_, -1, x, y, 0);
    XSync(dpy_, False);
  }
  void ChangePointerShape(unsigned shape) {
    const Cursor cursor = XCreateFontCursor(dpy_, shape);
    XDefineCursor(dpy_, DefaultRootWindow(dpy_), cursor);
    XFreeCursor(dpy_, cursor);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

TEST(X11ChangeWatcher, DrawingPointerMovesAndShapeChangesEachWakeTheListener) {
  testing::XvfbDisplay xvfb("320x200x24");
  DisplayUser user(xvfb.Name());
  ASSERT_TRUE(user.ok());
  CallCounter calls;
  auto devices = MakeX11Devices(xvfb.Name());
  std::unique_ptr<ChangeWatcher> watcher = devices->OpenChangeWatcher(calls.Listener());
  ASSERT_NE(watcher, nullptr);
  EXPECT_TRUE(watcher->Watching());

  const std::pair<const char*, std::function<void()>> changes[] = {
      {"drawing", [&] { user.Draw(0xFF0000); }},
      {"drawing again (the report is re-armed)", [&] { user.Draw(0x00FF00); }},
      {"pointer move", [&] { user.MovePointer(100, 80); }},
      {"another pointer move", [&] { user.MovePointer(120, 90); }},
      {"pointer shape", [&] { user.ChangePointerShape(XC_hand2); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    const int seen = calls.Count();
    change();
    EXPECT_TRUE(calls.WaitBeyond(seen)) << "the listener was not called";
  }
  // Drawings in one place, each right after the listener heard of the one before: none may be
  // cleared unreported (as when the damage is cleared after a report arrived).
  for (int n = 0; n < 50; ++n) {
    SCOPED_TRACE(n);
    const int seen = calls.Count();
    user.Draw(n % 2 == 0 ? 0x0000FF : 0xFFFF00);
    ASSERT_TRUE(calls.WaitBeyond(seen)) << "a drawing was not told";
  }
}

TEST(X11ChangeWatcher, StopsWatchingWhenTheDisplayDiesAndClosesQuietly) {
  testing::XvfbDisplay xvfb("320x200x24");
  CallCounter calls;
  auto devices = MakeX11Devices(xvfb.Name(), [](const std::string&) {});
  std::unique_ptr<ChangeWatcher> watcher = devices->OpenChangeWatcher(calls.Listener());
  ASSERT_NE(watcher, nullptr);
  ASSERT_EQ(kill(xvfb.pid(), SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (watcher->Watching() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(watcher->Watching()) << "a watcher of a dead display still claims to watch";
  watcher.reset();  // returns: its thread ended
}

}  // namespace
}  // namespace konvero::platform
