// The change watcher of an X display: on a connection of its own it asks for a damage report of
// every drawing on the root window, for the pointer's shape changes (XFixes) and for every pointer
// move (raw motion of XInput 2), and waits for them with poll() on a thread of its own. A drained
// queue of events is one call of the listener.
//
// Every drawing is reported (raw rectangles), not only the first after the damage was cleared:
// a drawing that lands between a report and the request that clears the damage would otherwise
// be cleared unreported, and the screen could change with nobody told.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/x11_devices.h"

namespace konvero::platform {
namespace {

// An eventfd that wakes the watcher's poll() when it is to stop; closed with the object.
class StopSignal {
 public:
  StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~StopSignal() {
    if (fd_ >= 0) close(fd_);
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Raise() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

class X11ChangeWatcher final : public ChangeWatcher {
 public:
  X11ChangeWatcher(std::unique_ptr<X11Display> display, Listener listener)
      : display_(std::move(display)), listener_(std::move(listener)) {}

  ~X11ChangeWatcher() override {
    stop_.Raise();
    if (thread_.joinable()) thread_.join();
    // A lost connection owns nothing on the server any more.
    if (damage_ != 0 && !display_->Lost())
      display_->Checked([&] { XDamageDestroy(display_->Native(), damage_); });
  }

  X11ChangeWatcher(const X11ChangeWatcher&) = delete;
  X11ChangeWatcher& operator=(const X11ChangeWatcher&) = delete;

  // Asks the server for the reports; false when the display cannot report drawings (the pointer
  // alone is not enough to rest on).
  bool Start() {
    if (!stop_.valid()) return false;
    Display* dpy = display_->Native();
    const Window root = DefaultRootWindow(dpy);
    int error_base = 0, major = 0, minor = 0;
    if (XDamageQueryExtension(dpy, &damage_event_base_, &error_base) == 0 ||
        XDamageQueryVersion(dpy, &major, &minor) == 0)
      return false;
    Damage damage = 0;
    if (display_->Checked([&] { damage = XDamageCreate(dpy, root, XDamageReportRawRectangles); }) != 0 ||
        damage == 0)
      return false;
    damage_ = damage;

    if (XFixesQueryExtension(dpy, &fixes_event_base_, &error_base) != 0) {
      XFixesSelectCursorInput(dpy, root, XFixesDisplayCursorNotifyMask);
      fixes_ = true;
    }
    // Raw motion reports every move of every pointer, whichever window it is over.
    int event_base = 0;
    if (XQueryExtension(dpy, "XInputExtension", &xi_opcode_, &event_base, &error_base) != 0) {
      int xi_major = 2, xi_minor = 0;
      if (XIQueryVersion(dpy, &xi_major, &xi_minor) == Success) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        xi_ = display_->Checked([&] { XISelectEvents(dpy, root, &mask, 1); }) == 0;
      }
    }
    XFlush(dpy);
    watching_.store(true);
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  bool Watching() const override { return watching_.load(); }

 private:
  void Run() {
    Display* dpy = display_->Native();
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    for (;;) {
      // Events already read into Xlib's queue do not make the socket readable: drain first.
      if (Drain()) listener_();
      if (display_->Lost()) break;
      fds[0].revents = fds[1].revents = 0;
      const int ready = poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0) break;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    }
    watching_.store(false);
  }

  // Handles every event the connection has; true when any told of a change.
  bool Drain() {
    Display* dpy = display_->Native();
    bool changed = false, drawn = false;
    while (!display_->Lost() && XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == damage_event_base_ + XDamageNotify) {
        drawn = true;
      } else if (fixes_ && event.type == fixes_event_base_ + XFixesCursorNotify) {
        changed = true;
      } else if (xi_ && event.type == GenericEvent && event.xcookie.extension == xi_opcode_ &&
                 event.xcookie.evtype == XI_RawMotion) {
        changed = true;
      }
    }
    // The server keeps the damaged area until it is cleared; clearing it keeps it small (reports
    // of raw rectangles do not depend on it).
    if (drawn && !display_->Lost()) {
      XDamageSubtract(dpy, damage_, 0, 0);
      XFlush(dpy);
    }
    return changed || drawn;
  }

  std::unique_ptr<X11Display> display_;
  Listener listener_;
  StopSignal stop_;
  Damage damage_ = 0;
  int damage_event_base_ = 0, fixes_event_base_ = 0, xi_opcode_ = 0;
  bool fixes_ = false, xi_ = false;
  std::atomic<bool> watching_{false};
  std::thread thread_;  // last: it starts once everything above is ready, and stops first
};

}  // namespace

std::unique_ptr<ChangeWatcher> MakeX11ChangeWatcher(std::unique_ptr<X11Display> display,
                                                    ChangeWatcher::Listener listener) {
  auto watcher = std::make_unique<X11ChangeWatcher>(std::move(display), std::move(listener));
  if (!watcher->Start()) return nullptr;
  return watcher;
}

}  // namespace konvero::platform
