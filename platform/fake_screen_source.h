// A screen in memory, for tests and benchmarks that run without a display.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/screen_source.h"

namespace konvero::platform {

class FakeScreenSource final : public ScreenSource {
 public:
  FakeScreenSource(int width, int height, int bits_per_pixel = 32);

  ScreenInfo Info() override { return info_; }
  std::string DesktopName() const override { return "fake"; }
  bool CopyBand(const Rect& area, PixelCode code, std::span<std::uint8_t> out) override;

  int Width() const { return info_.virtual_desktop.width; }
  int Height() const { return info_.virtual_desktop.height; }
  // Pixels as B, G, R, X words.
  std::uint32_t& Pixel(int x, int y) { return pixels_[static_cast<std::size_t>(y) * Width() + x]; }
  std::uint32_t Pixel(int x, int y) const { return pixels_[static_cast<std::size_t>(y) * Width() + x]; }
  void Fill(const Rect& rect, std::uint32_t colour);
  // Changes the geometry (as a display mode change would); the picture becomes black.
  void Resize(int width, int height, int bits_per_pixel = 32);
  // The next `count` band copies fail.
  void FailCopies(int count) { failing_copies_ = count; }
  int Copies() const { return copies_; }

 private:
  ScreenInfo info_;
  std::vector<std::uint32_t> pixels_;
  std::vector<std::uint32_t> row_;  // one padded row of the band being copied
  int failing_copies_ = 0;
  int copies_ = 0;
};

}  // namespace konvero::platform
