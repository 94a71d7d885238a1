// The root window's background as the desktop picture. Programs that set a picture publish its
// pixmap in the root property _XROOTPMAP_ID; hiding moves that pixmap id into a property of our
// own, so that showing finds it again even from another process of ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/x11_devices.h"

namespace konvero::platform {
namespace {

// Whether the picture is hidden is not remembered in the object: an id in kept_pixmap_ on the
// server is that record, and Hide and Restore answer from what the two properties hold.
class X11DesktopBackground final : public DesktopBackground {
 public:
  explicit X11DesktopBackground(std::unique_ptr<X11Display> display) : display_(std::move(display)) {
    Display* dpy = display_->Native();
    root_ = DefaultRootWindow(dpy);
    // With False the atom is created when nobody has used the name yet, so both can be written
    // later.
    root_pixmap_ = XInternAtom(dpy, "_XROOTPMAP_ID", False);
    kept_pixmap_ = XInternAtom(dpy, "_KONVERO_HIDDEN_WALLPAPER", False);
  }

  // A desktop window would cover whatever the root shows, so a change of the root's background
  // would not be seen.
  bool Available() override { return !DesktopWindowExists(); }

  bool Hide() override {
    if (!Available()) return false;
    const unsigned long pixmap = ReadPixmap(root_pixmap_);
    // Without a published pixmap there would be nothing to bring back. A second Hide also ends
    // here, because the first one deleted the property, so the kept id is not overwritten.
    if (pixmap == 0) return false;
    Display* dpy = display_->Native();
    // The id is stored before the published property goes, so it can still be found if the process
    // ends between the two requests.
    WritePixmap(kept_pixmap_, pixmap);
    XDeleteProperty(dpy, root_, root_pixmap_);
    XSetWindowBackground(dpy, root_, BlackPixel(dpy, DefaultScreen(dpy)));
    // A new background attribute alone repaints nothing; clearing the window draws it.
    XClearWindow(dpy, root_);
    XSync(dpy, False);
    return true;
  }

  bool Restore() override {
    const unsigned long pixmap = ReadPixmap(kept_pixmap_);
    if (pixmap == 0) return false;
    Display* dpy = display_->Native();
    // The kept id is dropped before it is tried, so an id that turns out to be dead is not tried
    // again by the next Restore.
    XDeleteProperty(dpy, root_, kept_pixmap_);
    // The pixmap may have gone with the program that made it.
    const int error = display_->Checked([&] {
      XSetWindowBackgroundPixmap(dpy, root_, pixmap);
      XClearWindow(dpy, root_);
    });
    // The published property is written only after the server has accepted the pixmap, so other
    // programs are not pointed at one that is gone.
    if (error != 0) return false;
    WritePixmap(root_pixmap_, pixmap);
    XSync(dpy, False);
    return true;
  }

 private:
  unsigned long ReadPixmap(Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long pixmap = 0;
    if (XGetWindowProperty(display_->Native(), root_, property, 0, 1, False, XA_PIXMAP, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr) {
      // Xlib hands out 32-bit items as an array of longs, 8 bytes each on 64-bit Linux, hence the
      // cast. A property of another type gives Success with no items, and the result stays 0.
      if (type == XA_PIXMAP && format == 32 && items == 1) pixmap = *reinterpret_cast<unsigned long*>(data);
      XFree(data);
    }
    return pixmap;
  }

  void WritePixmap(Atom property, unsigned long pixmap) {
    XChangeProperty(display_->Native(), root_, property, XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pixmap), 1);
  }

  // A desktop program covers the root window with a window of type desktop.
  bool DesktopWindowExists() {
    Display* dpy = display_->Native();
    const Atom client_list = XInternAtom(dpy, "_NET_CLIENT_LIST", True);
    const Atom window_type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", True);
    const Atom desktop_type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DESKTOP", True);
    // With True an unknown name gives 0: if no client has ever used one of these names, no window
    // can carry the desktop type.
    if (client_list == 0 || window_type == 0 || desktop_type == 0) return false;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    // The length counts 32-bit units, so up to 4096 windows are looked at.
    if (XGetWindowProperty(dpy, root_, client_list, 0, 4096, False, XA_WINDOW, &type, &format, &items, &after,
                           &data) != Success ||
        data == nullptr)
      return false;
    const auto* windows = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long n = 0; n < items && !found; ++n) {
      unsigned char* types = nullptr;
      Atom types_type = 0;
      int types_format = 0;
      unsigned long type_count = 0, type_after = 0;
      // A window closed since the list was read makes this call fail; the error handler only
      // records the error, and the loop goes on with the next window.
      if (XGetWindowProperty(dpy, windows[n], window_type, 0, 16, False, XA_ATOM, &types_type, &types_format,
                             &type_count, &type_after, &types) == Success &&
          types != nullptr) {
        const auto* atoms = reinterpret_cast<const unsigned long*>(types);
        // A window may list several types; one match among them is enough.
        for (unsigned long t = 0; t < type_count; ++t) found = found || atoms[t] == desktop_type;
        XFree(types);
      }
    }
    XFree(data);
    return found;
  }

  std::unique_ptr<X11Display> display_;
  Window root_ = 0;
  Atom root_pixmap_ = 0;
  Atom kept_pixmap_ = 0;
};

// Each call opens a new connection first, so each can raise DisplayError. The loss handler is
// copied into every connection and may therefore run once for each of them, on different threads.
class X11Devices final : public DesktopDevices {
 public:
  X11Devices(std::string name, X11Display::LossHandler on_loss)
      : name_(std::move(name)), on_loss_(std::move(on_loss)) {}
  std::unique_ptr<ScreenSource> OpenScreen() override { return MakeX11ScreenSource(Open()); }
  std::unique_ptr<InputInjector> OpenInput() override { return MakeX11InputInjector(Open()); }
  std::unique_ptr<PointerSource> OpenPointer() override { return MakeX11PointerSource(Open()); }
  std::unique_ptr<DesktopBackground> OpenBackground() override { return MakeX11DesktopBackground(Open()); }
  std::unique_ptr<DamageSource> OpenDamage() override { return MakeX11DamageSource(Open()); }
  std::unique_ptr<ChangeWatcher> OpenChangeWatcher(ChangeWatcher::Listener listener) override {
    return MakeX11ChangeWatcher(Open(), std::move(listener));
  }

 private:
  std::unique_ptr<X11Display> Open() const { return X11Display::Open(name_, on_loss_); }

  std::string name_;
  X11Display::LossHandler on_loss_;
};

}  // namespace

std::unique_ptr<DesktopBackground> MakeX11DesktopBackground(std::unique_ptr<X11Display> display) {
  return std::make_unique<X11DesktopBackground>(std::move(display));
}

// Opens nothing yet: a display that cannot be reached shows up at the first device asked for.
std::unique_ptr<DesktopDevices> MakeX11Devices(std::string display_name,
                                               std::function<void(const std::string&)> on_display_lost) {
  return std::make_unique<X11Devices>(std::move(display_name), std::move(on_display_lost));
}

}  // namespace konvero::platform
