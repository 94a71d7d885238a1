// The viewer's copy of one remote screen and of the remote pointer.
//
// TRtcScreenDecoder applies screen payloads ("init"/"next" of a "desk"
// message) to a pixel buffer laid out exactly as on the wire; TRtcScreenPlayback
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

namespace konvero {

// Raised for payloads that cannot be applied ("Error decompressing image").
class ScreenDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kErrorDecompressingImage = "Error decompressing image";

// A decoded screen: rows top-down, each `BytesPerRow()` bytes, pixels in the
// wire's layout for the pixel code (0: 4-bit indexes, high nibble left;
// 1: 8-bit indexes; 2: RGB565; 3: B,G,R; 4: B,G,R,X).
class TRtcScreenImage {
 public:
  TRtcScreenImage(int width, int height, int pixelCode);

  int Width() const { return width_; }
  int Height() const { return height_; }
  int PixelCode() const { return pixelCode_; }
  size_t BytesPerRow() const { return bytesPerRow_; }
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
  int width_, height_, pixelCode_;
  size_t bytesPerRow_;
  std::vector<uint8_t> pixels_;
  std::array<uint32_t, 256> palette_{};
};

class TRtcScreenDecoder {
 public:
  // Largest accepted screen side; a geometry beyond it is refused before any memory is taken.
  static constexpr int kMaxSide = 16384;
  static constexpr size_t kTempBuffSize = 65536;

  // True when the record changed geometry, palette or pixels.
  bool SetScreenData(const TRtcRecord& data);

  const TRtcScreenImage* Image() const { return FImage ? &*FImage : nullptr; }
  int ScreenWidth() const { return FScreenWidth; }
  int ScreenHeight() const { return FScreenHeight; }
  int BytesPerPixel() const { return FBytesPerPixel; }
  int BPPWidth() const { return FBPPWidth; }
  size_t BlockSize() const { return FBlockSize; }

 private:
  void SetResolution(const TRtcRecord& res);
  void LoadPalette(const std::string& pal);
  void RebuildImage();
  void FreeImage();
  void DecodeBand(const TRtcValue& at, std::string_view bytes);
  void DecodeLineRuns(const TRtcValue& at, std::string_view bytes);
  void DecodeLineBlock(const TRtcValue& at, std::string_view bytes);
  size_t StartOffset(const TRtcValue& at) const;

  int FBytesPerPixel = 0;
  std::vector<uint8_t> TempBuff;
  int FScreenWidth = 0, FScreenHeight = 0;
  int FBPPWidth = 0;
  size_t FBlockSize = 0;
  std::optional<TRtcScreenImage> FImage;
  std::string inflated_;  // reused for "zip" bands
};

class TRtcScreenPlayback {
 public:
  // False for an empty payload; else what the decoder's SetScreenData answers.
  bool PaintScreen(std::string_view s);
  // True when position, user, visibility or shape changed.
  bool PaintCursor(std::string_view s);

  const TRtcScreenImage* Image() const { return ScrOut.Image(); }
  TRtcScreenDecoder& Decoder() { return ScrOut; }

  bool CursorVisible() const { return FCursorVisible; }
  int CursorX() const { return FCursorX; }
  int CursorY() const { return FCursorY; }
  int CursorOldX() const { return FCursorOldX; }
  int CursorOldY() const { return FCursorOldY; }
  int CursorHotX() const { return FCursorHotX; }
  int CursorHotY() const { return FCursorHotY; }
  int CursorShape() const { return FCursorShape; }
  bool CursorStd() const { return FCursorStd; }
  const QImage& CursorImage() const { return FCursorImage; }
  const QImage& CursorMask() const { return FCursorMask; }
  const std::string& CursorUser() const { return FCursorUser; }

 private:
  TRtcScreenDecoder ScrOut;
  bool FCursorVisible = false;
  int FCursorX = 0, FCursorY = 0, FCursorOldX = 0, FCursorOldY = 0;
  int FCursorHotX = 0, FCursorHotY = 0;
  int FCursorShape = 0;
  bool FCursorStd = false;
  QImage FCursorImage, FCursorMask;  // null when absent
  std::string FCursorUser;
};

}  // namespace konvero
