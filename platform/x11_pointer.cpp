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
    Display* dpy = display_->native();
    root_ = DefaultRootWindow(dpy);
    int errorBase = 0;
    fixes_ = XFixesQueryExtension(dpy, &fixesEventBase_, &errorBase) != 0;
    if (fixes_) {
      XFixesSelectCursorInput(dpy, root_, XFixesDisplayCursorNotifyMask);
      if (XFixesCursorImage* image = XFixesGetCursorImage(dpy)) {
        serial_ = image->cursor_serial;
        XFree(image);
      }
    }
  }

  std::optional<PointerState> Read() override {
    Display* dpy = display_->native();
    while (fixes_ && XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == fixesEventBase_ + XFixesCursorNotify)
        serial_ = reinterpret_cast<XFixesCursorNotifyEvent*>(&event)->cursor_serial;
    }
    Window rootReturn = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    PointerState state;
    state.visible = XQueryPointer(dpy, root_, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask) != 0;
    state.x = rootX;
    state.y = rootY;
    state.shapeSerial = serial_;
    return state;
  }

  bool ReadShape(PointerShape& shape) override {
    if (!fixes_) return false;
    XFixesCursorImage* image = XFixesGetCursorImage(display_->native());
    if (image == nullptr) return false;
    shape.width = image->width;
    shape.height = image->height;
    shape.hotX = image->xhot;
    shape.hotY = image->yhot;
    shape.argb.resize(static_cast<std::size_t>(image->width) * image->height);
    for (std::size_t n = 0; n < shape.argb.size(); ++n) shape.argb[n] = static_cast<std::uint32_t>(image->pixels[n]);
    shape.name = image->name != nullptr ? image->name : "";
    serial_ = image->cursor_serial;
    XFree(image);
    return true;
  }

 private:
  std::unique_ptr<X11Display> display_;
  Window root_ = 0;
  bool fixes_ = false;
  int fixesEventBase_ = 0;
  unsigned long serial_ = 0;
};

}  // namespace

std::unique_ptr<PointerSource> MakeX11PointerSource(std::unique_ptr<X11Display> display) {
  return std::make_unique<X11PointerSource>(std::move(display));
}

}  // namespace konvero::platform
