// The remote pointer as cursor payloads ("cur") describe it: position, visibility, the user who
// moved it last, and its shape (a standard cursor index, or bitmap files the host drew). Free of
// any GUI library: the desktop viewer and the web viewer turn the shape into pictures their own
// way.
#pragma once

#include <cstdint>
#include <string>

#include "pack/value.h"

namespace konvero::desktop::viewer {

class PointerState {
 public:
  // Applies one cursor payload's record. True when position, user, visibility or shape changed.
  // Raises ValueError for fields of the wrong kind.
  bool Apply(const pack::Record& rec);

  bool Visible() const { return visible_; }
  int X() const { return x_; }
  int Y() const { return y_; }
  int OldX() const { return old_x_; }
  int OldY() const { return old_y_; }
  const std::string& User() const { return user_; }

  // A standard cursor (Shape() is its index, 0 to -22) rather than bitmaps.
  bool Standard() const { return standard_; }
  int Shape() const { return shape_; }
  // The hot spot the host sent with bitmaps (0, 0 for a standard cursor).
  int HotX() const { return hot_x_; }
  int HotY() const { return hot_y_; }
  // Bitmap files of a drawn shape: colour ("I") and mask ("M"); empty when absent.
  const std::string& ImageFile() const { return image_file_; }
  const std::string& MaskFile() const { return mask_file_; }
  // Grows by one whenever the shape changes, so that pictures made from it can be remade lazily.
  std::uint64_t ShapeSerial() const { return shape_serial_; }

 private:
  bool visible_ = false;
  int x_ = 0, y_ = 0, old_x_ = 0, old_y_ = 0;
  std::string user_;
  bool standard_ = false;
  int shape_ = 0;
  int hot_x_ = 0, hot_y_ = 0;
  std::string image_file_, mask_file_;
  std::uint64_t shape_serial_ = 0;
};

}  // namespace konvero::desktop::viewer
