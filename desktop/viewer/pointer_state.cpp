/*
 * Merges a payload into the stored pointer, touching just the parts whose fields are present, and
 * reports whether something worth redrawing changed. Position comes before visibility, because it
 * needs to know whether the pointer was visible until now.
 */
#include "desktop/viewer/pointer_state.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace konvero::desktop::viewer {

bool PointerState::Apply(const pack::Record& rec) {
  bool result = false;
  if (rec.Contains("X") || rec.Contains("Y")) {
    const int x = rec.AsInteger("X"), y = rec.AsInteger("Y");
    // A hidden pointer has no earlier place to move from, so old and new position start equal.
    if (visible_) {
      old_x_ = x_;
      old_y_ = y_;
    } else {
      old_x_ = x;
      old_y_ = y;
    }
    x_ = x;
    y_ = y;
    std::string user = rec.AsText("U");
    if (user != user_ || x_ != old_x_ || y_ != old_y_) result = true;
    user_ = std::move(user);
  }
  if (rec.Contains("V") && rec.AsBoolean("V") != visible_) {
    visible_ = !visible_;
    result = true;
  }
  if (!rec.Contains("C") && rec.Contains("HX")) {
    // Both numbers are read first, so a ValueError here leaves the previous shape intact.
    const int hot_x = rec.AsInteger("HX"), hot_y = rec.AsInteger("HY");
    standard_ = false;
    shape_ = 0;
    hot_x_ = hot_x;
    hot_y_ = hot_y;
    image_file_ = rec.KindOf("I") == pack::ValueKind::kByteStream ? rec["I"].Bytes() : std::string();
    mask_file_ = rec.KindOf("M") == pack::ValueKind::kByteStream ? rec["M"].Bytes() : std::string();
    ++shape_serial_;
    result = true;
  }
  // A standard cursor takes precedence over bitmaps in the same payload. C = 7 is stored as -7;
  // repeating it changes neither the serial nor the result.
  if (rec.Contains("C")) {
    const int64_t named = rec.AsLargeInt("C");
    const int64_t shape = named == INT64_MIN ? INT64_MAX : -named;  // negating the lowest would overflow
    if (!standard_ || shape != shape_) {
      shape_ = static_cast<int>(std::clamp<int64_t>(shape, INT_MIN, INT_MAX));
      standard_ = true;
      hot_x_ = hot_y_ = 0;
      image_file_.clear();
      mask_file_.clear();
      ++shape_serial_;
      result = true;
    }
  }
  return result;
}

}  // namespace konvero::desktop::viewer
