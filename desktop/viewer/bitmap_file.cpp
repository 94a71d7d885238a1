/*
 * Decodes an uncompressed bitmap file held in memory into 32-bit pixels, top line first. It checks
 * the headers, loads a palette for up to 8 bits per pixel, checks that the rows lie inside the
 * file, and only then allocates and converts. Later checks rely on earlier ones, so their order
 * matters; a file that fails one gives no picture.
 */
#include "desktop/viewer/bitmap_file.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace konvero::desktop::viewer {

namespace {

constexpr std::size_t kFileHeader = 14;
constexpr std::size_t kInfoHeader = 40;  // the smallest header with the fields read here
constexpr std::uint32_t kUncompressed = 0;

// Little-endian. Each char is made unsigned first, or bytes from 0x80 up could spread their sign
// over the upper bits. The caller makes sure that both bytes exist.
std::uint32_t U16(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | (std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 8);
}
std::uint32_t U32(std::string_view b, std::size_t at) {
  return U16(b, at) | (U16(b, at + 2) << 16);
}

std::uint32_t Rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return 0xFF000000u | (r << 16) | (g << 8) | b;
}

}  // namespace

std::optional<Bitmap> ReadBitmapFile(std::string_view file) {
  if (file.size() < kFileHeader + kInfoHeader || file[0] != 'B' || file[1] != 'M') return std::nullopt;
  const std::uint32_t pixel_offset = U32(file, 10);
  const std::uint32_t header_size = U32(file, 14);
  // The size test above guarantees 54 bytes, so this subtraction cannot wrap.
  if (header_size < kInfoHeader || header_size > file.size() - kFileHeader) return std::nullopt;
  const auto width = static_cast<std::int32_t>(U32(file, 18));
  const auto signed_height = static_cast<std::int32_t>(U32(file, 22));
  const std::uint32_t planes = U16(file, 26), bits = U16(file, 28), compression = U32(file, 30);
  std::uint32_t colours = U32(file, 46);
  const bool top_down = signed_height < 0;
  // Compared before negating: the lowest 32-bit value has no positive counterpart.
  if (signed_height == INT32_MIN || width <= 0 || width > kMaxBitmapSide || signed_height == 0)
    return std::nullopt;
  const int height = top_down ? -signed_height : signed_height;
  if (height > kMaxBitmapSide || planes != 1 || compression != kUncompressed) return std::nullopt;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return std::nullopt;

  // Entries the file leaves out stay 0; with 256 of them, any 8-bit pixel is a valid index.
  std::array<std::uint32_t, 256> palette{};
  if (bits <= 8) {
    const std::uint32_t most = 1u << bits;
    if (colours == 0) colours = most;
    // Keeps the loop below inside the palette and colours * 4 from overflowing.
    if (colours > most) return std::nullopt;
    const std::size_t at = kFileHeader + header_size;
    if (colours * 4 > file.size() - at) return std::nullopt;
    for (std::size_t i = 0; i < colours; ++i) {
      const std::size_t e = at + 4 * i;
      palette[i] = Rgb(static_cast<std::uint8_t>(file[e + 2]), static_cast<std::uint8_t>(file[e + 1]),
                       static_cast<std::uint8_t>(file[e]));
    }
  }
  // Rows are padded to 4 bytes: 3 pixels of 24 bits make 72 bits, (72 + 31) / 32 = 3 words, so 12
  // bytes.
  const std::size_t stride = ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
  if (pixel_offset > file.size() || stride * static_cast<std::size_t>(height) > file.size() - pixel_offset)
    return std::nullopt;

  Bitmap out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    // A positive height means the bottom line is stored first: of 5 rows, y 0 reads file row 4.
    const int file_row = top_down ? y : height - 1 - y;
    const std::string_view row =
        file.substr(pixel_offset + stride * static_cast<std::size_t>(file_row), stride);
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(row[i]); };
    std::uint32_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    for (int x = 0; x < width; ++x) {
      const auto ux = static_cast<std::size_t>(x);
      switch (bits) {
        case 1:
          // The leftmost pixel is the highest bit: x 10 reads byte 1 shifted right by 7 - 2 = 5.
          dst[x] = palette[(byte(ux / 8) >> (7 - ux % 8)) & 1];
          break;
        case 4:
          dst[x] = palette[ux % 2 ? byte(ux / 2) & 0x0F : byte(ux / 2) >> 4];
          break;
        case 8:
          dst[x] = palette[byte(ux)];
          break;
        case 16: {
          const std::uint32_t v = U16(row, 2 * ux);
          const std::uint32_t r = (v >> 10) & 0x1F, g = (v >> 5) & 0x1F, b = v & 0x1F;
          // Repeating the top bits stretches 5 bits over the full 8: 31 gives 248 | 7 = 255, where
          // a plain shift would stop at 248.
          dst[x] = Rgb((r << 3) | (r >> 2), (g << 3) | (g >> 2), (b << 3) | (b >> 2));
          break;
        }
        case 24:
          dst[x] = Rgb(byte(3 * ux + 2), byte(3 * ux + 1), byte(3 * ux));
          break;
        default:
          dst[x] = Rgb(byte(4 * ux + 2), byte(4 * ux + 1), byte(4 * ux));
          break;
      }
    }
  }
  return out;
}

}  // namespace konvero::desktop::viewer
