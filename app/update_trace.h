// `konvero view --trace`: one JSON line per applied screen update,
//   {"t0":..., "t1":..., "bytes":..., "rects":[[x,y,w,h],...], "pic":"..."}
// t0 when the update arrived, t1 when it was decoded (CLOCK_MONOTONIC seconds),
// the payload's size, the screen areas the update wrote, and a hash of the
// whole decoded picture (equal pictures, equal hashes: it tells when two
// viewers showed the same screen, whatever updates brought them there).
//
// The areas are the ones the viewer's decoder reports: line spans of what the
// codec wrote, the whole screen after a new geometry or palette. A span may
// hold pixels that kept their value; no area is left out.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace konvero::desktop::viewer {
class DesktopControlUI;
}  // namespace konvero::desktop::viewer

namespace konvero::app {

// Seconds on CLOCK_MONOTONIC.
double MonotonicSeconds();

class UpdateTrace {
 public:
  // Raises std::runtime_error when the file cannot be written.
  explicit UpdateTrace(const std::string& path);

  // A screen payload of `bytes` arrived (before the viewer decodes it).
  void Arrived(std::size_t bytes);
  // The viewer's `ui` applied the payload that arrived last; writes its line.
  void Applied(const desktop::viewer::DesktopControlUI& ui);

 private:
  std::ofstream out_;
  std::size_t bytes_ = 0;
  double arrived_ = 0;
  bool has_pending_ = false;
};

}  // namespace konvero::app
