/*
 * Turns reported screen changes into single compressed lines. A caller attaches the source, sets
 * the region, then repeats three steps: collect changed rectangles from the ring, read those areas
 * of the screen into the surface, and compress lines. Delta and normal lines are converted from
 * the surface into one line buffer and encoded against the reference picture; old lines are
 * encoded from the reference alone. All of them share the same work buffers, so a returned line
 * must be used or copied before the next one is made.
 */
#include "desktop/host/video_driver.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "codec/image_codec.h"
#include "pack/log_writer.h"

namespace konvero::desktop::host {

VideoDriver::VideoDriver(std::unique_ptr<platform::DamageSource> source, pack::LogWriter* log)
    : source_(std::move(source)), log_(log) {
  // Refused here, since the methods below call the source without checking it for null.
  if (source_ == nullptr) throw std::invalid_argument("The video driver needs a damage source");
}

VideoDriver::~VideoDriver() {
  UnMapSharedBuffers();
}

bool VideoDriver::MapSharedBuffers() {
  connected_ = source_->Attach();
  read_ptr_ = 0;
  read_count_ = 0;
  if (connected_) {
    // Reading starts at the ring's present position, so records written before the attach are not
    // replayed; ReadSurface has to supply the picture up to then.
    read_ptr_ = source_->ring().counter();
    read_count_ = source_->ring().written();
  }
  return connected_;
}

void VideoDriver::UnMapSharedBuffers() {
  if (connected_) source_->Detach();
  connected_ = false;
}

void VideoDriver::SetRegion(const Rect& region, std::span<std::uint8_t> reference, std::size_t stride) {
  region_ = region;
  // Negative sides count as zero; cast straight to an unsigned size they would become huge.
  row_bytes_ = static_cast<std::size_t>(std::max(region.width, 0)) * 4;
  surface_.assign(row_bytes_ * static_cast<std::size_t>(std::max(region.height, 0)), 0);
  // Only a view is kept: the caller's picture must stay alive for as long as lines are compressed
  // against it.
  reference_ = reference;
  stride_ = stride;
  line_.assign(row_bytes_, 0);
  block_.assign(codec::BlockBound(row_bytes_), 0);
  data_a_.assign(codec::SplitDataBound(row_bytes_), 0);
  data_b_.assign(codec::SplitDataBound(row_bytes_), 0);
  codes_a_.assign(codec::SplitCodeBound(row_bytes_), 0);
  codes_b_.assign(codec::SplitCodeBound(row_bytes_), 0);
  masked_reference_.assign(row_bytes_, 0);
  masked_current_.assign(row_bytes_, 0);
}

bool VideoDriver::UpdateIncremental(UpdateRegion& region) {
  if (!connected_) return false;
  source_->Collect();
  const platform::ChangeRing& ring = source_->ring();
  const std::uint32_t counter = ring.counter();
  const std::uint64_t written = ring.written();
  // The running total shows what the index cannot: after exactly one full lap the counter equals
  // read_ptr_ again and would look like no change.
  if (written - read_count_ >= platform::ChangeRing::kCapacity) {
    // The writer went round the ring past us: what changed is no longer known.
    region.AddRect(region_);
  } else if (counter != read_ptr_) {
    const auto add = [&](std::uint32_t from, std::uint32_t to) {
      for (std::uint32_t i = from; i < to; ++i) {
        const platform::ChangeRecord& record = ring[i];
        if (record.op_type >= platform::change_op::kFirstDrawing &&
            record.op_type <= platform::change_op::kLastDrawing)
          region.AddRect(record.rect);
      }
    };
    // Once the writer has wrapped, the new records lie in two pieces. If the ring held 100
    // records, an old index of 90 and a counter of 5 would add slots 90 to 99 and then 0 to 4.
    if (counter > read_ptr_) {
      add(read_ptr_, counter);
    } else {
      add(read_ptr_, platform::ChangeRing::kCapacity);
      add(0, counter);
    }
  }
  // These are the values taken before the records were read, so a record that arrives meanwhile is
  // left for the next call.
  read_ptr_ = counter;
  read_count_ = written;
  return true;
}

bool VideoDriver::ReadSurface(const Rect& area) {
  if (area.empty()) return true;
  // An area that sticks out is refused, not clipped: past the right edge it would run into the
  // next surface line.
  if (area.left < 0 || area.top < 0 || area.Right() > region_.width || area.Bottom() > region_.height)
    return false;
  const std::size_t offset =
      static_cast<std::size_t>(area.top) * row_bytes_ + static_cast<std::size_t>(area.left) * 4;
  const Rect on_screen{region_.left + area.left, region_.top + area.top, area.width, area.height};
  return source_->Read(on_screen, std::span(surface_).subspan(offset), row_bytes_);
}

VideoDriver::Masks VideoDriver::LowMasks(bool first_pass) const {
  Masks m;
  if (!colours_.low_reduce_colors || !first_pass) return m;
  m.reduced = true;
  // Only 2- and 4-byte pixels have a low-colour mask.
  const std::uint32_t low = code_ == platform::PixelCode::k16bit   ? colours_.low_reduce16bit
                            : code_ == platform::PixelCode::k32bit ? colours_.low_reduce32bit
                                                                   : 0;
  (colours_.low_reduce_type ? m.near_colour : m.colour) = low;
  return m;
}

std::size_t VideoDriver::CopyFromSurface(int y, int x1, int x2) {
  const auto* row =
      reinterpret_cast<const std::uint32_t*>(surface_.data() + static_cast<std::size_t>(y) * row_bytes_);
  platform::ConvertRow(code_, row + x1, x2 - x1, line_.data());
  const std::size_t bytes = platform::RowBytes(code_, x2) - platform::RowBytes(code_, x1);
  const std::uint32_t mask = code_ == platform::PixelCode::k16bit   ? colours_.reduce16bit
                             : code_ == platform::PixelCode::k32bit ? colours_.reduce32bit
                                                                    : 0;
  // This mask applies in both passes, unlike the low masks, which are handed to the encoder for
  // the first pass only.
  if (mask != 0) codec::MaskWords(std::span(line_.data(), bytes), mask);
  return bytes;
}

// A line that cannot be encoded comes back empty, which means nothing to send, so the caller can
// go on with the other lines. Without a log the error leaves no trace.
CompressedLine VideoDriver::Failed(std::string_view what, const std::exception& error) {
  if (log_ != nullptr)
    log_->Write("Screen", "VideoDriver.CaptureDirect: \"" + std::string(what) + ": " + error.what() + "\"");
  return {};
}

CompressedLine VideoDriver::DeltaCompressLine(int y, int x1, int x2, bool first_pass) {
  x1 = std::max(x1, 0);
  x2 = std::min(x2, region_.width);
  if (y < 0 || y >= region_.height || x2 <= x1) return {};
  try {
    const std::size_t bytes = CopyFromSurface(y, x1, x2);
    if (bytes == 0) return {};
    const std::size_t at = static_cast<std::size_t>(y) * stride_ + platform::RowBytes(code_, x1);
    Masks m = LowMasks(first_pass);
    const std::size_t n = codec::EncodeBlockDelta(
        reference_.subspan(at, bytes), std::span<const std::uint8_t>(line_.data(), bytes), block_, data_a_,
        codes_a_, masked_reference_, masked_current_, data_b_, codes_b_, m.colour, m.near_colour, m.reduced,
        colours_.low_reduce_color_percent, true);
    return {std::span<const std::uint8_t>(block_.data(), n), at, m.reduced};
  } catch (const std::exception& e) {
    return Failed(typeid(e).name(), e);
  }
}

CompressedLine VideoDriver::NormalCompressLine(int y, bool first_pass) {
  if (y < 0 || y >= region_.height || row_bytes_ == 0) return {};
  try {
    const std::size_t bytes = CopyFromSurface(y, 0, region_.width);
    const std::size_t at = static_cast<std::size_t>(y) * stride_;
    Masks m = LowMasks(first_pass);
    const std::size_t n = codec::EncodeBlockFull(
        reference_.subspan(at, bytes), std::span<const std::uint8_t>(line_.data(), bytes), block_,
        masked_current_, data_a_, codes_a_, data_b_, codes_b_, m.colour, m.near_colour, m.reduced,
        colours_.low_reduce_color_percent, true);
    return {std::span<const std::uint8_t>(block_.data(), n), at, m.reduced};
  } catch (const std::exception& e) {
    return Failed(typeid(e).name(), e);
  }
}

CompressedLine VideoDriver::OldCompressSpan(int y, int x1, int x2) {
  x1 = std::max(x1, 0);
  x2 = std::min(x2, region_.width);
  if (y < 0 || y >= region_.height || x2 <= x1 || row_bytes_ == 0) return {};
  try {
    const std::size_t begin = platform::RowBytes(code_, x1), end = platform::RowBytes(code_, x2);
    const std::size_t at = static_cast<std::size_t>(y) * stride_ + begin;
    const std::span<std::uint8_t> held = reference_.subspan(at, end - begin);
    bool reduced = false;
    // The held bytes serve as both the old and the new picture, without masks, so the block
    // carries what viewers already have and newer pixels in the surface stay out of it.
    const std::size_t n = codec::EncodeBlockFull(held, held, block_, masked_current_, data_a_, codes_a_,
                                                 data_b_, codes_b_, 0, 0, reduced, 0, false);
    return {std::span<const std::uint8_t>(block_.data(), n), at, false};
  } catch (const std::exception& e) {
    return Failed(typeid(e).name(), e);
  }
}

CompressedLine VideoDriver::OldCompressLine(int y) {
  return OldCompressSpan(y, 0, region_.width);
}

}  // namespace konvero::desktop::host
