/*
 * Turns the colour bitmap and mask of a pointer into one RGBA picture, pixel by pixel. The picture
 * starts fully transparent, and pixels that the pointer paints or inverts are made opaque.
 */
#include "desktop/viewer/pointer_picture.h"

#include <algorithm>
#include <cstddef>

namespace konvero::desktop::viewer {

namespace {

constexpr std::uint32_t kRgbBits = 0x00FFFFFFu;

// Does no bounds check; callers must keep x and y inside the bitmap.
std::uint32_t At(const Bitmap& b, int x, int y) {
  return b
      .pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(b.width) + static_cast<std::size_t>(x)];
}

void Put(PointerPicture& p, int x, int y, std::uint32_t rgb, std::uint8_t alpha) {
  std::uint8_t* px = p.rgba.data() + 4 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) +
                                          static_cast<std::size_t>(x));
  px[0] = static_cast<std::uint8_t>(rgb >> 16);
  px[1] = static_cast<std::uint8_t>(rgb >> 8);
  px[2] = static_cast<std::uint8_t>(rgb);
  px[3] = alpha;
}

// A mask pixel lets the screen through when it is light.
bool Through(std::uint32_t mask_pixel) {
  return (mask_pixel & kRgbBits) != 0;
}

}  // namespace

PointerPicture ComposePointer(const std::optional<Bitmap>& image, const std::optional<Bitmap>& mask) {
  PointerPicture p;
  // A mask alone needs at least two rows to have both halves; otherwise, without a colour bitmap,
  // the result is an empty 0x0 picture.
  const bool monochrome = !image && mask && mask->height > 1;
  if (!image && !monochrome) return p;
  if (monochrome) {
    p.width = mask->width;
    p.height = mask->height / 2;
  } else {
    // The two bitmaps may differ in size, so the picture takes the larger extent and each is
    // tested for its own bounds before reading.
    p.width = std::max(image->width, mask ? mask->width : 0);
    p.height = std::max(image->height, mask ? mask->height : 0);
  }
  p.rgba.assign(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 4, 0);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      if (monochrome) {
        const bool keep = Through(At(*mask, x, y));
        const bool flip = Through(At(*mask, x, y + p.height));
        // AND black paints the XOR colour, black or white. AND white with XOR black is left
        // transparent.
        if (!keep) {
          Put(p, x, y, flip ? kRgbBits : 0, 255);
        } else if (flip) {
          Put(p, x, y, 0, 255);  // inverts the screen there: black shows on most backgrounds
        }
        continue;
      }
      const bool in_image = x < image->width && y < image->height;
      const std::uint32_t colour = in_image ? At(*image, x, y) & kRgbBits : 0;
      const bool in_mask = mask && x < mask->width && y < mask->height;
      // Without a mask pixel the colour is only ORed on: black there leaves the screen as it is.
      const bool covers = in_mask && !Through(At(*mask, x, y));
      // Black under a black mask pixel is painted opaque, while black under a white one stays
      // transparent.
      if (covers || colour != 0) Put(p, x, y, colour, 255);
    }
  }
  return p;
}

}  // namespace konvero::desktop::viewer
