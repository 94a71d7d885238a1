/*
 * Writes one JSON line per screen update with its arrival and decoding times, its size and the
 * rectangles that changed. Arrived keeps the payload, and Applied then replays it on a private
 * shadow image and compares the pixels before and after. The calls must alternate: a second
 * Arrived replaces the waiting payload, which then never reaches the shadow.
 */
#include "app/UpdateTrace.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace konvero {

// This clock does not jump when the wall time is set, so differences between two readings are
// valid.
double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Joins neighboring changed rows into one rectangle that spans the columns of them all; an
// unchanged row closes it.
std::vector<ScreenRect> ChangedRects(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                                     size_t bytesPerRow, int width, int height, int bitsPerPixel) {
  std::vector<ScreenRect> rects;
  bool open = false;
  size_t lo = 0, hi = 0;  // byte columns of the open rectangle, hi exclusive
  int top = 0;
  auto close = [&](int end) {
    // x0 rounds down and x1 up to whole pixels. At 24 bits a change in byte 4 alone has lo 4 and
    // hi 5, so x0 = 32 / 24 = 1 and x1 = 63 / 24 = 2.
    const int x0 = static_cast<int>(lo * 8 / static_cast<size_t>(bitsPerPixel));
    const int x1 = std::min(width, static_cast<int>((hi * 8 + static_cast<size_t>(bitsPerPixel) - 1) /
                                                    static_cast<size_t>(bitsPerPixel)));
    rects.push_back({x0, top, x1 - x0, end - top});
    open = false;
  };
  for (int y = 0; y < height; ++y) {
    const uint8_t* a = before.data() + static_cast<size_t>(y) * bytesPerRow;
    const uint8_t* b = after.data() + static_cast<size_t>(y) * bytesPerRow;
    size_t first = 0;
    while (first < bytesPerRow && a[first] == b[first]) ++first;
    if (first == bytesPerRow) {
      if (open) close(y);
      continue;
    }
    // The row is known to differ, so this scan stops at `first` at the latest.
    size_t last = bytesPerRow;
    while (a[last - 1] == b[last - 1]) --last;
    if (!open) {
      open = true;
      top = y;
      lo = first;
      hi = last;
    } else {
      lo = std::min(lo, first);
      hi = std::max(hi, last);
    }
  }
  // A rectangle touching the last row has no unchanged row below to close it.
  if (open) close(height);
  return rects;
}

UpdateTrace::UpdateTrace(const std::string& path) : out_(path, std::ios::trunc) {
  if (!out_) throw std::runtime_error("cannot write the trace file " + path);
}

void UpdateTrace::Arrived(std::string_view screenData) {
  arrived_ = MonotonicSeconds();
  pending_.assign(screenData);
  hasPending_ = !pending_.empty();
}

void UpdateTrace::Applied() {
  if (!hasPending_) return;
  // Read before the shadow is painted, so that t1 leaves out the cost of tracing.
  const double decoded = MonotonicSeconds();
  hasPending_ = false;
  const std::vector<ScreenRect> rects = ApplyToShadow(pending_);
  char head[128];
  std::snprintf(head, sizeof head, "{\"t0\":%.6f,\"t1\":%.6f,\"bytes\":%zu,\"rects\":[", arrived_, decoded,
                pending_.size());
  std::string line = head;
  for (size_t i = 0; i < rects.size(); ++i) {
    const ScreenRect& r = rects[i];
    line += (i ? ",[" : "[") + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," +
            std::to_string(r.h) + "]";
  }
  line += "]}\n";
  out_ << line;
  out_.flush();
}

std::vector<ScreenRect> UpdateTrace::ApplyToShadow(const std::string& payload) {
  // Bits per pixel, indexed by pixel code; codes 0 and 1 are the palette images.
  static constexpr int kBits[] = {4, 8, 16, 24, 32};
  const TRtcScreenImage* old = shadow_.Image();
  std::vector<uint8_t> before;
  std::array<uint32_t, 256> palette{};
  int width = 0, height = 0, code = -1;
  if (old) {
    // PaintScreen may change the image, so the comparison uses these copies.
    before = old->Pixels();
    palette = old->Palette();
    width = old->Width();
    height = old->Height();
    code = old->PixelCode();
  }
  try {
    shadow_.PaintScreen(payload);
  } catch (const std::exception&) {
    return {};  // the viewer reports its own decoding failure
  }
  const TRtcScreenImage* now = shadow_.Image();
  if (!now) return {};
  const ScreenRect whole{0, 0, now->Width(), now->Height()};
  // A new geometry or palette changes every pixel's meaning.
  if (!old || now->Width() != width || now->Height() != height || now->PixelCode() != code) return {whole};
  if (code <= 1 && now->Palette() != palette) return {whole};
  return ChangedRects(before, now->Pixels(), now->BytesPerRow(), width, height, kBits[code]);
}

}  // namespace konvero
