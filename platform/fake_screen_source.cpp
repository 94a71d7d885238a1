/*
 * Holds a picture in memory and hands out rectangles of it, converted to a requested pixel code.
 * ConvertRows is the general row loop for pixels that already lie in memory, while CopyBand picks
 * its pixels one by one because its area may hang over an edge. Both pad with zero pixels and
 * leave the conversion to ConvertRow. Resize sets the geometry and the pixel store together, and
 * Fill and CopyBand rely on the two agreeing for their bounds.
 */
#include "platform/fake_screen_source.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace konvero::platform {

// `stride` counts pixels, not bytes, as it is added to a pointer to 32-bit words.
void ConvertRows(const std::uint32_t* pixels, std::size_t stride, int visible_width, int rows, PixelCode code,
                 int band_width, std::span<std::uint8_t> out, std::vector<std::uint32_t>& row_scratch) {
  const std::size_t row_bytes = RowBytes(code, band_width);
  if (out.size() < row_bytes * static_cast<std::size_t>(rows))
    throw std::invalid_argument("band buffer too small");
  // With 3 visible pixels in a band 5 wide, each scratch row gets those 3 and then 2 zeros, so the
  // source is not read past its visible part.
  const bool padded = visible_width < band_width;
  if (padded && row_scratch.size() < static_cast<std::size_t>(band_width)) row_scratch.assign(band_width, 0);
  for (int y = 0; y < rows; ++y) {
    const std::uint32_t* src = pixels + static_cast<std::size_t>(y) * stride;
    if (padded) {
      std::memcpy(row_scratch.data(), src, static_cast<std::size_t>(visible_width) * 4);
      std::fill(row_scratch.begin() + visible_width, row_scratch.begin() + band_width, 0u);
      src = row_scratch.data();
    }
    ConvertRow(code, src, band_width, out.data() + row_bytes * static_cast<std::size_t>(y));
  }
}

FakeScreenSource::FakeScreenSource(int width, int height, int bits_per_pixel) {
  Resize(width, height, bits_per_pixel);
}

void FakeScreenSource::Resize(int width, int height, int bits_per_pixel) {
  info_.virtual_desktop = {0, 0, width, height};
  info_.primary = info_.virtual_desktop;
  info_.bits_per_pixel = bits_per_pixel;
  pixels_.assign(static_cast<std::size_t>(width) * height, 0);
  row_.assign(static_cast<std::size_t>(width), 0);
}

void FakeScreenSource::Fill(const Rect& rect, std::uint32_t colour) {
  // Clipped to the screen with exclusive ends: left -2 and Right() 3 fill x from 0 to 2.
  for (int y = std::max(rect.top, 0); y < std::min(rect.Bottom(), Height()); ++y)
    for (int x = std::max(rect.left, 0); x < std::min(rect.Right(), Width()); ++x) Pixel(x, y) = colour;
}

bool FakeScreenSource::CopyBand(const Rect& area, PixelCode code, std::span<std::uint8_t> out) {
  // Counted before the failure test, so Copies() includes the copies that were made to fail.
  ++copies_;
  if (failing_copies_ > 0) {
    --failing_copies_;
    return false;
  }
  const std::size_t row_bytes = RowBytes(code, area.width);
  if (out.size() < row_bytes * static_cast<std::size_t>(area.height))
    throw std::invalid_argument("band buffer too small");
  if (row_.size() < static_cast<std::size_t>(area.width)) row_.assign(area.width, 0);
  // One row at a time: the area may reach past any edge of the screen.
  for (int y = 0; y < area.height; ++y) {
    const int sy = area.top + y;
    for (int x = 0; x < area.width; ++x) {
      const int sx = area.left + x;
      row_[x] = (sy >= 0 && sy < Height() && sx >= 0 && sx < Width()) ? Pixel(sx, sy) : 0u;
    }
    ConvertRow(code, row_.data(), area.width, out.data() + row_bytes * static_cast<std::size_t>(y));
  }
  return true;
}

}  // namespace konvero::platform
