// A decoded remote screen in the wire's pixel layout, and its conversion to 32-bit pixels for
// painting. Free of any GUI library, so the same code runs in the desktop viewer and, compiled
// to WebAssembly, in the web viewer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace konvero::desktop::viewer {

// A rectangle of screen pixels.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;

  int Right() const { return x + width; }  // one past the last column
  int Bottom() const { return y + height; }
  bool Empty() const { return width <= 0 || height <= 0; }
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// Pixel codes of the wire: how a screen's rows are laid out.
inline constexpr int kPixelCode4Bit = 0;   // two palette indexes a byte, the left one in the high nibble
inline constexpr int kPixelCode8Bit = 1;   // one palette index a byte
inline constexpr int kPixelCode16Bit = 2;  // RGB565, little-endian
inline constexpr int kPixelCode24Bit = 3;  // B, G, R
inline constexpr int kPixelCode32Bit = 4;  // B, G, R, X
inline constexpr int kHighestPixelCode = kPixelCode32Bit;

// Bytes of one row of `width` pixels.
std::size_t BytesPerRowFor(int width, int pixel_code);

// A decoded screen: rows top-down, each `BytesPerRow()` bytes, pixels in the wire's layout for
// the pixel code.
class ScreenImage {
 public:
  ScreenImage(int width, int height, int pixel_code);

  int Width() const { return width_; }
  int Height() const { return height_; }
  int PixelCode() const { return pixel_code_; }
  std::size_t BytesPerRow() const { return bytes_per_row_; }
  std::vector<std::uint8_t>& Pixels() { return pixels_; }
  const std::vector<std::uint8_t>& Pixels() const { return pixels_; }
  // 0xAARRGGBB entries for codes 0 and 1.
  const std::array<std::uint32_t, 256>& Palette() const { return palette_; }
  void SetPalette(const std::array<std::uint32_t, 256>& palette) { palette_ = palette; }

 private:
  int width_, height_, pixel_code_;
  std::size_t bytes_per_row_;
  std::vector<std::uint8_t> pixels_;
  std::array<std::uint32_t, 256> palette_{};
};

// A 64-bit hash (FNV-1a over 8-byte words) of a picture's geometry, pixels and palette: equal
// pictures, equal hashes.
std::uint64_t PictureHash(const ScreenImage& image);

// How converted 32-bit pixels are laid out in memory.
enum class PixelOrder {
  kXrgb32,  // native 32-bit words 0xFFRRGGBB (a 32-bit RGB image of the GUI library)
  kRgba8,   // bytes R, G, B, 255 (a canvas's image data)
};

// Converts `areas` of `image` (each clipped to the image) into `out`, which holds the whole
// picture with rows `out_stride` bytes apart, at the same places. Every pixel is opaque.
void ConvertAreas(const ScreenImage& image, std::span<const ScreenRect> areas, std::uint8_t* out,
                  std::size_t out_stride, PixelOrder order);
// The same for one area.
void ConvertArea(const ScreenImage& image, const ScreenRect& area, std::uint8_t* out, std::size_t out_stride,
                 PixelOrder order);

}  // namespace konvero::desktop::viewer
