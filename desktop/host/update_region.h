// The changed lines of the captured region and the decision what to send of them.
//
// GridUpdateRegion keeps, per line, the range changed since it was last sent (the first pass) and
// the range still to be sent again exactly after it went out with reduced colours (the refine
// pass). Ranges are 4-pixel aligned. Each update visits the lines interleaved, so that an update
// cut short by its byte budget still shows changes all over the region; lines wait for their
// refine until they have been still for a while (twice as long while the screen keeps changing).
// The compression of one line is left to a LineCompressor; times are passed in, in milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "desktop/host/line_payload.h"
#include "platform/rect.h"

namespace konvero::desktop::host {

using platform::Rect;

// One compressed line: its block (empty: nothing to send), its byte offset in the picture, and
// whether the viewers' copy may now differ from the exact pixels.
struct CompressedLine {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  bool reduced = false;
};

// Lines are counted from the region's top, x from its left.
class LineCompressor {
 public:
  virtual ~LineCompressor() = default;
  // The change of x1..x2 of line y against what viewers hold; reduced colours when `first_pass`.
  virtual CompressedLine DeltaCompressLine(int y, int x1, int x2, bool first_pass) = 0;
  // The whole line, reduced when `first_pass`.
  virtual CompressedLine NormalCompressLine(int y, bool first_pass) = 0;
  // The whole line as viewers hold it.
  virtual CompressedLine OldCompressLine(int y) = 0;
};

class UpdateRegion {
 public:
  virtual ~UpdateRegion() = default;
  virtual void AddRect(const Rect& /*rn*/) {}
  virtual void StartAdd() {}
};

class GridUpdateRegion final : public UpdateRegion {
 public:
  static constexpr int kMaxScanStep = 12;

  GridUpdateRegion() = default;
  explicit GridUpdateRegion(const Rect& scr_rect) { SetScrRect(scr_rect); }

  // The region in surface coordinates; forgets every change.
  void SetScrRect(const Rect& scr_rect);
  const Rect& scr_rect() const { return scr_rect_; }

  // Interleave of the first and the refine pass (1 to 12), byte budget of an update (0: one pass
  // that produced output), and how long a line stays still before its refine.
  void set_scan_step(int step);
  void set_scan_step2(int step);
  void set_max_size(std::size_t bytes) { max_size_ = bytes; }
  void set_scan2_delay(std::int64_t ms) { scan2_delay_ = ms; }

  void StartAdd() override { started_ = false; }
  // A changed rectangle in surface coordinates.
  void AddRect(const Rect& rn) override;

  // A first picture: every changed line whole, into "pu". Answers whether lines were added.
  bool CaptureRgnNormal(LineCompressor& lines, LinePayload& out, std::int64_t now);
  // A later update: changed spans and due refines, into "di".
  bool CaptureRgnDelta(LineCompressor& lines, LinePayload& out, std::int64_t now);
  // Every line with a range as viewers hold it, into "pu" (full pictures).
  bool CaptureRgnOld(LineCompressor& lines, LinePayload& out);

  // The bounds of the lines the first pass still has to send (empty when none), region-relative.
  Rect PendingRect() const;

  // State, for the encoder and for tests.
  bool have_lines() const { return have_lines_; }
  bool have_lines2() const { return have_lines2_; }
  struct Range {
    int x1 = 0, x2 = 0;
    friend bool operator==(const Range&, const Range&) = default;
  };
  Range first_pass(int y) const { return {lines_[y].x1, lines_[y].x2}; }
  Range refine(int y) const { return {lines_[y].rx1, lines_[y].rx2}; }

  // The interleave offsets of a step, in visiting order.
  static std::span<const std::uint8_t> InterleaveOrder(int step);

 private:
  enum class RefineState : std::uint8_t { kNone, kWhole, kOutside };
  struct Line {
    int x1 = 0, x2 = 0;  // first pass
    bool changed = false;
    int rx1 = 0, rx2 = 0;  // refine
    RefineState state = RefineState::kNone;
    std::int64_t time = 0;  // when it was last sent reduced
    bool marked = false;    // sent reduced in this update
    bool HasRange() const { return x2 > x1; }
    bool HasRefine() const { return rx2 > rx1; }
  };

  void JoinRefine(int y, std::int64_t now);
  void WidenRefineSpan(int top, int bottom, std::int64_t now);
  void ClearRefine(Line& line) const;
  int width() const { return scr_rect_.width; }
  int height() const { return static_cast<int>(lines_.size()); }

  Rect scr_rect_;
  std::vector<Line> lines_;
  bool have_lines_ = false;
  int top_ = 0, bottom_ = 0;
  bool have_lines2_ = false;
  int top2_ = 0, bottom2_ = 0;
  std::int64_t lines_time_start_ = 0;
  int scan_step_ = 1, scan_step2_ = 1;
  int scan_pass_ = 0, scan_pass2_ = 0;  // index into the interleave order
  std::size_t max_size_ = 0;
  std::int64_t scan2_delay_ = 0;
  bool started_ = false;
  int fx1_ = 0, fx2_ = 0, fy1_ = 0, fy2_ = 0;
};

}  // namespace konvero::desktop::host
