/*
 * Unpacks screen and pointer payloads, passes each record to the decoder or the pointer state, and
 * rebuilds the cached cursor images and hot spot when the pointer's shape serial differs from the
 * one last taken.
 */
#include "desktop/viewer/screen_playback.h"

#include <cstring>
#include <optional>

#include "desktop/viewer/bitmap_file.h"
#include "desktop/viewer/standard_cursors.h"
#include "desktop/viewer/zlib_inflater.h"
#include "pack/packed_form.h"

namespace konvero::desktop::viewer {

namespace {

// A bitmap file from a cursor payload, as a 32-bit image (null when unreadable).
QImage ReadBitmapImage(const std::string& file) {
  const std::optional<Bitmap> bitmap = ReadBitmapFile(file);
  if (!bitmap) return {};
  QImage image(bitmap->width, bitmap->height, QImage::Format_RGB32);
  for (int y = 0; y < bitmap->height; ++y) {
    // The source offset counts pixels, the length bytes: for a bitmap 32 wide, row 2 starts at
    // element 64 and 128 bytes are copied.
    std::memcpy(image.scanLine(y), bitmap->pixels.data() + static_cast<std::size_t>(y) * bitmap->width,
                static_cast<std::size_t>(bitmap->width) * 4);
  }
  return image;
}

}  // namespace

ScreenPlayback::ScreenPlayback() : scr_out_(ZlibInflater()) {}

bool ScreenPlayback::PaintScreen(std::string_view s) {
  if (s.empty()) return false;
  return scr_out_.SetScreenData(pack::UnpackRecord(s));
}

bool ScreenPlayback::PaintCursor(std::string_view s) {
  if (s.empty()) return false;
  const bool changed = pointer_.Apply(pack::UnpackRecord(s));
  if (pointer_.ShapeSerial() != shape_serial_) TakeShape();
  return changed;
}

void ScreenPlayback::TakeShape() {
  // Noted before the shape is known to be drawable, so one that cannot be drawn is not tried again
  // with every later payload.
  shape_serial_ = pointer_.ShapeSerial();
  if (!pointer_.Standard()) {
    cursor_hot_x_ = pointer_.HotX();
    cursor_hot_y_ = pointer_.HotY();
    // An unreadable file leaves a null image here, replacing the previous one.
    cursor_image_ = ReadBitmapImage(pointer_.ImageFile());
    cursor_mask_ = ReadBitmapImage(pointer_.MaskFile());
    return;
  }
  // A standard number this viewer cannot draw keeps the shape it had.
  if (std::optional<CursorBitmaps> info = StandardCursorBitmaps(pointer_.Shape())) {
    cursor_hot_x_ = info->hot_x;
    cursor_hot_y_ = info->hot_y;
    cursor_image_ = std::move(info->image);
    cursor_mask_ = std::move(info->mask);
  }
}

}  // namespace konvero::desktop::viewer
