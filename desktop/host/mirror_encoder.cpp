/*
 * Turns the changed lines of a screen region into packed updates. A capture first renews the
 * geometry if the screen or the settings changed, then lets the video driver mark changed lines in
 * urgn_, reads those from the screen and packs their blocks into screen_data_. The driver works on
 * back_, the shared copy of what viewers hold, so full pictures and catch-ups are possible only
 * after a first capture has succeeded. Each later update is also entered in the viewers' accounts,
 * from which CatchUp builds its reply.
 */
#include "desktop/host/mirror_encoder.h"

#include <algorithm>
#include <stdexcept>

#include "desktop/protocol/desktop_constants.h"
#include "pack/log_writer.h"
#include "pack/packed_form.h"

namespace konvero::desktop::host {

namespace {

// Passes the lines on to the compressor that encodes them, and notes the span of each line that
// gave a block (the whole line for a whole-line block).
class NotedLines final : public LineCompressor {
 public:
  NotedLines(LineCompressor& lines, std::vector<LineSpan>& spans, int width)
      : lines_(lines), spans_(spans), width_(width) {}

  CompressedLine DeltaCompressLine(int y, int x1, int x2, bool first_pass) override {
    return Noted(y, x1, x2, lines_.DeltaCompressLine(y, x1, x2, first_pass));
  }
  CompressedLine NormalCompressLine(int y, bool first_pass) override {
    return Noted(y, 0, width_, lines_.NormalCompressLine(y, first_pass));
  }
  CompressedLine OldCompressLine(int y) override { return lines_.OldCompressLine(y); }

 private:
  CompressedLine Noted(int y, int x1, int x2, CompressedLine line) {
    // An empty block means nothing was sent for the line, so nothing is noted. The span is cut to
    // the region: -3..width+5 becomes 0..width.
    if (!line.bytes.empty()) spans_.push_back({y, std::max(x1, 0), std::min(x2, width_)});
    return line;
  }

  LineCompressor& lines_;
  std::vector<LineSpan>& spans_;
  const int width_;
};

}  // namespace

std::unique_ptr<ScreenEncoder> MirrorEncoder::Make(EncoderDevices devices) {
  return std::make_unique<MirrorEncoder>(std::move(devices));
}

MirrorEncoder::MirrorEncoder(EncoderDevices devices, Clock clock)
    : ScreenEncoderBase(devices.log), devices_(std::move(devices)), clock_(std::move(clock)) {
  if (devices_.damage != nullptr)
    vd_ = std::make_unique<VideoDriver>(std::move(devices_.damage), devices_.log);
  // Last, so that the worker finds the driver and the clock in place; the destructor stops it
  // before these members go.
  StartWorker();
}

MirrorEncoder::~MirrorEncoder() {
  Stop();
}

std::int64_t MirrorEncoder::Now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Only marks the setup as stale: the next capture sees ScreenChanged, runs SetupGeometry and sends
// a first picture. With set_up_ false that does not count as a resize, so a connected display
// stays attached.
void MirrorEncoder::Setup(const EncoderSettings& settings) {
  settings_ = settings;
  set_up_ = false;
  screen_ = {};
}

// Runs on the caller's thread before the first capture.
bool MirrorEncoder::DoGetSupported() {
  if (vd_ == nullptr) return false;
  if (vd_->connected()) return true;
  bool mapped = false;
  try {
    mapped = vd_->MapSharedBuffers();
  } catch (const std::exception& e) {
    Log(std::string("MirrorEncoder: ") + e.what());
  }
  // The driver is made only in the constructor, so after a failure this encoder stays unsupported
  // and its captures give nothing.
  if (!mapped) vd_.reset();
  return mapped;
}

bool MirrorEncoder::ScreenChanged() {
  if (vd_ == nullptr) return false;
  if (!set_up_ || !logon_desktop_) return true;
  return !(vd_->source().Info() == screen_);
}

void MirrorEncoder::SetupGeometry() {
  const platform::ScreenInfo info = vd_->source().Info();
  // Compared before screen_ is overwritten below. Only the virtual desktop's rectangle counts;
  // other changes renew the setup without re-attaching.
  const bool resized = set_up_ && !(info.virtual_desktop == screen_.virtual_desktop);
  screen_ = info;
  set_up_ = true;
  const Rect& screen = settings_.multi_monitor ? info.virtual_desktop : info.primary;
  Rect region = screen;
  if (!settings_.full_screen) {
    // The fixed region is cut to the screen: 1800..2100 on a screen ending at 1920 leaves
    // 1800..1920. Without overlap the region is empty and captures send nothing.
    const Rect& f = settings_.fixed_region;
    const int left = std::max(f.left, screen.left), top = std::max(f.top, screen.top);
    const int right = std::min(f.Right(), screen.Right()), bottom = std::min(f.Bottom(), screen.Bottom());
    region = right > left && bottom > top ? Rect::FromEdges(left, top, right, bottom) : Rect{};
  }
  // Surface coordinates start at the desktop's top left.
  region.left -= info.virtual_desktop.left;
  region.top -= info.virtual_desktop.top;
  // With a virtual desktop starting at -1920, a primary screen at 0 gets left = 1920 here.
  fixed_ = region;

  // A new size: the damage reports and the shared surface start over at the new size. When that
  // fails the next capture tries again.
  if (resized || !vd_->connected()) {
    vd_->UnMapSharedBuffers();
    if (!vd_->MapSharedBuffers()) {
      // Keeps ScreenChanged true, so the next capture comes back here and, still unconnected, maps
      // the buffers again.
      set_up_ = false;
      throw std::runtime_error("MirrorEncoder: the display stopped reporting changes");
    }
  }

  // Lines go out in the pixel size the colour limit allows (the screen's pixels are 32-bit; 24 is
  // sent as 16), as the band encoder sends its bands.
  int code = 4;
  // A limit of 1 gives code 1 and 3 ends as 2; a negative limit, or one of 4 and more, leaves 4.
  if (settings_.bpp_limit >= 0 && settings_.bpp_limit < code) code = settings_.bpp_limit;
  if (code == 3) code = 2;
  const auto pixel_code = static_cast<platform::PixelCode>(code);
  vd_->set_pixel_code(pixel_code);
  palette_.clear();
  if (pixel_code == platform::PixelCode::k8bit || pixel_code == platform::PixelCode::k4bit) {
    const auto palette = platform::LogicalPalette(pixel_code);
    palette_.assign(reinterpret_cast<const char*>(palette.data()), palette.size());
  }
  dst_stride_ = platform::RowBytes(pixel_code, std::max(region.width, 0));
  // Sized before SetRegion receives it, and assigned nowhere else, so the buffer stays in place
  // until the next setup.
  back_.assign(dst_stride_ * static_cast<std::size_t>(std::max(region.height, 0)), 0);
  VideoDriver::Colours colours;
  colours.reduce16bit = settings_.reduce16bit;
  colours.reduce32bit = settings_.reduce32bit;
  colours.low_reduce16bit = settings_.low_reduce16bit;
  colours.low_reduce32bit = settings_.low_reduce32bit;
  colours.low_reduce_colors = settings_.low_reduced_colors;
  colours.low_reduce_type = settings_.low_reduce_type != 0;
  colours.low_reduce_color_percent = settings_.low_reduce_color_percent;
  vd_->set_colours(colours);
  vd_->SetRegion(region, back_, dst_stride_);

  const auto clamp_step = [](int v) { return std::clamp(v, 1, GridUpdateRegion::kMaxScanStep); };
  urgn_.SetScrRect(region);
  urgn_.set_scan_step(clamp_step(settings_.screen1_block_count));
  urgn_.set_scan_step2(clamp_step(settings_.screen2_block_count));
  urgn_.set_scan2_delay(std::max(settings_.screen2_delay, 0));
  urgn_.set_max_size(settings_.max_total_size > 0 ? static_cast<std::size_t>(settings_.max_total_size) : 0);
  full_region_.SetScrRect(region);
  viewers_.clear();  // what they hold has another size or other pixels now
  init_ = true;
}

bool MirrorEncoder::ReadPending() {
  const Rect pending = urgn_.PendingRect();
  // No pending lines counts as success, so a quiet screen is not logged as a failed read.
  if (pending.empty()) return true;
  return vd_->ReadSurface(pending);
}

LinePayload::Resolution MirrorEncoder::Resolution() const {
  return {fixed_.width, fixed_.height, vd_->bits_per_pixel(), static_cast<int>(vd_->pixel_code())};
}

void MirrorEncoder::DoCapture(int, bool) {
  // Cleared before any early return, so a failed or idle capture cannot send the previous update
  // again.
  screen_data_.clear();
  // The capture may change what viewers hold, so a full picture built earlier no longer fits.
  initial_built_ = false;
  if (vd_ == nullptr) return;
  if (ScreenChanged()) SetupGeometry();
  if (fixed_.empty()) return;
  payload_.Begin();
  urgn_.StartAdd();
  if (!init_) {
    vd_->UpdateIncremental(urgn_);
    if (!ReadPending()) {
      Log("MirrorEncoder: the screen could not be read");
      return;  // the changed lines stay for the next capture
    }
    update_spans_.clear();
    NotedLines lines(*vd_, update_spans_, fixed_.width);
    if (urgn_.CaptureRgnDelta(lines, payload_, Now()))
      payload_.Finish(screen_field::kLineData, nullptr, screen_data_);
    NoteUpdate();
    return;
  }
  // The first picture: every line of the region.
  urgn_.AddRect(fixed_);
  vd_->UpdateIncremental(urgn_);
  if (!ReadPending()) {
    Log("MirrorEncoder: the screen could not be read");
    return;
  }
  // Cleared only once the screen was read; after a failed read the next capture is still a first
  // picture.
  init_ = false;
  urgn_.CaptureRgnNormal(*vd_, payload_, Now());
  viewers_.clear();  // a first picture: whoever missed it needs the whole picture
  const LinePayload::Resolution res = Resolution();
  payload_.Finish(screen_field::kLinePut, &res, screen_data_, palette_);
}

// Builds the full picture at most once per capture and serves it from the cache until the next
// one. It has a region and payload of its own, so lines waiting in urgn_ are untouched. Empty
// before the first picture.
const std::string& MirrorEncoder::DoGetScreen() {
  if (initial_built_) return initial_screen_data_;
  initial_screen_data_.clear();
  initial_built_ = true;
  if (vd_ == nullptr || !set_up_ || init_ || fixed_.empty()) return initial_screen_data_;
  full_region_.SetScrRect(fixed_);
  full_region_.StartAdd();
  full_region_.AddRect(fixed_);
  full_payload_.Begin();
  full_region_.CaptureRgnOld(*vd_, full_payload_);
  const LinePayload::Resolution res = Resolution();
  full_payload_.Finish(screen_field::kLinePut, &res, initial_screen_data_, palette_);
  return initial_screen_data_;
}

void MirrorEncoder::NoteUpdate() {
  for (auto& [name, viewer] : viewers_)
    for (const LineSpan& span : update_spans_) {
      if (span.y < 0 || static_cast<std::size_t>(span.y) >= viewer.lines.size() || span.x2 <= span.x1)
        continue;
      LineSpan& line = viewer.lines[static_cast<std::size_t>(span.y)];
      const int before = line.x2 - line.x1;
      // An empty span is replaced, not merged: its x1 of 0 would stretch the result to the left
      // edge.
      if (before == 0) {
        line.x1 = span.x1;
        line.x2 = span.x2;
      } else {
        line.x1 = std::min(line.x1, span.x1);
        line.x2 = std::max(line.x2, span.x2);
      }
      // Adds only the growth. A line holding 10..20 that changes at 50..60 becomes 10..60, and
      // pixels rises by 40; the unchanged gap is counted because it will be sent too.
      viewer.pixels += static_cast<std::size_t>(line.x2 - line.x1 - before);
    }
}

void MirrorEncoder::NoteUpToDate(const std::string& viewer) {
  if (!set_up_ || fixed_.empty()) {  // nothing to hold yet: its first catch-up is a full picture
    ForgetViewer(viewer);
    return;
  }
  ChangedSpans& spans = viewers_[pack::UpperName(viewer)];
  // Each line gets an entry, so that NoteUpdate can index by y.
  spans.lines.assign(static_cast<std::size_t>(std::max(fixed_.height, 0)), LineSpan{});
  for (std::size_t y = 0; y < spans.lines.size(); ++y) spans.lines[y].y = static_cast<int>(y);
  spans.pixels = 0;
}

void MirrorEncoder::ForgetViewer(const std::string& viewer) {
  viewers_.erase(pack::UpperName(viewer));
}

// No value means that the account cannot bring this viewer up to date and it needs the whole
// picture.
std::optional<std::string> MirrorEncoder::CatchUp(const std::string& viewer) {
  if (vd_ == nullptr || !set_up_ || init_ || fixed_.empty()) return std::nullopt;
  const auto found = viewers_.find(pack::UpperName(viewer));
  if (found == viewers_.end()) return std::nullopt;
  ChangedSpans& spans = found->second;
  const auto area = static_cast<std::size_t>(fixed_.width) * static_cast<std::size_t>(fixed_.height);
  // Past half the region the whole picture is preferred: of 100 x 50 pixels, 2500 changed still
  // give a catch-up, 2501 do not.
  if (spans.pixels * 2 > area) return std::nullopt;
  catch_up_payload_.Begin();
  for (LineSpan& line : spans.lines) {
    if (line.x2 <= line.x1) continue;
    const CompressedLine block = vd_->OldCompressSpan(line.y, line.x1, line.x2);
    if (block.bytes.empty()) return std::nullopt;  // a span that cannot be told: the whole picture
    catch_up_payload_.Add(block.bytes, block.at);
    line.x1 = line.x2 = 0;
  }
  spans.pixels = 0;
  std::string packed;
  // With no changed lines this is still a value, a record with empty arrays, unlike the missing
  // value that asks for a full picture.
  catch_up_payload_.Finish(screen_field::kLineData, nullptr, packed);
  return packed;
}

pack::Record MirrorEncoder::GetScreenData() {
  return screen_data_.empty() ? pack::Record() : pack::UnpackRecord(screen_data_);
}

pack::Record MirrorEncoder::GetInitialScreenData() {
  const std::string& packed = DoGetScreen();
  return packed.empty() ? pack::Record() : pack::UnpackRecord(packed);
}

std::optional<std::string> MirrorEncoder::OpenInputDesktop() {
  if (vd_ == nullptr) return std::nullopt;
  return vd_->source().DesktopName();
}

void MirrorEncoder::DoKeybdEvent(std::uint8_t b_vk, std::uint8_t, std::uint32_t dw_flags) {
  if (devices_.input != nullptr) InjectKeybdEvent(*devices_.input, b_vk, dw_flags);
}

void MirrorEncoder::DoMouseEvent(std::uint32_t dw_flags, std::int32_t dx, std::int32_t dy,
                                 std::int32_t dw_data) {
  if (devices_.input == nullptr) return;
  // Input can arrive before the first capture, when screen_ is still blank, and the primary screen
  // is needed to place the pointer. set_up_ stays false, so the capture still does its setup.
  if (!set_up_ && vd_ != nullptr) screen_ = vd_->source().Info();
  InjectMouseEvent(*devices_.input, screen_.primary, dw_flags, dx, dy, dw_data);
}

}  // namespace konvero::desktop::host
