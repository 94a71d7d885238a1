// MirrorEncoder ("Mirror Driver") sends only what changed: the display's damage reports say which
// lines changed, only those lines are read from the screen, and each changed span goes out as a
// line block against the copy of what viewers hold, in the pixel size of the colour limit. With a
// low-colour setting a span goes out reduced first and exactly once its line has been still for
// the refine delay.
//
// It works where the display reports damage and shares memory (GetSupported answers false
// otherwise, and the capture falls back to the band encoder). A change of the screen's geometry
// re-attaches to the display and sends a full picture of the new size.
//
// For each viewer that may miss updates it keeps, per line, the span the updates changed since the
// viewer was last brought up to date: a catch-up sends those spans whole, from the copy of what
// viewers hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/host/line_payload.h"
#include "desktop/host/screen_encoder.h"
#include "desktop/host/update_region.h"
#include "desktop/host/video_driver.h"

namespace konvero::desktop::host {

// A span x1..x2 of line y of the region.
struct LineSpan {
  int y = 0, x1 = 0, x2 = 0;
};

class MirrorEncoder final : public ScreenEncoderBase {
 public:
  // The clock of the refine delay, in milliseconds; tests pass their own.
  using Clock = std::function<std::int64_t()>;

  explicit MirrorEncoder(EncoderDevices devices, Clock clock = {});
  ~MirrorEncoder() override;

  static std::unique_ptr<ScreenEncoder> Make(EncoderDevices devices);

  void Setup(const EncoderSettings& settings) override;
  void SetCaptureMask(std::uint32_t) override {}
  pack::Record GetScreenData() override;
  pack::Record GetInitialScreenData() override;
  bool ScreenChanged() override;
  bool WorkPending() const override { return urgn_.have_lines() || urgn_.have_lines2(); }
  void NoteUpToDate(const std::string& viewer) override;
  void ForgetViewer(const std::string& viewer) override;
  std::optional<std::string> CatchUp(const std::string& viewer) override;

  // The captured region of the last setup (surface coordinates).
  const Rect& region() const { return fixed_; }

 protected:
  void DoCapture(int sleep_time, bool initial) override;
  void DoMouseEvent(std::uint32_t dw_flags, std::int32_t dx, std::int32_t dy, std::int32_t dw_data) override;
  void DoKeybdEvent(std::uint8_t b_vk, std::uint8_t b_scan, std::uint32_t dw_flags) override;
  void DoGrabScreen() override { Capture(0, false); }
  const std::string& DoGetScreenDelta() override { return screen_data_; }
  const std::string& DoGetScreen() override;
  bool DoGetSupported() override;
  std::optional<std::string> OpenInputDesktop() override;

 private:
  void SetupGeometry();
  // Reads the lines the region is about to send from the screen.
  bool ReadPending();
  LinePayload::Resolution Resolution() const;
  std::int64_t Now() const;

  EncoderDevices devices_;
  std::unique_ptr<VideoDriver> vd_;
  Clock clock_;
  EncoderSettings settings_;

  platform::ScreenInfo screen_{};  // at the last setup
  bool set_up_ = false;
  Rect fixed_;                      // the captured region, surface coordinates
  std::vector<std::uint8_t> back_;  // what viewers hold: the region in 32-bit pixels, top row first
  std::size_t dst_stride_ = 0;
  std::string palette_;  // the "pal" bytes of 8- and 4-bit lines
  GridUpdateRegion urgn_;
  bool init_ = true;  // the next capture is a first picture

  LinePayload payload_;
  std::string screen_data_;
  GridUpdateRegion full_region_;
  LinePayload full_payload_;
  std::string initial_screen_data_;
  bool initial_built_ = false;

  // The catch-up account: the spans the update under way changed, and per viewer (by upper-cased
  // name) the span of each line changed since it was last brought up to date.
  struct ChangedSpans {
    std::vector<LineSpan> lines;  // one per line of the region; empty span: unchanged
    std::size_t pixels = 0;       // the spans' widths added up
  };
  void NoteUpdate();
  std::vector<LineSpan> update_spans_;
  std::unordered_map<std::string, ChangedSpans> viewers_;
  LinePayload catch_up_payload_;
};

}  // namespace konvero::desktop::host
