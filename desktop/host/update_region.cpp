/*
 * Keeps two spans for each row of a screen region: the one waiting to be sent, and the one already
 * sent reduced that still needs a refine. AddRect collects changes, and a capture call compresses
 * the waiting rows into the payload. The delta capture does this interleaved and within a byte
 * budget, and its pass offsets carry over between calls. Spans are half open and count from the
 * region's corner. SetScrRect sizes the row table and discards whatever was waiting.
 */
#include "desktop/host/update_region.h"

#include <algorithm>
#include <array>

#include "desktop/protocol/desktop_constants.h"

namespace konvero::desktop::host {

namespace {

// Offsets of each interleave step, spread so that the first passes cover the region evenly.
constexpr std::array<std::array<std::uint8_t, 12>, 12> kOrders = {{
    {0},
    {0, 1},
    {0, 1, 2},
    {0, 2, 1, 3},
    {0, 2, 4, 1, 3},
    {0, 3, 5, 1, 4, 2},
    {0, 3, 5, 1, 6, 2, 4},
    {0, 4, 6, 2, 7, 3, 1, 5},
    {0, 4, 6, 2, 8, 1, 5, 3, 7},
    {0, 5, 2, 7, 9, 4, 1, 6, 3, 8},
    {0, 5, 8, 2, 10, 4, 7, 1, 6, 3, 9},
    {0, 6, 9, 3, 11, 5, 8, 2, 7, 1, 10, 4},
}};

// Both helpers expect values from 0 up: 7 goes down to 4, 5 goes up to 8, and multiples of 4 stay.
int AlignDown(int v) {
  return v / 4 * 4;
}
int AlignUp(int v) {
  return (v + 3) / 4 * 4;
}

}  // namespace

std::span<const std::uint8_t> GridUpdateRegion::InterleaveOrder(int step) {
  step = std::clamp(step, 1, kMaxScanStep);
  // Table rows are padded with zeros, so the span is cut to the step: step 4 gives 0, 2, 1, 3.
  return std::span(kOrders[step - 1].data(), static_cast<std::size_t>(step));
}

void GridUpdateRegion::SetScrRect(const Rect& scr_rect) {
  scr_rect_ = scr_rect;
  lines_.assign(static_cast<std::size_t>(std::max(scr_rect.height, 0)), Line{});
  have_lines_ = have_lines2_ = false;
  top_ = bottom_ = top2_ = bottom2_ = 0;
  scan_pass_ = scan_pass2_ = 0;
  started_ = false;
}

void GridUpdateRegion::set_scan_step(int step) {
  scan_step_ = std::clamp(step, 1, kMaxScanStep);
  // An offset kept from a larger step could index past the shorter order.
  scan_pass_ = 0;
}

void GridUpdateRegion::set_scan_step2(int step) {
  scan_step2_ = std::clamp(step, 1, kMaxScanStep);
  scan_pass2_ = 0;
}

void GridUpdateRegion::AddRect(const Rect& rn) {
  const Rect& r = scr_rect_;
  if (rn.empty() || rn.Right() <= r.left || rn.left >= r.Right() || rn.Bottom() <= r.top ||
      rn.top >= r.Bottom())
    return;
  const int y1 = std::max(rn.top - r.top, 0);
  const int y2 = std::min(rn.Bottom(), r.Bottom()) - r.top;
  // With the region's left at 10 and its width 101, a rectangle from 17 to 36 gives x1 = 4 (7
  // rounded down) and x2 = 28 (26 rounded up).
  const int x1 = rn.left < r.left ? 0 : AlignDown(rn.left - r.left);
  // Rounded up, but never past the region's last pixel (the line ends there).
  const int x2 = std::min(AlignUp(std::min(rn.Right(), r.Right()) - r.left), width());
  if (y2 <= y1 || x2 <= x1) return;

  if (!have_lines_) {
    top_ = y1;
    bottom_ = y2;
    have_lines_ = true;
    scan_pass_ = 0;
  } else {
    top_ = std::min(top_, y1);
    bottom_ = std::max(bottom_, y2);
  }
  if (started_ && x1 >= fx1_ && x2 <= fx2_ && y1 >= fy1_ && y2 <= fy2_) return;
  started_ = true;
  fx1_ = x1;
  fx2_ = x2;
  fy1_ = y1;
  fy2_ = y2;
  for (int y = y1; y < y2; ++y) {
    Line& line = lines_[y];
    if (line.HasRange()) {
      line.x1 = std::min(line.x1, x1);
      line.x2 = std::max(line.x2, x2);
    } else {
      line.x1 = x1;
      line.x2 = x2;
    }
    line.changed = true;
  }
}

// Adds the row's pending span to its refine. The result is one span over both, gap included: 0 to
// 20 and 60 to 80 become 0 to 80. A row already queued keeps its earlier time, so further changes
// do not postpone its refine.
void GridUpdateRegion::JoinRefine(int y, std::int64_t now) {
  Line& line = lines_[y];
  if (line.HasRefine()) {
    line.rx1 = std::min(line.rx1, line.x1);
    line.rx2 = std::max(line.rx2, line.x2);
    if (line.state == RefineState::kNone) line.time = now;
  } else {
    line.time = now;
    line.rx1 = line.x1;
    line.rx2 = line.x2;
  }
  line.state = RefineState::kWhole;
}

void GridUpdateRegion::WidenRefineSpan(int top, int bottom, std::int64_t now) {
  if (!have_lines2_) {
    have_lines2_ = true;
    top2_ = top;
    bottom2_ = bottom;
    lines_time_start_ = now;
    scan_pass2_ = 0;
  } else {
    top2_ = std::min(top2_, top);
    bottom2_ = std::max(bottom2_, bottom);
  }
}

void GridUpdateRegion::ClearRefine(Line& line) const {
  line.rx1 = line.rx2 = 0;
  line.state = RefineState::kNone;
}

bool GridUpdateRegion::CaptureRgnNormal(LineCompressor& lines, LinePayload& out, std::int64_t now) {
  if (!have_lines_) return out.count() > 0;
  bool any_reduced = false;
  for (int y = top_; y < bottom_; ++y) {
    Line& line = lines_[y];
    if (!line.HasRange()) continue;
    const CompressedLine c = lines.NormalCompressLine(y, true);
    if (!c.bytes.empty()) out.Add(c.bytes, c.at);
    if (c.reduced) {
      JoinRefine(y, now);
      any_reduced = true;
    } else {
      ClearRefine(line);  // viewers hold the exact line now
    }
    line.x1 = line.x2 = 0;
    line.changed = false;
  }
  have_lines_ = false;
  if (any_reduced) {
    WidenRefineSpan(top_, bottom_, now);
  } else {
    have_lines2_ = false;
  }
  return out.count() > 0;
}

bool GridUpdateRegion::CaptureRgnDelta(LineCompressor& lines, LinePayload& out, std::int64_t now) {
  const bool had_lines = have_lines_;

  // 1. Refines of lines that changed again: only what the new change leaves out is still owed.
  int waiting2 = 0;
  if (have_lines2_) {
    for (int y = top2_; y < bottom2_; ++y) {
      Line& line = lines_[y];
      if (!line.HasRefine()) continue;
      if (line.changed) {
        line.changed = false;
        // With 0 to 100 owed, a change at 120 to 140 leaves the refine whole, one covering 0 to
        // 100 cancels it, and one at 40 to 60 leaves the parts outside it.
        if (!line.HasRange() || line.x2 <= line.rx1 || line.x1 >= line.rx2) {
          line.state = RefineState::kWhole;
        } else if (line.x1 <= line.rx1 && line.x2 >= line.rx2) {
          ClearRefine(line);
        } else {
          line.state = RefineState::kOutside;
        }
      }
      if (line.state != RefineState::kNone) ++waiting2;
    }
  }

  // 2. The first pass, interleaved, from where the last update stopped.
  std::size_t bytes = 0;
  bool marked_any = false;
  if (have_lines_) {
    int waiting = 0;
    for (int y = top_; y < bottom_; ++y)
      if (lines_[y].HasRange()) ++waiting;
    const auto order = InterleaveOrder(scan_step_);
    bool produced = false;
    // Without a byte limit the loop ends after the first pass that yields bytes; with one it runs
    // until the total exceeds the limit. The total is tested between passes only, so a pass may
    // overshoot it.
    while (waiting > 0 && (max_size_ == 0 ? !produced : bytes <= max_size_)) {
      for (int y = top_ + order[scan_pass_]; y < bottom_; y += scan_step_) {
        Line& line = lines_[y];
        if (!line.HasRange() || line.marked) continue;
        --waiting;
        const CompressedLine c = lines.DeltaCompressLine(y, line.x1, line.x2, true);
        if (!c.bytes.empty()) {
          out.Add(c.bytes, c.at);
          bytes += c.bytes.size();
          produced = true;
        }
        if (c.reduced) {
          // A reduced row keeps its span until step 4, because the refine pass uses it to skip the
          // part just sent. The mark stops later passes from sending the row again.
          line.marked = true;
          marked_any = true;
        } else {
          line.x1 = line.x2 = 0;
          line.changed = false;
        }
      }
      // Kept across calls, so the next update goes on with the following offset.
      scan_pass_ = (scan_pass_ + 1) % scan_step_;
    }
  }

  // 3. The refine pass, once the queue has waited long enough.
  if (have_lines2_ && waiting2 > 0) {
    // With a delay of 500 and now at 10000, rows queued before 9500 are due, or before 9000 when
    // this call started with changes waiting.
    const std::int64_t threshold = now - ((marked_any || had_lines) ? 2 * scan2_delay_ : scan2_delay_);
    const bool over_budget = max_size_ != 0 && bytes > max_size_;
    if (lines_time_start_ < threshold && !over_budget) {
      if (max_size_ == 0) bytes = 0;
      const auto order = InterleaveOrder(scan_step2_);
      bool produced = false;
      // At most one pass per offset: lines that are not due yet stay for a later update.
      for (int pass = 0; pass < scan_step2_ && waiting2 > 0; ++pass) {
        if (max_size_ == 0 ? produced : bytes > max_size_) break;
        bool complete = true;
        for (int y = top2_ + order[scan_pass2_]; y < bottom2_; y += scan_step2_) {
          Line& line = lines_[y];
          if (line.state == RefineState::kNone) continue;
          // Stopping inside a pass keeps the offset for the next refine; rows already sent have no
          // state left and are skipped then.
          if (waiting2 == 0 || (max_size_ != 0 && bytes > max_size_)) {
            complete = false;
            break;
          }
          if (line.time >= threshold) continue;  // changed too recently
          const auto send = [&](int x1, int x2) {
            if (x2 <= x1) return;
            const CompressedLine c = lines.DeltaCompressLine(y, x1, x2, false);
            if (c.bytes.empty()) return;
            out.Add(c.bytes, c.at);
            bytes += c.bytes.size();
            produced = true;
          };
          // A row the first pass sent unreduced has no span any more, so its whole refine goes
          // out. Otherwise the pieces around the span do, such as 0 to 40 and 60 to 100.
          if (line.state == RefineState::kWhole || !line.HasRange()) {
            send(line.rx1, line.rx2);
          } else {
            send(line.rx1, std::min(line.x1, line.rx2));
            send(std::max(line.x2, line.rx1), line.rx2);
          }
          ClearRefine(line);
          --waiting2;
        }
        if (!complete) break;
        scan_pass2_ = (scan_pass2_ + 1) % scan_step2_;
      }
    }
  }

  // 4. What is left, and the lines sent reduced join the refine queue.
  if (marked_any) {
    // This follows the refine pass on purpose: joined earlier, a row with an old queue time could
    // be refined in the same update that sent it reduced.
    for (int y = top_; y < bottom_; ++y) {
      Line& line = lines_[y];
      if (!line.marked) continue;
      line.marked = false;
      JoinRefine(y, now);
      line.x1 = line.x2 = 0;
      line.changed = false;
    }
    WidenRefineSpan(top_, bottom_, now);
  }
  if (have_lines_) {
    have_lines_ = false;
    // Rows left out by the interleave or the budget still have spans and keep the region pending.
    for (int y = top_; y < bottom_ && !have_lines_; ++y) have_lines_ = lines_[y].HasRange();
  }
  if (have_lines2_) {
    have_lines2_ = false;
    for (int y = top2_; y < bottom2_ && !have_lines2_; ++y)
      have_lines2_ = lines_[y].state != RefineState::kNone;
  }
  return out.count() > 0;
}

Rect GridUpdateRegion::PendingRect() const {
  if (!have_lines_) return {};
  // The bounds start inside out, so the first row with a span replaces them.
  int x1 = width(), x2 = 0, y1 = bottom_, y2 = top_;
  for (int y = top_; y < bottom_; ++y) {
    const Line& line = lines_[y];
    if (!line.HasRange()) continue;
    x1 = std::min(x1, line.x1);
    x2 = std::max(x2, line.x2);
    y1 = std::min(y1, y);
    y2 = y + 1;
  }
  return x2 > x1 ? Rect::FromEdges(x1, y1, x2, y2) : Rect{};
}

bool GridUpdateRegion::CaptureRgnOld(LineCompressor& lines, LinePayload& out) {
  if (!have_lines_) return out.count() > 0;
  for (int y = top_; y < bottom_; ++y) {
    // Spans are only read here, so the same rows are still pending afterwards.
    if (!lines_[y].HasRange()) continue;
    const CompressedLine c = lines.OldCompressLine(y);
    if (!c.bytes.empty()) out.Add(c.bytes, c.at);
  }
  return out.count() > 0;
}

}  // namespace konvero::desktop::host
