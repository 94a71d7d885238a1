// The viewer's copy of one remote screen: applies screen payloads ("init"/"next" of a "desk"
// message) to a ScreenImage laid out exactly as on the wire, and tells which rectangles each one
// changed. Free of any GUI library (the desktop viewer and the web viewer share it); zlib streams
// are inflated by whatever the owner hands in. Nothing here locks: the owner calls it under its
// own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/viewer/screen_image.h"
#include "pack/value.h"

namespace konvero::desktop::viewer {

// Raised for payloads that cannot be applied ("Error decompressing image").
class ScreenDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kErrorDecompressingImage = "Error decompressing image";

// Inflates a whole zlib stream into `out` (replacing its contents), at most `max_output` bytes.
// False when the stream is damaged, incomplete or inflates beyond the limit.
using Inflater = std::function<bool(std::string_view stream, std::size_t max_output, std::string& out)>;

class ScreenDecoder {
 public:
  // Largest accepted screen side; a geometry beyond it is refused before any memory is taken.
  static constexpr int kMaxSide = 16384;
  static constexpr std::size_t kTempBuffSize = 65536;

  explicit ScreenDecoder(Inflater inflate);

  // True when the record changed geometry, palette or pixels. Raises ScreenDecodeError for a
  // record that cannot be applied; the entries before the failing one stay applied.
  bool SetScreenData(const pack::Record& data);

  // The rectangles the last SetScreenData changed, top to bottom: the whole screen after a new
  // geometry or palette. After a failure, what the entries before it changed.
  const std::vector<ScreenRect>& ChangedRects() const { return changed_rects_; }

  const ScreenImage* Image() const { return image_ ? &*image_ : nullptr; }
  int ScreenWidth() const { return screen_width_; }
  int ScreenHeight() const { return screen_height_; }
  int BytesPerPixel() const { return bytes_per_pixel_; }
  int BPPWidth() const { return fbpp_width_; }
  std::size_t BlockSize() const { return block_size_; }

 private:
  bool Apply(const pack::Record& data);
  void SetResolution(const pack::Record& res);
  void LoadPalette(const std::string& pal);
  void RebuildImage();
  void FreeImage();
  void DecodeBand(const pack::Value& at, std::string_view bytes);
  void DecodeLineRuns(const pack::Value& at, std::string_view bytes);
  void DecodeLineBlock(const pack::Value& at, std::string_view bytes);
  std::size_t StartOffset(const pack::Value& at) const;
  // Notes that bytes [begin, end) of the pixel memory were written.
  void Wrote(std::size_t begin, std::size_t end);
  void CollectChangedRects();

  Inflater inflate_;
  int bytes_per_pixel_ = 0;
  std::vector<std::uint8_t> temp_buff_;
  int screen_width_ = 0, screen_height_ = 0;
  int fbpp_width_ = 0;
  std::size_t block_size_ = 0;
  std::optional<ScreenImage> image_;
  std::string inflated_;  // reused for "zip" bands

  // What the record being applied touched.
  bool whole_changed_ = false;
  std::vector<std::pair<std::size_t, std::size_t>> written_;
  std::vector<ScreenRect> changed_rects_;
};

}  // namespace konvero::desktop::viewer
