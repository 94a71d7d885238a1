#include "desktop/viewer/screen_image.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

namespace konvero::desktop::viewer {

namespace {

constexpr std::uint32_t kOpaque = 0xFF000000u;

// A 32-bit pixel of the given order from its channels.
template <PixelOrder kOrder>
constexpr std::uint32_t Pixel(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  if constexpr (kOrder == PixelOrder::kXrgb32) {
    return kOpaque | (r << 16) | (g << 8) | b;
  } else {
    // Bytes R, G, B, A in memory are this word on a little-endian machine.
    return kOpaque | (b << 16) | (g << 8) | r;
  }
}

template <PixelOrder kOrder>
constexpr std::uint32_t FromArgb(std::uint32_t argb) {
  return Pixel<kOrder>((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF);
}

inline void Store(std::uint8_t* at, std::uint32_t pixel) {
  std::memcpy(at, &pixel, sizeof pixel);
}

// Lookup tables of a conversion: the palette (codes 0 and 1) in `low`, or, for RGB565, the 32-bit
// shares of a pixel's low and high byte.
struct PixelTables {
  std::array<std::uint32_t, 256> low, high;
};

// Converts columns [x0, x1) of one source row into `dst` (the output row's pixel x0).
template <PixelOrder kOrder>
void ConvertRow(const ScreenImage& image, const std::uint8_t* row, int x0, int x1, const PixelTables& tables,
                std::uint8_t* dst) {
  const std::array<std::uint32_t, 256>& palette = tables.low;
  switch (image.PixelCode()) {
    case kPixelCode32Bit:
      if constexpr (kOrder == PixelOrder::kXrgb32 && std::endian::native == std::endian::little) {
        // B, G, R, X in memory is the native word 0xXXRRGGBB: only the X byte changes.
        const std::uint8_t* p = row + 4 * static_cast<std::size_t>(x0);
        for (int x = x0; x < x1; ++x, p += 4, dst += 4) {
          std::uint32_t word;
          std::memcpy(&word, p, sizeof word);
          Store(dst, word | kOpaque);
        }
      } else {
        for (int x = x0; x < x1; ++x, dst += 4) {
          const std::uint8_t* p = row + 4 * static_cast<std::size_t>(x);
          Store(dst, Pixel<kOrder>(p[2], p[1], p[0]));
        }
      }
      break;
    case kPixelCode24Bit:
      for (int x = x0; x < x1; ++x, dst += 4) {
        const std::uint8_t* p = row + 3 * static_cast<std::size_t>(x);
        Store(dst, Pixel<kOrder>(p[2], p[1], p[0]));
      }
      break;
    case kPixelCode16Bit:
      // RGB565: each byte's share of the channels, OR-ed (see ConvertAreaIn).
      for (int x = x0; x < x1; ++x, dst += 4) {
        const std::uint8_t* p = row + 2 * static_cast<std::size_t>(x);
        Store(dst, tables.low[p[0]] | tables.high[p[1]]);
      }
      break;
    case kPixelCode8Bit:
      for (int x = x0; x < x1; ++x, dst += 4) Store(dst, palette[row[x]]);
      break;
    default: {  // 4-bit: the left pixel of a byte in its high nibble; an odd width's last pixel has none
      const std::size_t bytes = image.BytesPerRow();
      for (int x = x0; x < x1; ++x, dst += 4) {
        const std::size_t i = static_cast<std::size_t>(x) / 2;
        const std::uint8_t index =
            i < bytes ? static_cast<std::uint8_t>(x % 2 ? row[i] & 0x0F : row[i] >> 4) : 0;
        Store(dst, palette[index]);
      }
      break;
    }
  }
}

// Clipped to the image; empty when nothing of `area` lies on it.
ScreenRect ClippedTo(const ScreenImage& image, const ScreenRect& area) {
  ScreenRect r;
  r.x = std::clamp(area.x, 0, image.Width());
  r.y = std::clamp(area.y, 0, image.Height());
  r.width = std::clamp(area.Right(), r.x, image.Width()) - r.x;
  r.height = std::clamp(area.Bottom(), r.y, image.Height()) - r.y;
  return r;
}

// The tables are made once for all the areas of an update.
template <PixelOrder kOrder>
void ConvertAreasIn(const ScreenImage& image, std::span<const ScreenRect> areas, std::uint8_t* out,
                    std::size_t stride) {
  PixelTables tables{};
  if (image.PixelCode() <= kPixelCode8Bit) {
    for (std::size_t i = 0; i < tables.low.size(); ++i) tables.low[i] = FromArgb<kOrder>(image.Palette()[i]);
  } else if (image.PixelCode() == kPixelCode16Bit) {
    // RGB565 as bytes lo, hi: blue and the low green bits come from lo, red and the high green
    // bits from hi. The channels widen to 8 bits by repeating their top bits, which stay within
    // one byte each (green's repeated bits are its top two, all in hi), so the shares OR together.
    for (std::uint32_t v = 0; v < 256; ++v) {
      const std::uint32_t b = v & 0x1F, g_low = v >> 5, r = v >> 3, g_high = v & 0x07;
      tables.low[v] = Pixel<kOrder>(0, g_low << 2, (b << 3) | (b >> 2));
      tables.high[v] = Pixel<kOrder>((r << 3) | (r >> 2), (g_high << 5) | (g_high >> 1), 0);
    }
  }
  const std::uint8_t* pixels = image.Pixels().data();
  for (const ScreenRect& area : areas) {
    const ScreenRect r = ClippedTo(image, area);
    for (int y = r.y; y < r.Bottom(); ++y) {
      ConvertRow<kOrder>(image, pixels + image.BytesPerRow() * static_cast<std::size_t>(y), r.x, r.Right(),
                         tables,
                         out + stride * static_cast<std::size_t>(y) + 4 * static_cast<std::size_t>(r.x));
    }
  }
}

}  // namespace

std::size_t BytesPerRowFor(int width, int pixel_code) {
  return pixel_code == kPixelCode4Bit
             ? static_cast<std::size_t>(width) / 2
             : static_cast<std::size_t>(pixel_code) * static_cast<std::size_t>(width);
}

ScreenImage::ScreenImage(int width, int height, int pixel_code)
    : width_(width),
      height_(height),
      pixel_code_(pixel_code),
      bytes_per_row_(BytesPerRowFor(width, pixel_code)),
      pixels_(bytes_per_row_ * static_cast<std::size_t>(height), 0) {}

void ConvertAreas(const ScreenImage& image, std::span<const ScreenRect> areas, std::uint8_t* out,
                  std::size_t out_stride, PixelOrder order) {
  if (areas.empty()) return;
  if (order == PixelOrder::kXrgb32) {
    ConvertAreasIn<PixelOrder::kXrgb32>(image, areas, out, out_stride);
  } else {
    ConvertAreasIn<PixelOrder::kRgba8>(image, areas, out, out_stride);
  }
}

void ConvertArea(const ScreenImage& image, const ScreenRect& area, std::uint8_t* out, std::size_t out_stride,
                 PixelOrder order) {
  ConvertAreas(image, std::span<const ScreenRect>(&area, 1), out, out_stride, order);
}

std::uint64_t PictureHash(const ScreenImage& image) {
  std::uint64_t h = 14695981039346656037u;
  auto add = [&h](const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (; size >= 8; size -= 8, p += 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      h = (h ^ word) * 1099511628211u;
    }
    for (; size > 0; --size, ++p) h = (h ^ *p) * 1099511628211u;
  };
  const int size[2] = {image.Width(), image.Height()};
  add(size, sizeof size);
  add(image.Pixels().data(), image.Pixels().size());
  add(image.Palette().data(), sizeof(std::uint32_t) * image.Palette().size());
  return h;
}

}  // namespace konvero::desktop::viewer
