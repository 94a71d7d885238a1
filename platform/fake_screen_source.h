// A screen in memory, for tests and benchmarks that run without a display.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/screen_source.h"

namespace konvero::platform {

class FakeScreenSource final : public ScreenSource {
 public:
  FakeScreenSource(int width, int height, int bitsPerPixel = 32);

  ScreenInfo Info() override { return info_; }
  std::string DesktopName() const override { return "fake"; }
  bool CopyBand(const ScreenRect& area, PixelCode code, std::span<std::uint8_t> out) override;

  int width() const { return info_.virtualDesktop.width; }
  int height() const { return info_.virtualDesktop.height; }
  // Pixels as B, G, R, X words.
  std::uint32_t& Pixel(int x, int y) { return pixels_[static_cast<std::size_t>(y) * width() + x]; }
  std::uint32_t Pixel(int x, int y) const { return pixels_[static_cast<std::size_t>(y) * width() + x]; }
  void Fill(const ScreenRect& rect, std::uint32_t colour);
  // Changes the geometry (as a display mode change would); the picture becomes black.
  void Resize(int width, int height, int bitsPerPixel = 32);
  // The next `count` band copies fail.
  void FailCopies(int count) { failingCopies_ = count; }
  int copies() const { return copies_; }

 private:
  ScreenInfo info_;
  std::vector<std::uint32_t> pixels_;
  std::vector<std::uint32_t> row_;  // one padded row of the band being copied
  int failingCopies_ = 0;
  int copies_ = 0;
};


}  // namespace konvero::platform
