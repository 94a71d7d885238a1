/*
 * Captures the screen as packed payloads of changed horizontal bands and injects pointer and
 * keyboard input, both on one worker thread per encoder. Public calls fill a Job and block in Run
 * while WorkerLoop takes it, attaches to the desktop and hands it to the matching virtual method;
 * an exception travels back to the caller. A capture encodes each band against images_, the
 * picture as last sent, and gathers the results in a PayloadWriter. The full picture is encoded
 * from those same images on the calling thread, so it must not overlap a capture. Encoders are
 * found by name in a locked table of factory functions.
 */
#include "desktop/host/screen_encoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>

#include "codec/image_codec.h"
#include "desktop/host/mirror_encoder.h"
#include "desktop/host/process_info.h"
#include "desktop/host/terminal_sessions.h"
#include "pack/log_writer.h"
#include "pack/packed_form.h"
#include "pack/packed_heads.h"
#include "platform/virtual_keys.h"

namespace konvero::desktop::host {

// ------------------------------------------------------------------ encoder list

namespace {

// Names that differ only in letter case are one key, for listing as well as for lookup.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return pack::UpperName(a) < pack::UpperName(b);
  }
};

struct EncoderList {
  std::mutex lock;  // guards classes
  std::map<std::string, ScreenEncoder::EncoderClass, CaseInsensitiveLess> classes;
};

// The list is built on the first call, so it exists even when the initializer of kEncodersListed,
// or one in another source file, registers before main starts.
EncoderList& Encoders() {
  static EncoderList list;
  return list;
}

}  // namespace

// The first entry under a name stays: a second one, even in other letter case, throws and leaves
// the list as it was.
void ScreenEncoder::RegisterEncoderClass(std::string_view name, EncoderClass encoder_class) {
  EncoderList& list = Encoders();
  std::lock_guard guard(list.lock);
  if (!list.classes.emplace(std::string(name), encoder_class).second)
    throw std::invalid_argument("Screen encoder \"" + std::string(name) + "\" is already listed");
}

// Matches by factory function, not by name, so one call drops each name that factory was listed
// under. An unlisted factory is no error.
void ScreenEncoder::UnregisterEncoderClass(EncoderClass encoder_class) {
  EncoderList& list = Encoders();
  std::lock_guard guard(list.lock);
  std::erase_if(list.classes, [&](const auto& entry) { return entry.second == encoder_class; });
}

// Gives nullptr for an unlisted name, so the result must be checked before it is called.
ScreenEncoder::EncoderClass ScreenEncoder::FindEncoderClass(std::string_view a_name) {
  EncoderList& list = Encoders();
  std::lock_guard guard(list.lock);
  const auto it = list.classes.find(std::string(a_name));
  return it == list.classes.end() ? nullptr : it->second;
}

// A copy taken under the lock, in the map's order, which ignores letter case.
std::vector<std::string> ScreenEncoder::EncoderNames() {
  EncoderList& list = Encoders();
  std::lock_guard guard(list.lock);
  std::vector<std::string> names;
  for (const auto& entry : list.classes) names.push_back(entry.first);
  return names;
}

namespace {
// The band encoder and the change-driven encoder are listed for as long as the program runs.
const bool kEncodersListed = [] {
  ScreenEncoder::RegisterEncoderClass(kGDIEncoderName, &BandEncoder::Make);
  ScreenEncoder::RegisterEncoderClass(kMirrorEncoderName, &MirrorEncoder::Make);
  return true;
}();
}  // namespace

// ------------------------------------------------------------------ worker and jobs

ScreenEncoderBase::ScreenEncoderBase(pack::LogWriter* log) : log_(log) {}

// Only a backstop. A derived class must call Stop in its own destructor, because by the time this
// one runs the overrides and members that the worker uses are gone.
ScreenEncoderBase::~ScreenEncoderBase() {
  Stop();
}

// The thread calls virtual methods, so a derived constructor starts it last, when the members
// those methods need are ready.
void ScreenEncoderBase::StartWorker() {
  worker_ = std::thread([this] { WorkerLoop(); });
}

// May be called more than once: after the first join the thread is no longer joinable, so the
// later call from the base destructor does nothing further.
void ScreenEncoderBase::Stop() {
  {
    // Set under the lock so that a thread that has just tested its wait condition cannot miss the
    // notification and sleep on.
    std::lock_guard guard(hand_over_lock_);
    stopping_ = true;
  }
  // An idle worker and a caller in Run can be waiting on this one condition variable at the same
  // time, so both must be woken.
  hand_over_.notify_all();
  // A thread cannot join itself, hence the check of the thread id.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void ScreenEncoderBase::Log(std::string_view text) const {
  if (log_ != nullptr) log_->Write("Screen", text);
}

// Hands one job to the worker and waits for its end. request_lock_ is held throughout, so a second
// caller queues here and the single pending_ slot is never overwritten. Must not be called from
// the worker itself, which would then wait for its own result.
void ScreenEncoderBase::Run(const Job& job) {
  std::lock_guard request(request_lock_);
  std::unique_lock lock(hand_over_lock_);
  if (stopping_ || !worker_.joinable()) throw std::runtime_error("Screen encoder stopped");
  pending_ = job;
  job_done_ = false;
  job_error_ = nullptr;
  hand_over_.notify_all();
  // Stopping ends the wait only while the job is still in pending_. Once the worker has taken it,
  // the caller waits for the real outcome, since the job may already have had its effect.
  hand_over_.wait(lock, [&] { return job_done_ || (stopping_ && pending_.has_value()); });
  if (!job_done_) {
    // The worker never took the job, so it is withdrawn before the caller is told.
    pending_.reset();
    throw std::runtime_error("Screen encoder stopped");
  }
  // The exchange empties job_error_, so the exception is not kept alive here after the caller has
  // handled it.
  if (job_error_) std::rethrow_exception(std::exchange(job_error_, nullptr));
}

void ScreenEncoderBase::WorkerLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(hand_over_lock_);
      hand_over_.wait(lock, [&] { return stopping_ || pending_.has_value(); });
      // Stopping wins over a waiting job, which is left in pending_ as the sign by which Run knows
      // that it was not carried out.
      if (stopping_) break;
      job = *pending_;
      pending_.reset();
    }
    std::exception_ptr error;
    try {
      // Done before each job, because the desktop can change between two of them. It sits inside
      // the try, so a failure here fails the job but leaves the worker running.
      AttachToInputDesktop();
      RunJob(job);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard guard(hand_over_lock_);
      job_done_ = true;
      job_error_ = error;
    }
    hand_over_.notify_all();
  }
  std::lock_guard guard(hand_over_lock_);
  hand_over_.notify_all();
}

void ScreenEncoderBase::RunJob(const Job& job) {
  switch (job.kind) {
    case JobKind::kCapture:
      DoCapture(job.sleep_time, job.initial);
      break;
    case JobKind::kKeyboard:
      DoKeybdEvent(job.virtual_key, job.scan, job.flags);
      break;
    case JobKind::kMouse:
      DoMouseEvent(job.flags, job.dx, job.dy, job.data);
      break;
    case JobKind::kCad:
      DoCad();
      break;
  }
}

// There is one desktop per display here; it is reachable whenever the display is. The log
// names it when that changes.
void ScreenEncoderBase::AttachToInputDesktop() {
  if (!IsConsoleSession()) ConnectToConsole(-1);
  std::optional<std::string> desktop = OpenInputDesktop();
  // attached_once_ makes the first attach write a line even when there is no desktop name, which
  // would otherwise equal an empty last_desktop_.
  if (!attached_once_ || desktop != last_desktop_)
    Log("Desktop changed to: " + (desktop ? *desktop : std::string("Logon (restricted)")));
  attached_once_ = true;
  // Decides how the following capture works: without a desktop name, CopyBand delivers zeroed
  // bands instead of reading the screen.
  logon_desktop_ = desktop.has_value();
  last_desktop_ = std::move(desktop);
}

// The secure attention sequence needs a logon desktop and window station, which this system does
// not have: the steps report that and the job still counts as done.
void ScreenEncoderBase::DoCad() {
  Log("Execute CAD");
  if (!WindowStationsAvailable()) Log("Error in OpenWindowStation: " + std::string(kNotAvailable));
}

void ScreenEncoderBase::Cad() {
  Job job;
  job.kind = JobKind::kCad;
  Run(job);
}

// Returns after the worker has finished, so the caller can read the payload at once. sleep_time is
// the pause in milliseconds after a visited band.
void ScreenEncoderBase::Capture(int sleep_time, bool initial) {
  Job job;
  job.kind = JobKind::kCapture;
  job.sleep_time = sleep_time;
  job.initial = initial;
  Run(job);
}

void ScreenEncoderBase::MouseEvent(std::uint32_t dw_flags, std::int32_t dx, std::int32_t dy,
                                   std::int32_t dw_data, std::uintptr_t) {
  Job job;
  job.kind = JobKind::kMouse;
  job.flags = dw_flags;
  job.dx = dx;
  job.dy = dy;
  job.data = dw_data;
  Run(job);
}

void ScreenEncoderBase::KeybdEvent(std::uint8_t b_vk, std::uint8_t b_scan, std::uint32_t dw_flags,
                                   std::uintptr_t) {
  Job job;
  job.kind = JobKind::kKeyboard;
  job.virtual_key = b_vk;
  job.scan = b_scan;
  job.flags = dw_flags;
  Run(job);
}

// ------------------------------------------------------------------ screen payload writer

// Writes the screen payload record straight in the packed form (CBOR: a map with "res", "pal"
// and "scr", the last an array of maps with "at" and "img"), into buffers that keep their
// capacity from frame to frame. The bytes equal what Pack() makes of the same record.
class BandEncoder::PayloadWriter {
 public:
  void Begin() {
    bands_.clear();
    band_count_ = 0;
  }
  std::size_t BandCount() const { return band_count_; }

  // The image is copied into bands_, so the caller can reuse its buffer for the next band. The map
  // head announces two pairs, which must match the two fields written below it.
  void AddBand(std::size_t at, std::span<const std::uint8_t> image) {
    Head(bands_, Major::kMap, 2);
    Text(bands_, screen_field::kAt);
    Head(bands_, Major::kUnsigned, at);
    Text(bands_, screen_field::kImage);
    Head(bands_, Major::kBytes, image.size());
    bands_.append(reinterpret_cast<const char*>(image.data()), image.size());
    ++band_count_;
  }

  struct Resolution {
    int width, height, bits, bytes;
  };
  // `out` becomes the record: "res" (when given), "pal" (when not empty), "scr"; the resolution
  // goes first or after the palette.
  void Finish(std::string& out, const Resolution* res, std::string_view palette,
              bool resolution_first) const {
    // Clearing keeps the string's capacity, so a steady run of frames needs few allocations.
    out.clear();
    const bool with_palette = !palette.empty();
    // A CBOR map head states its number of pairs up front, so optional fields are counted before
    // anything is written: resolution, palette and bands give 3, bands alone give 1.
    Head(out, Major::kMap, (res != nullptr ? 1 : 0) + (with_palette ? 1 : 0) + 1);
    if (res != nullptr && resolution_first) WriteResolution(out, *res);
    if (with_palette) {
      Text(out, screen_field::kPalette);
      Head(out, Major::kBytes, palette.size());
      out.append(palette);
    }
    if (res != nullptr && !resolution_first) WriteResolution(out, *res);
    Text(out, screen_field::kBands);
    // The array head needs the final count, which is why the bands are gathered apart in bands_
    // and appended only now.
    Head(out, Major::kArray, band_count_);
    out.append(bands_);
  }

 private:
  using Major = pack::packed::Major;
  static void Head(std::string& out, Major major, std::uint64_t n) {
    pack::packed::AppendHead(out, major, n);
  }
  static void Integer(std::string& out, std::int64_t v) { pack::packed::AppendInteger(out, v); }
  static void Text(std::string& out, std::string_view s) { pack::packed::AppendText(out, s); }
  static void WriteResolution(std::string& out, const Resolution& res) {
    Text(out, screen_field::kResolution);
    Head(out, Major::kMap, 4);
    Text(out, screen_field::kWidth);
    Integer(out, res.width);
    Text(out, screen_field::kHeight);
    Integer(out, res.height);
    Text(out, screen_field::kBits);
    Integer(out, res.bits);
    Text(out, screen_field::kBytes);
    Integer(out, res.bytes);
  }

  std::string bands_;
  std::size_t band_count_ = 0;
};

// ------------------------------------------------------------------ band encoder

std::unique_ptr<ScreenEncoder> BandEncoder::Make(EncoderDevices devices) {
  return std::make_unique<BandEncoder>(std::move(devices));
}

// The base is initialised before devices_, so devices.log is read before the struct is moved from.
BandEncoder::BandEncoder(EncoderDevices devices)
    : ScreenEncoderBase(devices.log),
      devices_(std::move(devices)),
      writer_(std::make_unique<PayloadWriter>()) {
  // Checked before the thread starts, so a throw leaves no running worker behind.
  if (devices_.screen == nullptr) throw std::invalid_argument("A screen encoder needs a screen");
  StartWorker();
}

// Stops the worker while devices_, writer_ and the band buffers still exist.
BandEncoder::~BandEncoder() {
  Stop();
}

// Zeroing the remembered geometry makes the next capture see a changed screen and run
// SetupGeometry, where the new settings take effect. Runs on the calling thread without a lock, so
// no job may be under way.
void BandEncoder::Setup(const EncoderSettings& settings) {
  settings_ = settings;
  capture_mask_ = settings.capture_mask;
  screen_width_ = screen_height_ = screen_left_ = screen_top_ = screen_bpp_ = 0;
  capture_width_ = capture_height_ = capture_left_ = capture_top_ = 0;
  block_count_ = 0;
}

// Also refreshes primary_, which DoMouseEvent needs to scale absolute positions.
platform::ScreenInfo BandEncoder::ReadScreen() {
  platform::ScreenInfo info = devices_.screen->Info();
  primary_ = info.primary;
  return info;
}

namespace {
// For example 1366 becomes 1376, while 1920 stays 1920.
int RoundUp16(int v) {
  return (v + 15) / 16 * 16;
}
}  // namespace

// The width is rounded before comparing because screen_width_ holds the rounded value; a raw 1366
// would differ from 1376 at each capture and force a full picture. Without a desktop it reports a
// change each time, so blank bands go out as a full picture.
bool BandEncoder::ScreenChanged() {
  if (!logon_desktop_) return true;
  const platform::ScreenInfo info = ReadScreen();
  const platform::Rect& rect = settings_.multi_monitor ? info.virtual_desktop : info.primary;
  return info.bits_per_pixel != screen_bpp_ || RoundUp16(rect.width) != screen_width_ ||
         rect.height != screen_height_ || rect.left != screen_left_ || rect.top != screen_top_;
}

// Derives the pixel format, capture area and band layout, then resets the buffers. Afterwards
// images_ no longer matches what was sent, so screen_info_changed_ makes this capture encode in
// full.
void BandEncoder::SetupGeometry() {
  const platform::ScreenInfo info = ReadScreen();
  const platform::Rect& rect = settings_.multi_monitor ? info.virtual_desktop : info.primary;
  screen_bpp_ = info.bits_per_pixel;

  // Higher codes mean more colour depth: 8 bits give 1, 16 give 2, 32 give 4 and 24 give 3.
  int code = screen_bpp_ >= 1 && screen_bpp_ <= 4 ? 0
             : screen_bpp_ <= 8                   ? 1
             : screen_bpp_ <= 16                  ? 2
             : screen_bpp_ == 32                  ? 4
                                                  : 3;
  // The limit can only lower the code, and a negative one means no limit. Code 3 is then always
  // replaced by 2, so a 24-bit screen, or a 32-bit one limited to 3, is captured at code 2.
  if (settings_.bpp_limit >= 0 && settings_.bpp_limit < code) code = settings_.bpp_limit;
  if (code == 3) code = 2;
  bytes_per_pixel_ = static_cast<platform::PixelCode>(code);

  screen_width_ = RoundUp16(rect.width);
  screen_height_ = rect.height;
  screen_left_ = rect.left;
  screen_top_ = rect.top;

  if (settings_.full_screen) {
    capture_left_ = screen_left_;
    capture_top_ = screen_top_;
    capture_width_ = screen_width_;
    capture_height_ = screen_height_;
  } else {
    const Rect& region = settings_.fixed_region;
    // The near edges move in to the screen first and the sizes follow from them. With a screen
    // starting at 1920, a region from 1800 to 2200 is captured from 1920 with width 280.
    capture_left_ = std::max(region.left, screen_left_);
    capture_top_ = std::max(region.top, screen_top_);
    // Cut at the screen's far edges (which lie at left + width, wherever the screen starts).
    capture_width_ = std::min(region.Right() - capture_left_, screen_left_ + screen_width_ - capture_left_);
    capture_height_ = std::min(region.Bottom() - capture_top_, screen_top_ + screen_height_ - capture_top_);
  }
  // A region wholly off the screen gives a negative size. Made 0, it leads to a block_count_ of 0,
  // and captures then produce nothing.
  capture_width_ = std::max(capture_width_, 0);
  capture_height_ = std::max(capture_height_, 0);

  block_width_ = capture_width_;
  fbpp_width_ = platform::RowBytes(bytes_per_pixel_, capture_width_);

  int band_height = capture_height_;
  // Without a block count of 2 or more, the band height comes from the byte limit: 1000000 bytes
  // with rows of 7680 bytes give 130 lines. At least 2 lines are used, even if they exceed the
  // limit.
  if (settings_.max_block_count < 2 && settings_.max_total_size > 0 && fbpp_width_ > 0) {
    const int lines =
        std::max(2, static_cast<int>(static_cast<std::size_t>(settings_.max_total_size) / fbpp_width_));
    if (lines < capture_height_) band_height = lines;
  } else if (settings_.max_block_count >= 2) {
    // Rounds down, so the count can come out higher than the setting: 1080 lines at a setting of 7
    // give 154 lines per band, hence 8 bands with 2 lines in the last.
    const int lines = std::max(2, capture_height_ / settings_.max_block_count);
    if (lines < capture_height_) band_height = lines;
  }
  block_height_ = band_height;
  block_count_ = fbpp_width_ == 0 || band_height == 0 ? 0 : (capture_height_ + band_height - 1) / band_height;
  last_block_height_ = band_height == 0 ? 0 : capture_height_ % band_height;
  // A remainder of 0 means that the height divides evenly and the last band is a full one.
  if (last_block_height_ == 0) last_block_height_ = band_height;
  block_size_ = static_cast<std::size_t>(block_height_) * fbpp_width_;
  last_block_size_ = static_cast<std::size_t>(last_block_height_) * fbpp_width_;
  all_block_size_ = block_count_ == 0 ? 0 : block_size_ * (block_count_ - 1) + last_block_size_;

  screen_palette_.clear();
  new_screen_palette_ = false;
  screen_info_changed_ = true;
  screen_grab_broken_ = false;
  images_.assign(block_count_, {});
  for (int i = 0; i < block_count_; ++i)
    images_[i].assign(i == block_count_ - 1 ? last_block_size_ : block_size_, 0);
  marked_.assign(block_count_, true);
  // With a single band only tmp_last_image_ is used, so this one can stay empty.
  tmp_image_.assign(block_count_ > 1 ? block_size_ : 0, 0);
  tmp_last_image_.assign(last_block_size_, 0);
  // Sized for the largest band at its longest encoding, since the encoders write into it without
  // growing it here.
  tmp_storage_.assign(std::max(2 * block_size_, codec::RunsBound(block_size_)), 0);
  if (bytes_per_pixel_ == platform::PixelCode::k8bit || bytes_per_pixel_ == platform::PixelCode::k4bit) {
    const auto palette = platform::LogicalPalette(bytes_per_pixel_);
    screen_palette_.assign(reinterpret_cast<const char*>(palette.data()), palette.size());
    new_screen_palette_ = true;
  }
}

// The band's byte position in the whole picture: band 2 of 270 lines with 7680-byte rows starts at
// 4147200. The cast comes first so that the product is computed in size_t.
std::size_t BandEncoder::BandOffset(int index) const {
  return static_cast<std::size_t>(index) * block_height_ * fbpp_width_;
}

bool BandEncoder::CopyBand(int index, std::vector<std::uint8_t>& into) {
  marked_[index] = false;
  if (!logon_desktop_) {
    std::fill(into.begin(), into.end(), 0);
    return true;
  }
  const platform::Rect area{capture_left_, capture_top_ + index * block_height_, block_width_,
                            BandHeight(index)};
  if (!devices_.screen->CopyBand(area, bytes_per_pixel_, into)) return false;
  // Colours are reduced before any comparison, so the kept images hold reduced pixels too. A mask
  // of 0 switches this off.
  if (bytes_per_pixel_ == platform::PixelCode::k16bit && settings_.reduce16bit != 0)
    codec::MaskWords(into, settings_.reduce16bit);
  if (bytes_per_pixel_ == platform::PixelCode::k32bit && settings_.reduce32bit != 0)
    codec::MaskWords(into, settings_.reduce32bit);
  return true;
}

// Builds screen_data_ from the changed bands and drops the cached full picture. An empty
// screen_data_ afterwards means there is nothing to send.
void BandEncoder::DoCapture(int sleep_time, bool initial) {
  screen_data_.clear();
  initial_built_ = false;
  if (initial || ScreenChanged())
    SetupGeometry();
  else
    screen_info_changed_ = false;
  if (block_count_ == 0) return;

  writer_->Begin();
  int index = -1;
  // Resumes behind the band where the last capture stopped, so that busy bands at the top cannot
  // starve the lower ones. Stopped at band 3 of 8, the order is 4, 5, 6, 7, 0, 1, 2, 3.
  if (screen_grab_broken_) {
    index = screen_grab_from_;
    screen_grab_broken_ = false;
  }
  std::size_t total = 0;
  for (int visit = 0; visit < block_count_; ++visit) {
    index = index + 1 >= block_count_ ? 0 : index + 1;
    // Marks count only for updates; a full picture needs the unmarked bands as well.
    if (!screen_info_changed_ && settings_.use_capture_marks && !marked_[index]) continue;
    // The last band may be shorter, so it has its own buffer. Each work buffer thus has the size
    // of the image it is swapped with below.
    std::vector<std::uint8_t>& work = index == block_count_ - 1 ? tmp_last_image_ : tmp_image_;
    if (!CopyBand(index, work)) break;
    const std::size_t length = screen_info_changed_
                                   ? codec::EncodeRunsFull(work, tmp_storage_)
                                   : codec::EncodeRunsDelta(images_[index], work, tmp_storage_);
    if (length > 0) {
      writer_->AddBand(BandOffset(index), std::span(tmp_storage_.data(), length));
      total += length;
      // Done only for a band that goes into the payload, so images_ stays equal to what was sent
      // and later differences build on it. The swap avoids copying the pixels.
      std::swap(images_[index], work);
      const bool bands_left = visit < block_count_ - 1;
      // Tested after adding, so an update can pass the limit by part of a band: with a limit of
      // 100000, bands of 60000, 30000 and 20000 bytes stop it at 110000. A full picture ignores a
      // positive limit. A limit of 0 or less ends the capture after one encoded band.
      if (settings_.max_total_size <= 0 || (!screen_info_changed_ && bands_left &&
                                            total > static_cast<std::size_t>(settings_.max_total_size))) {
        screen_grab_broken_ = true;
        screen_grab_from_ = index;
        break;
      }
    }
    // Spreads the load: 5 milliseconds over 8 visited bands add up to 40. Bands skipped by their
    // mark cost no pause.
    if (sleep_time > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_time));
  }

  if (writer_->BandCount() == 0) return;
  if (screen_info_changed_) {
    const PayloadWriter::Resolution res{capture_width_, capture_height_, screen_bpp_,
                                        static_cast<int>(bytes_per_pixel_)};
    writer_->Finish(screen_data_, &res, screen_palette_, false);
    new_screen_palette_ = false;
  } else {
    writer_->Finish(screen_data_, nullptr,
                    new_screen_palette_ ? std::string_view(screen_palette_) : std::string_view(), false);
    new_screen_palette_ = false;
  }
}

// Encodes images_, not the live screen, so a viewer starting from it can apply the next update.
// The result is kept until the next capture. It reuses writer_ and tmp_storage_, which DoCapture
// also fills.
const std::string& BandEncoder::DoGetScreen() {
  if (initial_built_) return initial_screen_data_;
  initial_screen_data_.clear();
  initial_built_ = true;
  if (block_count_ == 0) return initial_screen_data_;
  writer_->Begin();
  for (int index = 0; index < block_count_; ++index) {
    const std::size_t length = codec::EncodeRunsFull(images_[index], tmp_storage_);
    writer_->AddBand(BandOffset(index), std::span(tmp_storage_.data(), length));
  }
  const PayloadWriter::Resolution res{capture_width_, capture_height_, screen_bpp_,
                                      static_cast<int>(bytes_per_pixel_)};
  writer_->Finish(initial_screen_data_, &res, screen_palette_, true);
  return initial_screen_data_;
}

// An empty string is not a packed record, so it is turned into an empty Record without unpacking.
pack::Record BandEncoder::GetScreenData() {
  return screen_data_.empty() ? pack::Record() : pack::UnpackRecord(screen_data_);
}

pack::Record BandEncoder::GetInitialScreenData() {
  const std::string& packed = DoGetScreen();
  return packed.empty() ? pack::Record() : pack::UnpackRecord(packed);
}

std::optional<std::string> BandEncoder::OpenInputDesktop() {
  return devices_.screen->DesktopName();
}

// A key counts as pressed unless the key-up flag is set.
void InjectKeybdEvent(platform::InputInjector& input, std::uint8_t b_vk, std::uint32_t dw_flags) {
  input.Key(b_vk, (dw_flags & platform::vk::kKeyUpFlag) == 0);
}

// The move comes before the buttons, so a click sent along with a position lands there. Several
// flags may be set at once; for each button, down goes before up, which makes a full click.
void InjectMouseEvent(platform::InputInjector& input, const platform::Rect& primary, std::uint32_t dw_flags,
                      std::int32_t dx, std::int32_t dy, std::int32_t dw_data) {
  using namespace mouse_flag;
  if ((dw_flags & kMove) != 0 && (dw_flags & kAbsolute) != 0) {
    // Absolute coordinates span the primary screen from 0 to 65535.
    const auto scale = [](std::int32_t v, int size) {
      // Scaling by size - 1 keeps the end on the last pixel: at width 1920, 65535 gives 1919 and
      // 32768 gives 960.
      return static_cast<int>(std::lround(static_cast<double>(v) * (size - 1) / 65535.0));
    };
    input.MoveTo(primary.left + scale(dx, primary.width), primary.top + scale(dy, primary.height));
  }
  if ((dw_flags & kLeftDown) != 0) input.Button(platform::MouseButton::kLeft, true);
  if ((dw_flags & kLeftUp) != 0) input.Button(platform::MouseButton::kLeft, false);
  if ((dw_flags & kRightDown) != 0) input.Button(platform::MouseButton::kRight, true);
  if ((dw_flags & kRightUp) != 0) input.Button(platform::MouseButton::kRight, false);
  if ((dw_flags & kMiddleDown) != 0) input.Button(platform::MouseButton::kMiddle, true);
  if ((dw_flags & kMiddleUp) != 0) input.Button(platform::MouseButton::kMiddle, false);
  if ((dw_flags & kWheel) != 0 && dw_data != 0) {
    int clicks = dw_data / kWheelDelta;
    // A turn smaller than kWheelDelta divides to 0 but still counts as one click in its direction.
    if (clicks == 0) clicks = dw_data > 0 ? 1 : -1;
    input.Wheel(clicks);
  }
}

void BandEncoder::DoKeybdEvent(std::uint8_t b_vk, std::uint8_t, std::uint32_t dw_flags) {
  if (devices_.input != nullptr) InjectKeybdEvent(*devices_.input, b_vk, dw_flags);
}

void BandEncoder::DoMouseEvent(std::uint32_t dw_flags, std::int32_t dx, std::int32_t dy,
                               std::int32_t dw_data) {
  // Without an input device the event is dropped silently and the job still succeeds.
  if (devices_.input == nullptr) return;
  // Input can arrive before the first capture has read the screen; an empty primary_ would scale
  // positions by a size of 0.
  if ((dw_flags & mouse_flag::kMove) != 0 && (dw_flags & mouse_flag::kAbsolute) != 0 && primary_.empty())
    ReadScreen();
  InjectMouseEvent(*devices_.input, primary_, dw_flags, dx, dy, dw_data);
}

}  // namespace konvero::desktop::host
