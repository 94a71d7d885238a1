/*
 * Converts rows of 32-bit pixels, with blue in the low byte, to 32-bit, 16-bit, 8-bit palette or
 * 4-bit palette form. For the palette forms the nearest entry is worked out beforehand for 32768
 * coarse colours, so that a pixel costs one table read. Each table is built on first use from the
 * same palette that LogicalPalette writes out, so indices and entries agree; changing a palette
 * changes both.
 */
#include "platform/pixel_format.h"

#include <cstring>
#include <memory>

namespace konvero::platform {
namespace {

// round(numerator / denominator), halves to even.
int RoundHalfEven(int numerator, int denominator) {
  // Meant for values that are not negative. Ties show the rule: 255 / 6 is 42 remainder 3 and
  // stays 42, while 510 / 4 is 127 remainder 2 and becomes 128.
  const int q = numerator / denominator;
  const int r2 = 2 * (numerator % denominator);
  if (r2 > denominator) return q + 1;
  if (r2 == denominator) return q + (q & 1);
  return q;
}

// Fills all 256 places: 6 dark colours at 0 to 5, a cube of 5 blue by 6 red by 7 green levels at 6
// to 215, and 40 greys at 216 to 255.
std::array<PaletteEntry, 256> MakeBandPalette() {
  std::array<PaletteEntry, 256> p{};
  const PaletteEntry dark[6] = {{0, 0, 128, 0},   {0, 128, 0, 0},   {128, 0, 0, 0},
                                {0, 128, 128, 0}, {128, 128, 0, 0}, {128, 0, 128, 0}};
  for (int n = 0; n < 6; ++n) p[n] = dark[n];
  for (int i = 0; i <= 4; ++i)
    for (int j = 0; j <= 5; ++j)
      for (int k = 0; k <= 6; ++k) {
        // Green moves fastest, then red, then blue: i = 1, j = 2, k = 3 lands at 6 + 42 + 14 + 3 =
        // 65, with blue 64, red 102 and green 128.
        PaletteEntry& e = p[6 + 42 * i + 7 * j + k];
        e.blue = static_cast<std::uint8_t>(RoundHalfEven(255 * i, 4));
        e.red = static_cast<std::uint8_t>(RoundHalfEven(255 * j, 5));
        e.green = static_cast<std::uint8_t>(RoundHalfEven(255 * k, 6));
      }
  for (int n = 1; n <= 40; ++n) {
    // Dividing by 41 leaves out both ends, which the cube already holds: the greys run from 6 to
    // 249.
    const auto g = static_cast<std::uint8_t>(RoundHalfEven(255 * n, 41));
    p[215 + n] = {g, g, g, 0};
  }
  return p;
}

// Smallest squared distance over the three channels. The comparison is strict, so of equally near
// entries the lowest index wins. The starting distance lies far above the largest possible one, 3
// * 255 * 255 = 195075.
template <std::size_t N>
std::uint8_t Nearest(const std::array<PaletteEntry, N>& palette, int r, int g, int b) {
  int best = 0;
  int best_distance = 1 << 30;
  for (std::size_t n = 0; n < N; ++n) {
    const int dr = r - palette[n].red, dg = g - palette[n].green, db = b - palette[n].blue;
    const int d = dr * dr + dg * dg + db * db;
    if (d < best_distance) {
      best_distance = d;
      best = static_cast<int>(n);
    }
  }
  return static_cast<std::uint8_t>(best);
}

// Nearest palette entry for every colour quantised to 5 bits per channel; a cell stands for the
// colour with its 5 bits replicated into 8 (so 0 and 255 are represented exactly).
constexpr int kCells = 32 * 32 * 32;
// Compares every cell with every entry, over 8 million distances for 256 entries, which is why the
// result is kept.
template <std::size_t N>
std::unique_ptr<std::uint8_t[]> MakeLookup(const std::array<PaletteEntry, N>& palette) {
  auto table = std::make_unique<std::uint8_t[]>(kCells);
  for (int r = 0; r < 32; ++r)
    for (int g = 0; g < 32; ++g)
      for (int b = 0; b < 32; ++b)
        table[(r << 10) | (g << 5) | b] =
            Nearest(palette, (r << 3) | (r >> 2), (g << 3) | (g >> 2), (b << 3) | (b >> 2));
  return table;
}

// Packs the top five bits of red, green and blue into 15 bits, in the order MakeLookup uses.
// 0x00FF8040 gives 31, 16 and 8, so cell 0x7E08. The masks drop the top byte and keep the result
// below kCells.
inline int CellOf(std::uint32_t pixel) {
  return static_cast<int>(((pixel >> 9) & 0x7C00u) | ((pixel >> 6) & 0x03E0u) | ((pixel >> 3) & 0x001Fu));
}

const std::uint8_t* Lookup256() {
  // A function-local static is initialised once even when several threads arrive together; the
  // first caller pays for the building.
  static const std::unique_ptr<std::uint8_t[]> kTable = MakeLookup(BandPalette256());
  return kTable.get();
}
const std::uint8_t* Lookup16() {
  static const std::unique_ptr<std::uint8_t[]> kTable = MakeLookup(SystemPalette16());
  return kTable.get();
}

}  // namespace

const std::array<PaletteEntry, 256>& BandPalette256() {
  static const std::array<PaletteEntry, 256> kPalette = MakeBandPalette();
  return kPalette;
}

const std::array<PaletteEntry, 16>& SystemPalette16() {
  static constexpr std::array<PaletteEntry, 16> kPalette = {{
      {0, 0, 0, 0},
      {128, 0, 0, 0},
      {0, 128, 0, 0},
      {128, 128, 0, 0},
      {0, 0, 128, 0},
      {128, 0, 128, 0},
      {0, 128, 128, 0},
      {192, 192, 192, 0},
      {128, 128, 128, 0},
      {255, 0, 0, 0},
      {0, 255, 0, 0},
      {255, 255, 0, 0},
      {0, 0, 255, 0},
      {255, 0, 255, 0},
      {0, 255, 255, 0},
      {255, 255, 255, 0},
  }};
  return kPalette;
}

// Four leading bytes, then four per entry. Codes without a palette give all zeros, and with 16
// entries the bytes after index 67 stay zero.
std::array<std::uint8_t, kLogicalPaletteSize> LogicalPalette(PixelCode code) {
  std::array<std::uint8_t, kLogicalPaletteSize> out{};
  std::span<const PaletteEntry> entries;
  if (code == PixelCode::k8bit) entries = BandPalette256();
  if (code == PixelCode::k4bit) entries = SystemPalette16();
  if (entries.empty()) return out;
  out[0] = 0x00;
  out[1] = 0x03;
  // The entry count, low byte first: 256 is written as 0x00, 0x01.
  out[2] = static_cast<std::uint8_t>(entries.size() & 0xFF);
  out[3] = static_cast<std::uint8_t>(entries.size() >> 8);
  for (std::size_t n = 0; n < entries.size(); ++n) {
    out[4 + 4 * n] = entries[n].red;
    out[5 + 4 * n] = entries[n].green;
    out[6 + 4 * n] = entries[n].blue;
    out[7 + 4 * n] = entries[n].flags;
  }
  return out;
}

// Keeps the top 5, 6 and 5 bits of red, green and blue, cutting the rest without rounding:
// 0x00FF8040 becomes 0xFC08.
std::uint16_t ToRgb565(std::uint32_t pixel) {
  return static_cast<std::uint16_t>(((pixel >> 8) & 0xF800u) | ((pixel >> 5) & 0x07E0u) |
                                    ((pixel >> 3) & 0x001Fu));
}

std::uint8_t ToPaletteIndex256(std::uint32_t pixel) {
  return Lookup256()[CellOf(pixel)];
}

std::uint8_t ToSystemIndex16(std::uint32_t pixel) {
  return Lookup16()[CellOf(pixel)];
}

void ConvertRow(PixelCode code, const std::uint32_t* pixels, int width, std::uint8_t* out) {
  switch (code) {
    case PixelCode::k32bit:
      std::memcpy(out, pixels, static_cast<std::size_t>(width) * 4);
      return;
    case PixelCode::k16bit:
      for (int x = 0; x < width; ++x) {
        const std::uint16_t v = ToRgb565(pixels[x]);
        // Written byte by byte so that the low byte comes first on any host: 0xFC08 is stored as
        // 08 FC.
        out[2 * x] = static_cast<std::uint8_t>(v);
        out[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
      }
      return;
    case PixelCode::k8bit: {
      // Fetched once per row, which keeps the static's initialisation check out of the pixel loop.
      const std::uint8_t* table = Lookup256();
      for (int x = 0; x < width; ++x) out[x] = table[CellOf(pixels[x])];
      return;
    }
    case PixelCode::k4bit: {
      const std::uint8_t* table = Lookup16();
      // The left pixel takes the high four bits: indices 9 and 4 become 0x94.
      for (int x = 0; x + 1 < width; x += 2)
        out[x / 2] =
            static_cast<std::uint8_t>((table[CellOf(pixels[x])] << 4) | table[CellOf(pixels[x + 1])]);
      return;
    }
  }
}

}  // namespace konvero::platform
