// The pointer of an X display: position from the core protocol, shape and its changes from
// XFixes (a change arrives as an event, so that reading the position allocates nothing).
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "platform/x11_devices.h"

namespace konvero::platform {
namespace {

class X11PointerSource final : public PointerSource {
 public:
  explicit X11PointerSource(std::unique_ptr<X11Display> display) : display_(std::move(display)) {
    Display* dpy = display_->Native();
    root_ = DefaultRootWindow(dpy);
    int error_base = 0;
    fixes_ = XFixesQueryExtension(dpy, &fixes_event_base_, &error_base) != 0;
    if (fixes_) {
      // Selected before the first image is read: a change in between then arrives as an event
      // instead of being missed.
      XFixesSelectCursorInput(dpy, root_, XFixesDisplayCursorNotifyMask);
      if (XFixesCursorImage* image = XFixesGetCursorImage(dpy)) {
        serial_ = image->cursor_serial;
        XFree(image);
      }
    }
  }

  std::optional<PointerState> Read() override {
    Display* dpy = display_->Native();
    // XPending is above 0, so XNextEvent does not block; draining the queue leaves the serial of
    // the latest change.
    while (fixes_ && XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      // Extension events are numbered from a base that the server assigns.
      if (event.type == fixes_event_base_ + XFixesCursorNotify)
        serial_ = reinterpret_cast<XFixesCursorNotifyEvent*>(&event)->cursor_serial;
    }
    Window root_return = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned mask = 0;
    PointerState state;
    // XQueryPointer answers False when the pointer is on another screen than that of root_.
    state.visible =
        XQueryPointer(dpy, root_, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask) != 0;
    state.x = root_x;
    state.y = root_y;
    state.shape_serial = serial_;
    return state;
  }

  bool ReadShape(PointerShape& shape) override {
    if (!fixes_) return false;
    XFixesCursorImage* image = XFixesGetCursorImage(display_->Native());
    if (image == nullptr) return false;
    shape.width = image->width;
    shape.height = image->height;
    shape.hot_x = image->xhot;
    shape.hot_y = image->yhot;
    shape.argb.resize(static_cast<std::size_t>(image->width) * image->height);
    // Xlib hands the pixels over as unsigned long, 8 bytes each on 64-bit Linux, with ARGB in the
    // low 32 bits, so they are narrowed one by one; a plain memcpy would get the spacing wrong.
    for (std::size_t n = 0; n < shape.argb.size(); ++n)
      shape.argb[n] = static_cast<std::uint32_t>(image->pixels[n]);
    shape.name = image->name != nullptr ? image->name : "";
    serial_ = image->cursor_serial;
    // The pixels and the name lie in the same block as the image, so both are taken over before
    // this one XFree.
    XFree(image);
    return true;
  }

 private:
  std::unique_ptr<X11Display> display_;
  Window root_ = 0;
  bool fixes_ = false;
  int fixes_event_base_ = 0;
  // Stays 0 without XFixes.
  unsigned long serial_ = 0;
};

}  // namespace

std::unique_ptr<PointerSource> MakeX11PointerSource(std::unique_ptr<X11Display> display) {
  return std::make_unique<X11PointerSource>(std::move(display));
}

}  // namespace konvero::platform
