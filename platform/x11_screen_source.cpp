// The screen of an X display, read from the root window: XShm when the server shares memory with
// us, XGetImage otherwise.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "platform/x11_devices.h"
#include "platform/x11_screen_geometry.h"
#include "platform/x11_shared_image.h"

namespace konvero::platform {
namespace {

// XDestroyImage frees the pixel data along with the structure, which suits images from XGetImage;
// the shared image has its own cleanup, as its pixels lie in a shared segment.
struct ImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

// Areas that only touch count as empty. {-10, 0, 100, 50} against {0, 0, 1920, 1080} has its right
// edge at 90 and gives {0, 0, 90, 50}.
Rect Intersect(const Rect& a, const Rect& b) {
  const int left = std::max(a.left, b.left), top = std::max(a.top, b.top);
  const int right = std::min(a.Right(), b.Right()), bottom = std::min(a.Bottom(), b.Bottom());
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

class X11ScreenSource final : public ScreenSource {
 public:
  explicit X11ScreenSource(std::unique_ptr<X11Display> display) : display_(std::move(display)) {
    Display* dpy = display_->Native();
    root_ = DefaultRootWindow(dpy);
    int format = 0;
    Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
    const int depth = DefaultDepth(dpy, DefaultScreen(dpy));
    int count = 0;
    if (XPixmapFormatValues* formats = XListPixmapFormats(dpy, &count)) {
      for (int n = 0; n < count; ++n)
        if (formats[n].depth == depth) format = formats[n].bits_per_pixel;
      XFree(formats);
    }
    // Read() hands pixels out as 32-bit words with red in bits 16 to 23, green in 8 to 15 and blue
    // in 0 to 7; a screen stored otherwise is refused here, at construction.
    if (format != 32 || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
        visual->blue_mask != 0xFF)
      throw DisplayError("display \"" + display_->Name() + "\" has no 32-bit true-colour screen");
    bits_per_pixel_ = format;
    int major = 0, minor = 0;
    Bool pixmaps = False;
    // This tells that the server knows the extension, not that it can attach our memory; Read()
    // finds that out.
    shm_available_ = XShmQueryVersion(dpy, &major, &minor, &pixmaps) != 0;
    int event_base = 0, error_base = 0;
    randr_available_ = XRRQueryExtension(dpy, &event_base, &error_base) != 0;
  }

  ScreenInfo Info() override {
    X11UpdateScreenGeometry(*display_, root_, randr_available_, info_);
    info_.bits_per_pixel = bits_per_pixel_;
    return info_;
  }

  std::string DesktopName() const override { return display_->Name(); }

  bool CopyBand(const Rect& area, PixelCode code, std::span<std::uint8_t> out) override {
    const std::size_t row_bytes = RowBytes(code, area.width);
    if (out.size() < row_bytes * static_cast<std::size_t>(area.height)) return false;
    // The size comes from the last Info() call; it is asked for here only if none is known yet, so
    // a resize shows after the next Info().
    const Rect visible =
        Intersect(area, info_.virtual_desktop.empty() ? Info().virtual_desktop : info_.virtual_desktop);
    if (visible.empty()) {
      std::memset(out.data(), 0, row_bytes * static_cast<std::size_t>(area.height));
      return true;
    }
    const std::uint32_t* pixels = Read(visible);
    if (pixels == nullptr) return false;
    // When the area passes the right edge alone, the visible rows still start at its own corner
    // and can be converted straight from the source. On a 1920 wide screen, {1900, 0, 64, 16}
    // passes 20 pixels per row with an output width of 64.
    if (visible == area ||
        (visible.left == area.left && visible.top == area.top && visible.height == area.height)) {
      ConvertRows(pixels, static_cast<std::size_t>(visible.width), visible.width, visible.height, code,
                  area.width, out, row_);
      return true;
    }
    // The area reaches past the screen on the left, top or bottom: black rows and edges.
    if (row_.size() < static_cast<std::size_t>(area.width)) row_.assign(area.width, 0);
    for (int y = 0; y < area.height; ++y) {
      // Cleared for each row, or the pixels of the row before would show again in rows below the
      // screen.
      std::fill(row_.begin(), row_.begin() + area.width, 0u);
      // With area {-10, -5, 100, 20}, rows 0 to 4 stay black and row 5 takes screen row 0, written
      // 10 pixels in.
      const int sy = area.top + y;
      if (sy >= visible.top && sy < visible.Bottom())
        std::memcpy(row_.data() + (visible.left - area.left),
                    pixels + static_cast<std::size_t>(sy - visible.top) * visible.width,
                    static_cast<std::size_t>(visible.width) * 4);
      ConvertRow(code, row_.data(), area.width, out.data() + row_bytes * static_cast<std::size_t>(y));
    }
    return true;
  }

 private:
  // The pixels of `area`, `area.width` apart, or nullptr.
  const std::uint32_t* Read(const Rect& area) {
    const std::size_t bytes = static_cast<std::size_t>(area.width) * area.height * 4;
    if (shm_available_ && (shared_ == nullptr || shared_->capacity() < bytes)) {
      shared_.reset();
      shared_ = X11SharedImage::Make(*display_, bytes);
      if (shared_ == nullptr) shm_available_ = false;  // a remote server: XGetImage from now on
    }
    // A failed shared read is reported as a failure; it does not switch to XGetImage.
    if (shared_ != nullptr)
      return shared_->Get(root_, area) ? reinterpret_cast<const std::uint32_t*>(shared_->pixels()) : nullptr;
    plain_.reset(XGetImage(display_->Native(), root_, area.left, area.top, area.width, area.height, AllPlanes,
                           ZPixmap));
    if (plain_ == nullptr || plain_->bits_per_pixel != 32) return nullptr;
    // Rows of a plain image may be padded; repack them to `area.width` apart.
    if (plain_->bytes_per_line != area.width * 4) {
      for (int y = 1; y < area.height; ++y)
        std::memmove(plain_->data + static_cast<std::size_t>(y) * area.width * 4,
                     plain_->data + static_cast<std::size_t>(y) * plain_->bytes_per_line,
                     static_cast<std::size_t>(area.width) * 4);
    }
    return reinterpret_cast<const std::uint32_t*>(plain_->data);
  }

  std::unique_ptr<X11Display> display_;
  Window root_ = 0;
  int bits_per_pixel_ = 32;
  bool shm_available_ = false;
  bool randr_available_ = false;
  ScreenInfo info_{};
  // Declared after display_ and so destroyed before it: its destructor still detaches through the
  // display.
  std::unique_ptr<X11SharedImage> shared_;
  std::unique_ptr<XImage, ImageDeleter> plain_;
  std::vector<std::uint32_t> row_;
};

}  // namespace

std::unique_ptr<ScreenSource> MakeX11ScreenSource(std::unique_ptr<X11Display> display) {
  return std::make_unique<X11ScreenSource>(std::move(display));
}

}  // namespace konvero::platform
