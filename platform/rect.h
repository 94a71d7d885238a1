// A rectangle of screen pixels: its top-left corner and its size.
#pragma once

namespace konvero::platform {

struct Rect {
  int left = 0, top = 0, width = 0, height = 0;

  // The rectangle between two edges (right and bottom exclusive).
  static constexpr Rect FromEdges(int left, int top, int right, int bottom) {
    return {left, top, right - left, bottom - top};
  }
  constexpr int Right() const { return left + width; }
  constexpr int Bottom() const { return top + height; }
  constexpr bool empty() const { return width <= 0 || height <= 0; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace konvero::platform
