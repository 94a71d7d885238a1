// Pixel codes of screen bands and the conversions from the 32-bit pixels that screens deliver.
//
// Screen pixels arrive as 32-bit little-endian words, blue in the low byte (B, G, R, X in memory).
// A band is stored in one of four pixel codes (the numbers travel on the wire as "Bytes"):
// 32-bit as is, 16-bit RGB565, 8-bit index into the fixed 256-colour palette, 4-bit index into
// the 16-colour system palette (two pixels per byte, the left one in the high nibble).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace konvero::platform {

enum class PixelCode : std::uint8_t { k4bit = 0, k8bit = 1, k16bit = 2, k32bit = 4 };

// Bytes of one row of `width` pixels (width / 2 for 4-bit pixels).
constexpr std::size_t RowBytes(PixelCode code, int width) {
  return code == PixelCode::k4bit ? static_cast<std::size_t>(width) / 2
                                  : static_cast<std::size_t>(width) * static_cast<std::size_t>(code);
}

struct PaletteEntry {
  std::uint8_t red = 0, green = 0, blue = 0, flags = 0;
  friend bool operator==(const PaletteEntry&, const PaletteEntry&) = default;
};

// The 256-colour palette of 8-bit bands: six dark colours, a 5 x 6 x 7 colour cube, 40 greys.
const std::array<PaletteEntry, 256>& BandPalette256();
// The 16-colour system palette of 4-bit bands.
const std::array<PaletteEntry, 16>& SystemPalette16();

// The logical palette record sent as "pal": version 0x0300, entry count, 256 entries of red,
// green, blue, flags (entries past the count are zero). Only for the 8- and 4-bit codes.
inline constexpr std::size_t kLogicalPaletteSize = 1028;
std::array<std::uint8_t, kLogicalPaletteSize> LogicalPalette(PixelCode code);

// Single-pixel reductions of a 32-bit screen pixel.
std::uint16_t ToRgb565(std::uint32_t pixel);
std::uint8_t ToPaletteIndex256(std::uint32_t pixel);
std::uint8_t ToSystemIndex16(std::uint32_t pixel);

// Converts one row of `width` screen pixels into `out` (RowBytes(code, width) bytes). For 4-bit
// rows an odd last pixel is left out (band widths are even).
void ConvertRow(PixelCode code, const std::uint32_t* pixels, int width, std::uint8_t* out);

// Copies `rows` rows of 32-bit pixels (`stride` pixels apart, `visible_width` of them per row)
// into a band of `code` and `band_width` pixels per row, black past the visible width.
// `row_scratch` grows once to the band's width when padding is needed.
void ConvertRows(const std::uint32_t* pixels, std::size_t stride, int visible_width, int rows, PixelCode code,
                 int band_width, std::span<std::uint8_t> out, std::vector<std::uint32_t>& row_scratch);

}  // namespace konvero::platform
