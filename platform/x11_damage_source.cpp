// The damage source of an X display: the server's damage reports on the root window (one report
// per drawing, raw rectangles) become change records, and the surface is read with XShm, only the
// part that is asked for.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "platform/damage_source.h"
#include "platform/x11_devices.h"
#include "platform/x11_screen_geometry.h"
#include "platform/x11_shared_image.h"

namespace konvero::platform {
namespace {

// The constructor only probes what the display can do. Attach creates the damage object and the
// shared surface, Collect turns queued reports into ring records, Read fetches pixels, and Detach
// undoes Attach. A non-zero damage_ is what marks the source as attached.
class X11DamageSource final : public DamageSource {
 public:
  explicit X11DamageSource(std::unique_ptr<X11Display> display)
      : display_(std::move(display)), ring_(std::make_unique<ChangeRing>()) {
    Display* dpy = display_->Native();
    root_ = DefaultRootWindow(dpy);
    int error_base = 0, major = 0, minor = 0;
    Bool pixmaps = False;
    // The second call runs only when the extension exists; it also settles the version with the
    // server, which must come before other damage requests.
    damage_available_ = XDamageQueryExtension(dpy, &damage_event_base_, &error_base) != 0 &&
                        XDamageQueryVersion(dpy, &major, &minor) != 0;
    shm_available_ = XShmQueryVersion(dpy, &major, &minor, &pixmaps) != 0;
    int randr_event_base = 0;
    randr_available_ = XRRQueryExtension(dpy, &randr_event_base, &error_base) != 0;
    Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
    // Read copies pixels without converting them, so the display must already hold red, green and
    // blue in these bytes.
    true_colour_ = visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF;
  }

  ~X11DamageSource() override { Detach(); }

  bool Attach() override {
    // Attaching again starts from nothing: the old damage object, its queued reports and the
    // surface go first.
    Detach();
    if (!damage_available_ || !shm_available_ || !true_colour_) return false;
    Display* dpy = display_->Native();
    const ScreenInfo info = Info();
    // Sized for the whole desktop so that ordinary reads reuse it: 1920 x 1080 takes 8,294,400
    // bytes.
    surface_ = X11SharedImage::Make(*display_, SurfaceBytes(info.virtual_desktop));
    if (surface_ == nullptr) return false;
    Damage damage = 0;
    if (display_->Checked([&] { damage = XDamageCreate(dpy, root_, XDamageReportRawRectangles); }) != 0 ||
        damage == 0) {
      surface_.reset();
      return false;
    }
    damage_ = damage;
    // Records of an earlier attachment are dropped. A reference taken from ring() before this call
    // is no longer valid.
    ring_ = std::make_unique<ChangeRing>();
    return true;
  }

  void Detach() override {
    // A lost connection owns nothing on the server any more, and every call on it fails anyway.
    if (damage_ != 0 && !display_->Lost()) {
      // Checked waits for the server, so the last reports are already in the queue when the loop
      // below empties it.
      display_->Checked([&] { XDamageDestroy(display_->Native(), damage_); });
      // Reports still queued belong to the old damage object.
      XEvent event;
      while (XPending(display_->Native()) > 0) XNextEvent(display_->Native(), &event);
    }
    damage_ = 0;
    surface_.reset();
  }

  bool attached() const override { return damage_ != 0; }

  ScreenInfo Info() override {
    X11UpdateScreenGeometry(*display_, root_, randr_available_, info_);
    info_.bits_per_pixel = 32;
    return info_;
  }

  std::string DesktopName() const override { return display_->Name(); }

  void Collect() override {
    if (damage_ == 0 || display_->Lost()) return;
    Display* dpy = display_->Native();
    // One round trip: every report of a drawing done before now is in our queue afterwards.
    XSync(dpy, False);
    XEvent event;
    while (XPending(dpy) > 0) {
      XNextEvent(dpy, &event);
      // Extension event numbers are assigned by the server at run time, hence the base added to
      // XDamageNotify.
      if (event.type != damage_event_base_ + XDamageNotify) continue;
      const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
      ring_->Put({change_op::kDraw, {notify.area.x, notify.area.y, notify.area.width, notify.area.height}});
    }
  }

  const ChangeRing& ring() const override { return *ring_; }

  bool Read(const Rect& area, std::span<std::uint8_t> out, std::size_t stride) override {
    // An empty area counts as read, even when detached, and leaves the output untouched.
    if (area.empty()) return true;
    const std::size_t row = static_cast<std::size_t>(area.width) * 4;
    // The last row needs no padding after it: 100 x 10 pixels with a stride of 512 need 512 * 9 +
    // 400 = 5008 bytes, not 5120.
    if (stride < row || out.size() < stride * (area.height - 1) + row) return false;
    if (damage_ == 0) return false;
    const std::size_t bytes = row * area.height;
    // An area larger than the surface, as after the desktop grew, gets a new one. If that fails
    // the surface stays null, and the next read tries again.
    if (surface_ == nullptr || surface_->capacity() < bytes) {
      surface_.reset();
      surface_ = X11SharedImage::Make(*display_, bytes);
      if (surface_ == nullptr) return false;
    }
    if (!surface_->Get(root_, area)) return false;
    const std::uint8_t* from = surface_->pixels();
    // Rows lie in the surface without gaps, so an equal stride allows one copy; otherwise each row
    // is placed separately and the padding between rows keeps its old bytes.
    if (stride == row) {
      std::memcpy(out.data(), from, bytes);
    } else {
      for (int y = 0; y < area.height; ++y) std::memcpy(out.data() + stride * y, from + row * y, row);
    }
    return true;
  }

 private:
  static std::size_t SurfaceBytes(const Rect& desktop) {
    // The cast comes first so that the product is computed in size_t and not in int. An empty
    // desktop still asks for 4 bytes instead of none.
    return std::max<std::size_t>(static_cast<std::size_t>(desktop.width) * desktop.height * 4, 4);
  }

  // Declared first and so destroyed last: the connection outlives the surface made on it.
  std::unique_ptr<X11Display> display_;
  Window root_ = 0;
  int damage_event_base_ = 0;
  bool damage_available_ = false, shm_available_ = false, randr_available_ = false, true_colour_ = false;
  Damage damage_ = 0;
  std::unique_ptr<X11SharedImage> surface_;
  std::unique_ptr<ChangeRing> ring_;
  ScreenInfo info_{};
};

}  // namespace

// A display without the needed extensions still gives an object here; Attach is what answers
// false.
std::unique_ptr<DamageSource> MakeX11DamageSource(std::unique_ptr<X11Display> display) {
  return std::make_unique<X11DamageSource>(std::move(display));
}

}  // namespace konvero::platform
