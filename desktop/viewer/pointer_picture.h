// One RGBA picture of a pointer drawn by the host, for viewers that draw it with alpha blending
// rather than raster operations (the web viewer).
//
// The host sends a colour bitmap and a mask: where the mask is black the colour replaces the
// screen, where it is white the colour is ORed onto the screen (black leaves it as it is). A
// monochrome pointer has no colour bitmap and a mask of double height: an AND half above an XOR
// half. Blending cannot OR or invert, so those pixels become opaque: the colour, or black where a
// monochrome pointer inverts the screen.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "desktop/viewer/bitmap_file.h"

namespace konvero::desktop::viewer {

struct PointerPicture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top-down, not premultiplied
};

// The picture of a colour bitmap and mask (either may be missing); empty when there is nothing
// to draw.
PointerPicture ComposePointer(const std::optional<Bitmap>& image, const std::optional<Bitmap>& mask);

}  // namespace konvero::desktop::viewer
