// The viewer's copy of one remote screen and of the remote pointer.
//
// ScreenDecoder applies screen payloads ("init"/"next" of a "desk"
// message) to a pixel buffer laid out exactly as on the wire; ScreenPlayback
// owns one decoder and keeps the pointer's position, visibility and shape from
// cursor payloads ("cur"). Neither locks anything: the UI that owns them calls
// them under its own lock.
#pragma once

#include <QImage>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pack/value.h"

namespace konvero::desktop::viewer {

// Raised for payloads that cannot be applied ("Error decompressing image").
class ScreenDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kErrorDecompressingImage = "Error decompressing image";

// A decoded screen: rows top-down, each `BytesPerRow()` bytes, pixels in the
// wire's layout for the pixel code (0: 4-bit indexes, high nibble left;
// 1: 8-bit indexes; 2: RGB565; 3: B,G,R; 4: B,G,R,X).
class ScreenImage {
 public:
  ScreenImage(int width, int height, int pixel_code);

  int Width() const { return width_; }
  int Height() const { return height_; }
  int PixelCode() const { return pixel_code_; }
  size_t BytesPerRow() const { return bytes_per_row_; }
  std::vector<uint8_t>& Pixels() { return pixels_; }
  const std::vector<uint8_t>& Pixels() const { return pixels_; }
  // 0xAARRGGBB entries for codes 0 and 1.
  const std::array<uint32_t, 256>& Palette() const { return palette_; }
  void SetPalette(const std::array<uint32_t, 256>& palette) { palette_ = palette; }

  // A 32-bit copy for painting and snapshots.
  QImage ToQImage() const;
  // The same into `out`, which keeps its memory when it already has this size.
  void CopyInto(QImage& out) const;

 private:
  int width_, height_, pixel_code_;
  size_t bytes_per_row_;
  std::vector<uint8_t> pixels_;
  std::array<uint32_t, 256> palette_{};
};

class ScreenDecoder {
 public:
  // Largest accepted screen side; a geometry beyond it is refused before any memory is taken.
  static constexpr int kMaxSide = 16384;
  static constexpr size_t kTempBuffSize = 65536;

  // True when the record changed geometry, palette or pixels.
  bool SetScreenData(const pack::Record& data);

  const ScreenImage* Image() const { return image_ ? &*image_ : nullptr; }
  int ScreenWidth() const { return screen_width_; }
  int ScreenHeight() const { return screen_height_; }
  int BytesPerPixel() const { return bytes_per_pixel_; }
  int BPPWidth() const { return fbpp_width_; }
  size_t BlockSize() const { return block_size_; }

 private:
  void SetResolution(const pack::Record& res);
  void LoadPalette(const std::string& pal);
  void RebuildImage();
  void FreeImage();
  void DecodeBand(const pack::Value& at, std::string_view bytes);
  void DecodeLineRuns(const pack::Value& at, std::string_view bytes);
  void DecodeLineBlock(const pack::Value& at, std::string_view bytes);
  size_t StartOffset(const pack::Value& at) const;

  int bytes_per_pixel_ = 0;
  std::vector<uint8_t> temp_buff_;
  int screen_width_ = 0, screen_height_ = 0;
  int fbpp_width_ = 0;
  size_t block_size_ = 0;
  std::optional<ScreenImage> image_;
  std::string inflated_;  // reused for "zip" bands
};

class ScreenPlayback {
 public:
  // False for an empty payload; else what the decoder's SetScreenData answers.
  bool PaintScreen(std::string_view s);
  // True when position, user, visibility or shape changed.
  bool PaintCursor(std::string_view s);

  const ScreenImage* Image() const { return scr_out_.Image(); }
  ScreenDecoder& Decoder() { return scr_out_; }

  bool CursorVisible() const { return cursor_visible_; }
  int CursorX() const { return cursor_x_; }
  int CursorY() const { return cursor_y_; }
  int CursorOldX() const { return cursor_old_x_; }
  int CursorOldY() const { return cursor_old_y_; }
  int CursorHotX() const { return cursor_hot_x_; }
  int CursorHotY() const { return cursor_hot_y_; }
  int CursorShape() const { return cursor_shape_; }
  bool CursorStd() const { return cursor_std_; }
  const QImage& CursorImage() const { return cursor_image_; }
  const QImage& CursorMask() const { return cursor_mask_; }
  const std::string& CursorUser() const { return cursor_user_; }

 private:
  ScreenDecoder scr_out_;
  bool cursor_visible_ = false;
  int cursor_x_ = 0, cursor_y_ = 0, cursor_old_x_ = 0, cursor_old_y_ = 0;
  int cursor_hot_x_ = 0, cursor_hot_y_ = 0;
  int cursor_shape_ = 0;
  bool cursor_std_ = false;
  QImage cursor_image_, cursor_mask_;  // null when absent
  std::string cursor_user_;
};

}  // namespace konvero::desktop::viewer
