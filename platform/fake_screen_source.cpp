#include "platform/fake_screen_source.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace konvero::platform {

void ConvertRows(const std::uint32_t* pixels, std::size_t stride, int visibleWidth, int rows, PixelCode code,
                 int bandWidth, std::span<std::uint8_t> out, std::vector<std::uint32_t>& rowScratch) {
  const std::size_t rowBytes = RowBytes(code, bandWidth);
  if (out.size() < rowBytes * static_cast<std::size_t>(rows)) throw std::invalid_argument("band buffer too small");
  const bool padded = visibleWidth < bandWidth;
  if (padded && rowScratch.size() < static_cast<std::size_t>(bandWidth)) rowScratch.assign(bandWidth, 0);
  for (int y = 0; y < rows; ++y) {
    const std::uint32_t* src = pixels + static_cast<std::size_t>(y) * stride;
    if (padded) {
      std::memcpy(rowScratch.data(), src, static_cast<std::size_t>(visibleWidth) * 4);
      std::fill(rowScratch.begin() + visibleWidth, rowScratch.begin() + bandWidth, 0u);
      src = rowScratch.data();
    }
    ConvertRow(code, src, bandWidth, out.data() + rowBytes * static_cast<std::size_t>(y));
  }
}

FakeScreenSource::FakeScreenSource(int width, int height, int bitsPerPixel) {
  Resize(width, height, bitsPerPixel);
}

void FakeScreenSource::Resize(int width, int height, int bitsPerPixel) {
  info_.virtualDesktop = {0, 0, width, height};
  info_.primary = info_.virtualDesktop;
  info_.bitsPerPixel = bitsPerPixel;
  pixels_.assign(static_cast<std::size_t>(width) * height, 0);
  row_.assign(static_cast<std::size_t>(width), 0);
}

void FakeScreenSource::Fill(const ScreenRect& rect, std::uint32_t colour) {
  for (int y = std::max(rect.top, 0); y < std::min(rect.bottom(), height()); ++y)
    for (int x = std::max(rect.left, 0); x < std::min(rect.right(), width()); ++x) Pixel(x, y) = colour;
}

bool FakeScreenSource::CopyBand(const ScreenRect& area, PixelCode code, std::span<std::uint8_t> out) {
  ++copies_;
  if (failingCopies_ > 0) {
    --failingCopies_;
    return false;
  }
  const std::size_t rowBytes = RowBytes(code, area.width);
  if (out.size() < rowBytes * static_cast<std::size_t>(area.height)) throw std::invalid_argument("band buffer too small");
  if (row_.size() < static_cast<std::size_t>(area.width)) row_.assign(area.width, 0);
  // One row at a time: the area may reach past any edge of the screen.
  for (int y = 0; y < area.height; ++y) {
    const int sy = area.top + y;
    for (int x = 0; x < area.width; ++x) {
      const int sx = area.left + x;
      row_[x] = (sy >= 0 && sy < height() && sx >= 0 && sx < width()) ? Pixel(sx, sy) : 0u;
    }
    ConvertRow(code, row_.data(), area.width, out.data() + rowBytes * static_cast<std::size_t>(y));
  }
  return true;
}

}  // namespace konvero::platform
