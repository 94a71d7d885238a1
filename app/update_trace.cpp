/*
 * Writes a JSON line once a screen payload that arrived has been applied. Arrived stores the time
 * and size, and the next Applied adds the end time, the changed areas and the picture's hash; a
 * second Arrived before that replaces the first.
 */
#include "app/update_trace.h"

#include <time.h>

#include <cstdio>
#include <stdexcept>

#include "desktop/viewer/desktop_control_ui.h"

namespace konvero::app {

double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

UpdateTrace::UpdateTrace(const std::string& path) : out_(path, std::ios::trunc) {
  if (!out_) throw std::runtime_error("cannot write the trace file " + path);
}

void UpdateTrace::Arrived(std::size_t bytes) {
  arrived_ = MonotonicSeconds();
  bytes_ = bytes;
  // An empty payload leaves nothing pending, so the Applied after it writes no line.
  has_pending_ = bytes > 0;
}

void UpdateTrace::Applied(const desktop::viewer::DesktopControlUI& ui) {
  if (!has_pending_) return;
  const double decoded = MonotonicSeconds();
  has_pending_ = false;
  char head[128];
  std::snprintf(head, sizeof head, "{\"t0\":%.6f,\"t1\":%.6f,\"bytes\":%zu,\"rects\":[", arrived_, decoded,
                bytes_);
  std::string line = head;
  bool first = true;
  for (const desktop::viewer::ScreenRect& r : ui.LastChangedRects()) {
    line += (first ? "[" : ",[") + std::to_string(r.x) + "," + std::to_string(r.y) + "," +
            std::to_string(r.width) + "," + std::to_string(r.height) + "]";
    first = false;
  }
  line += "]";
  // Without a hash the line has no "pic" field; a hash of 255 is written as 00000000000000ff.
  if (const std::optional<std::uint64_t> hash = ui.ScreenHash()) {
    char pic[40];
    std::snprintf(pic, sizeof pic, ",\"pic\":\"%016llx\"", static_cast<unsigned long long>(*hash));
    line += pic;
  }
  line += "}\n";
  out_ << line;
  // Flushed per line, so that the file can be followed while the session runs.
  out_.flush();
}

}  // namespace konvero::app
