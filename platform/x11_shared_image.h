// The XShm image the X11 screen and damage sources read the root window into. Internal to the
// X11 sources: it takes Xlib's headers, which no other folder sees.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/rect.h"
#include "platform/x11_display.h"

namespace konvero::platform {

// A shared memory segment attached to the server, with an XImage over it; the image's size is
// set per copy (one 32-bit row of `width` pixels is `width` * 4 bytes, so any size up to the
// segment's fits).
class X11SharedImage {
 public:
  static std::unique_ptr<X11SharedImage> Make(const X11Display& display, std::size_t bytes) {
    Display* dpy = display.Native();
    const int screen = DefaultScreen(dpy);
    auto image = std::unique_ptr<X11SharedImage>(new X11SharedImage(display));
    image->segment_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (image->segment_.shmid < 0) return nullptr;
    image->segment_.shmaddr = static_cast<char*>(shmat(image->segment_.shmid, nullptr, 0));
    // Marked for removal at once: the segment goes away with the last detach, even after a crash.
    shmctl(image->segment_.shmid, IPC_RMID, nullptr);
    if (image->segment_.shmaddr == reinterpret_cast<char*>(-1)) {
      image->segment_.shmaddr = nullptr;
      return nullptr;
    }
    image->segment_.readOnly = False;
    image->image_ = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap,
                                    image->segment_.shmaddr, &image->segment_, 1, 1);
    if (image->image_ == nullptr || image->image_->bits_per_pixel != 32) return nullptr;
    if (display.Checked([&] { XShmAttach(dpy, &image->segment_); }) != 0) return nullptr;
    image->attached_ = true;
    image->capacity_ = bytes;
    return image;
  }

  ~X11SharedImage() {
    // On a lost connection the server side is gone already, and a round trip could only fail.
    if (attached_ && !display_.Lost()) {
      XShmDetach(display_.Native(), &segment_);
      XSync(display_.Native(), False);
    }
    if (image_ != nullptr) {
      image_->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(image_);
    }
    if (segment_.shmaddr != nullptr) shmdt(segment_.shmaddr);
  }
  X11SharedImage(const X11SharedImage&) = delete;
  X11SharedImage& operator=(const X11SharedImage&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Reads `area` of the root window; the pixels are then at pixels(), `area.width` apart.
  bool Get(Window root, const Rect& area) {
    image_->width = area.width;
    image_->height = area.height;
    image_->bytes_per_line = area.width * 4;
    return XShmGetImage(display_.Native(), root, image_, area.left, area.top, AllPlanes) != 0;
  }
  const std::uint8_t* pixels() const { return reinterpret_cast<const std::uint8_t*>(segment_.shmaddr); }

 private:
  explicit X11SharedImage(const X11Display& display) : display_(display) { segment_.shmaddr = nullptr; }
  const X11Display& display_;  // outlives the image: both belong to one source
  XShmSegmentInfo segment_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
  std::size_t capacity_ = 0;
};

}  // namespace konvero::platform
