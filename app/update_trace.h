// `konvero view --trace`: one JSON line per applied screen update,
//   {"t0":..., "t1":..., "bytes":..., "rects":[[x,y,w,h],...], "pic":"..."}
// t0 when the update arrived, t1 when it was decoded (CLOCK_MONOTONIC seconds),
// the payload's size, the screen pixels the update changed, and a hash of the
// whole decoded picture (equal pictures, equal hashes: it tells when two
// viewers showed the same screen, whatever updates brought them there).
//
// The changed areas come from a shadow decoder fed the same payloads in the
// same order, compared before and after each one; the shadow decoding runs
// after t1 was taken, so it does not count in the times.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/viewer/screen_playback.h"
#include "platform/rect.h"

namespace konvero::app {

// Seconds on CLOCK_MONOTONIC.
double MonotonicSeconds();

// A 64-bit hash (FNV-1a over 8-byte words) of a picture's pixels and palette.
uint64_t PictureHash(const desktop::viewer::ScreenImage& image);

// The areas where two pictures of one geometry differ, one rectangle per run
// of consecutive differing rows, spanning the columns that differ in them.
// `bits_per_pixel` is 4, 8, 16, 24 or 32; rows are `bytes_per_row` apart.
std::vector<platform::Rect> ChangedRects(const std::vector<uint8_t>& before,
                                         const std::vector<uint8_t>& after, size_t bytes_per_row, int width,
                                         int height, int bits_per_pixel);

class UpdateTrace {
 public:
  // Raises std::runtime_error when the file cannot be written.
  explicit UpdateTrace(const std::string& path);

  // A screen payload arrived (before the viewer decodes it).
  void Arrived(std::string_view screen_data);
  // The viewer applied the payload that arrived last; writes its line.
  void Applied();

 private:
  std::vector<platform::Rect> ApplyToShadow(const std::string& payload);

  std::ofstream out_;
  desktop::viewer::ScreenPlayback shadow_;
  std::string pending_;
  double arrived_ = 0;
  bool has_pending_ = false;
};

}  // namespace konvero::app
