// The change-driven encoder's view of the screen: the damage source's change ring, read with an
// index of our own into an update region, and a copy of the captured region's pixels (the surface)
// refreshed only where the screen changed. It compresses single lines against the encoder's
// reference picture, the copy of what viewers hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "desktop/host/update_region.h"
#include "platform/damage_source.h"
#include "platform/pixel_format.h"

namespace konvero::pack {
class LogWriter;
}  // namespace konvero::pack

namespace konvero::desktop::host {

class VideoDriver final : public LineCompressor {
 public:
  struct Colours {
    std::uint32_t reduce16bit = 0, reduce32bit = 0;
    std::uint32_t low_reduce16bit = 0, low_reduce32bit = 0;
    bool low_reduce_colors = false;
    bool low_reduce_type = false;  // the low mask merges near colours instead of cutting bits
    int low_reduce_color_percent = 0;
  };

  VideoDriver(std::unique_ptr<platform::DamageSource> source, pack::LogWriter* log);
  ~VideoDriver() override;
  VideoDriver(const VideoDriver&) = delete;
  VideoDriver& operator=(const VideoDriver&) = delete;

  // Starts the damage reports and the shared surface; false when the display cannot report changes.
  bool MapSharedBuffers();
  void UnMapSharedBuffers();
  bool connected() const { return connected_; }
  platform::DamageSource& source() { return *source_; }

  // The screen's pixels are 32-bit; lines are sent in `code` (set before SetRegion).
  int bits_per_pixel() const { return 32; }
  void set_pixel_code(platform::PixelCode code) { code_ = code; }
  platform::PixelCode pixel_code() const { return code_; }
  void set_colours(const Colours& colours) { colours_ = colours; }

  // The captured region in surface coordinates, and the reference picture (the region's size in
  // the pixel code, `stride` bytes between lines) that line compressions change against and update.
  void SetRegion(const Rect& region, std::span<std::uint8_t> reference, std::size_t stride);
  const Rect& region() const { return region_; }

  // Adds the changes reported since the last call to `region` (drawings only). When the source
  // wrote more than a whole ring since then, changes were lost and the whole region is added.
  bool UpdateIncremental(UpdateRegion& region);
  // Reads `area` (relative to the region) of the screen into the surface.
  bool ReadSurface(const Rect& area);

  CompressedLine DeltaCompressLine(int y, int x1, int x2, bool first_pass) override;
  CompressedLine NormalCompressLine(int y, bool first_pass) override;
  CompressedLine OldCompressLine(int y) override;
  // Pixels x1..x2 of line y as viewers hold them, whole (x1 and x2 on a 4-pixel boundary).
  CompressedLine OldCompressSpan(int y, int x1, int x2);

 private:
  struct Masks {
    std::uint32_t colour = 0, near_colour = 0;
    bool reduced = false;
  };
  Masks LowMasks(bool first_pass) const;
  // Converts pixels x1..x2 of line y into line_ and applies the colour mask; answers the bytes.
  std::size_t CopyFromSurface(int y, int x1, int x2);
  CompressedLine Failed(std::string_view what, const std::exception& error);

  std::unique_ptr<platform::DamageSource> source_;
  pack::LogWriter* log_;
  bool connected_ = false;
  std::uint32_t read_ptr_ = 0;
  std::uint64_t read_count_ = 0;  // records the ring had written when read_ptr_ was set
  Colours colours_;
  platform::PixelCode code_ = platform::PixelCode::k32bit;

  Rect region_;
  std::size_t row_bytes_ = 0;
  std::vector<std::uint8_t> surface_;  // the region's pixels, row_bytes_ apart
  std::span<std::uint8_t> reference_;
  std::size_t stride_ = 0;

  // Work buffers of one line: the line, the block, and the codec's scratch.
  std::vector<std::uint8_t> line_, block_, data_a_, codes_a_, masked_reference_, masked_current_, data_b_,
      codes_b_;
};

}  // namespace konvero::desktop::host
