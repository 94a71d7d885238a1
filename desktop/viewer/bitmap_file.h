// Bitmap files (the "I" and "M" pictures of a cursor payload) read into 32-bit pixels. The
// reader takes uncompressed files of 1, 4, 8, 16 (5-5-5), 24 or 32 bits per pixel, bottom-up or
// top-down; it checks every size and offset against the bytes it was given.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace konvero::desktop::viewer {

struct Bitmap {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // 0xFFRRGGBB, rows top-down
};

// Largest side accepted; a pointer is far smaller.
inline constexpr int kMaxBitmapSide = 1024;

// The picture, or nothing when the file is not one the reader takes or is damaged.
std::optional<Bitmap> ReadBitmapFile(std::string_view file);

}  // namespace konvero::desktop::viewer
