// Screen encoders: they turn the local screen into screen payloads ("init", "next") and carry out
// injected input. Every encoder runs its screen and input work on a worker thread of its own,
// one job at a time; the requesting thread waits for each job.
//
// BandEncoder ("Default (GDI)") copies the screen in horizontal bands from a
// ScreenSource and compresses each band whole (first picture) or as a change against the band's
// previous picture, with the codec's run streams.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/protocol/desktop_constants.h"
#include "pack/value.h"
#include "platform/damage_source.h"
#include "platform/input_injector.h"
#include "platform/pixel_format.h"
#include "platform/screen_source.h"

namespace konvero::pack {
class LogWriter;
}  // namespace konvero::pack

namespace konvero::desktop::host {

// The plain source copy mode, and the flag that adds layered windows to the copy.
inline constexpr std::uint32_t kSourceCopyMode = 0x00CC0020;
inline constexpr std::uint32_t kCaptureLayeredWindows = 0x40000000;

// The listed names of the band encoder and of the change-driven encoder.
inline constexpr std::string_view kGDIEncoderName = "Default (GDI)";
inline constexpr std::string_view kMirrorEncoderName = "Mirror Driver";

// Mouse event flags of the mouse-event job.
namespace mouse_flag {
inline constexpr std::uint32_t kMove = 0x0001, kLeftDown = 0x0002, kLeftUp = 0x0004, kRightDown = 0x0008,
                               kRightUp = 0x0010, kMiddleDown = 0x0020, kMiddleUp = 0x0040, kWheel = 0x0800,
                               kAbsolute = 0x8000;
inline constexpr int kWheelDelta = 120;  // one wheel click
}  // namespace mouse_flag

// The arguments of Setup, in their order.
struct EncoderSettings {
  int bpp_limit = 4;
  int max_block_count = 1;
  int screen1_block_count = 1;
  int screen2_block_count = 1;
  int screen2_delay = 0;
  int max_total_size = 0;
  std::uint32_t capture_mask = kSourceCopyMode;
  std::uint32_t reduce16bit = 0;
  std::uint32_t reduce32bit = 0;
  std::uint32_t low_reduce16bit = 0;
  std::uint32_t low_reduce32bit = 0;
  bool low_reduced_colors = false;
  std::uint8_t low_reduce_type = 0;
  int low_reduce_color_percent = 0;
  bool use_capture_marks = false;
  bool multi_monitor = false;
  bool full_screen = true;
  Rect fixed_region;
};

// What an encoder works with. The screen and the input are used on the encoder's worker only.
struct EncoderDevices {
  std::unique_ptr<platform::ScreenSource> screen;
  std::unique_ptr<platform::InputInjector> input;  // may be absent: input jobs then do nothing
  std::unique_ptr<platform::DamageSource> damage;  // the change-driven encoder's; may be absent
  pack::LogWriter* log = nullptr;                  // may be absent
};

class ScreenEncoder {
 public:
  using EncoderClass = std::unique_ptr<ScreenEncoder> (*)(EncoderDevices devices);

  virtual ~ScreenEncoder() = default;

  // Ends the worker and waits for it.
  virtual void Stop() = 0;
  // Takes the settings; the next capture is a first picture.
  virtual void Setup(const EncoderSettings& settings) = 0;
  virtual void SetCaptureMask(std::uint32_t value) = 0;
  virtual void GrabScreen() = 0;
  // The last update, unpacked; empty when the last capture found no change.
  virtual pack::Record GetScreenData() = 0;
  // The full picture, unpacked; empty before the first capture.
  virtual pack::Record GetInitialScreenData() = 0;
  // The last update in packed form, or empty. Valid until the next job.
  virtual const std::string& GetScreenDelta() = 0;
  // The full picture in packed form, or empty. Valid until the next job.
  virtual const std::string& GetScreen() = 0;
  virtual bool ScreenChanged() = 0;
  // Whether the last capture left changes to send later without a new change of the screen (lines
  // cut by the byte budget, refines of reduced colours): the sender must capture again even when
  // the screen stays still.
  virtual bool WorkPending() const { return false; }
  // Catch-up of viewers that missed updates. NoteUpToDate: `viewer` now holds what viewers hold
  // (it was sent the full picture or caught up); from here on the encoder notes what each update
  // changes for it, until ForgetViewer. CatchUp: the spans changed since `viewer` was last brought
  // up to date, whole as viewers now hold them, as a packed update, after which it counts as up to
  // date; none where a full picture must go instead (an encoder that keeps no such account, a
  // viewer not noted, a first picture since, or more than half the picture changed).
  virtual void NoteUpToDate(const std::string& /*viewer*/) {}
  virtual void ForgetViewer(const std::string& /*viewer*/) {}
  virtual std::optional<std::string> CatchUp(const std::string& /*viewer*/) { return std::nullopt; }
  virtual bool GetSupported() = 0;
  virtual void Cad() = 0;
  virtual void Capture(int sleep_time, bool initial) = 0;
  virtual void MouseEvent(std::uint32_t dw_flags, std::int32_t dx, std::int32_t dy, std::int32_t dw_data,
                          std::uintptr_t dw_extra_info) = 0;
  virtual void KeybdEvent(std::uint8_t b_vk, std::uint8_t b_scan, std::uint32_t dw_flags,
                          std::uintptr_t dw_extra_info) = 0;

  // The encoder list: listed names, compared without regard to case.
  // Listing a name twice raises std::invalid_argument.
  static void RegisterEncoderClass(std::string_view name, EncoderClass encoder_class);
  static void UnregisterEncoderClass(EncoderClass encoder_class);
  static EncoderClass FindEncoderClass(std::string_view a_name);
  static std::vector<std::string> EncoderNames();  // sorted
};

// Carries out a mouse-event or keyboard-event job on `input`. Absolute moves span `primary` from 0
// to 65535.
void InjectMouseEvent(platform::InputInjector& input, const platform::Rect& primary, std::uint32_t dw_flags,
                      std::int32_t dx, std::int32_t dy, std::int32_t dw_data);
void InjectKeybdEvent(platform::InputInjector& input, std::uint8_t b_vk, std::uint32_t dw_flags);

// The worker thread and the job hand-over shared by every encoder.
class ScreenEncoderBase : public ScreenEncoder {
 public:
  ~ScreenEncoderBase() override;

  void Stop() override;
  void GrabScreen() override { DoGrabScreen(); }
  const std::string& GetScreenDelta() override { return DoGetScreenDelta(); }
  const std::string& GetScreen() override { return DoGetScreen(); }
  bool GetSupported() override { return DoGetSupported(); }
  void Cad() override;
  void Capture(int sleep_time, bool initial) override;
  void MouseEvent(std::uint32_t dw_flags, std::int32_t dx, std::int32_t dy, std::int32_t dw_data,
                  std::uintptr_t dw_extra_info) override;
  void KeybdEvent(std::uint8_t b_vk, std::uint8_t b_scan, std::uint32_t dw_flags,
                  std::uintptr_t dw_extra_info) override;

 protected:
  explicit ScreenEncoderBase(pack::LogWriter* log);
  // Starts the worker; the concrete class calls it last in its constructor, and calls Stop()
  // first in its destructor (the worker runs the concrete class's jobs).
  void StartWorker();

  // Jobs, run on the worker.
  virtual void DoCapture(int sleep_time, bool initial) = 0;
  virtual void DoMouseEvent(std::uint32_t dw_flags, std::int32_t dx, std::int32_t dy,
                            std::int32_t dw_data) = 0;
  virtual void DoKeybdEvent(std::uint8_t b_vk, std::uint8_t b_scan, std::uint32_t dw_flags) = 0;
  virtual void DoCad();
  // Requester side.
  virtual void DoGrabScreen() = 0;
  virtual const std::string& DoGetScreenDelta() = 0;
  virtual const std::string& DoGetScreen() = 0;
  virtual bool DoGetSupported() = 0;
  // The name of the desktop that input and capture reach, or nullopt when it cannot be reached.
  virtual std::optional<std::string> OpenInputDesktop() = 0;

  void Log(std::string_view text) const;
  // Whether the worker reached the input desktop before the current job.
  bool logon_desktop_ = false;

 private:
  enum class JobKind { kCapture, kKeyboard, kMouse, kCad };
  struct Job {
    JobKind kind = JobKind::kCapture;
    int sleep_time = 0;
    bool initial = false;
    std::uint32_t flags = 0;
    std::int32_t dx = 0, dy = 0, data = 0;
    std::uint8_t virtual_key = 0, scan = 0;
  };

  // Hands the job to the worker and waits; a job's error is raised here.
  void Run(const Job& job);
  void WorkerLoop();
  void AttachToInputDesktop();
  void RunJob(const Job& job);

  pack::LogWriter* log_;
  std::optional<std::string> last_desktop_;
  bool attached_once_ = false;

  std::mutex request_lock_;    // CS: lets one request through at a time, from hand-over to completion
  std::mutex hand_over_lock_;  // guards pending_, job_done_, job_error_, stopping_
  std::condition_variable hand_over_;
  std::optional<Job> pending_;
  bool job_done_ = false;
  std::exception_ptr job_error_;
  bool stopping_ = false;
  std::thread worker_;
};

// The band encoder.
class BandEncoder final : public ScreenEncoderBase {
 public:
  explicit BandEncoder(EncoderDevices devices);
  ~BandEncoder() override;

  static std::unique_ptr<ScreenEncoder> Make(EncoderDevices devices);

  void Setup(const EncoderSettings& settings) override;
  void SetCaptureMask(std::uint32_t value) override { capture_mask_ = value; }
  pack::Record GetScreenData() override;
  pack::Record GetInitialScreenData() override;
  bool ScreenChanged() override;
  bool WorkPending() const override { return screen_grab_broken_; }

  // Geometry of the last setup, for the capture and for tests.
  int BlockCount() const { return block_count_; }
  int BlockHeight() const { return block_height_; }
  int LastBlockHeight() const { return last_block_height_; }
  int CaptureWidth() const { return capture_width_; }
  int CaptureHeight() const { return capture_height_; }
  int BytesPerPixel() const { return static_cast<int>(bytes_per_pixel_); }

 protected:
  void DoCapture(int sleep_time, bool initial) override;
  void DoMouseEvent(std::uint32_t dw_flags, std::int32_t dx, std::int32_t dy, std::int32_t dw_data) override;
  void DoKeybdEvent(std::uint8_t b_vk, std::uint8_t b_scan, std::uint32_t dw_flags) override;
  void DoGrabScreen() override { Capture(0, false); }
  const std::string& DoGetScreenDelta() override { return screen_data_; }
  const std::string& DoGetScreen() override;
  bool DoGetSupported() override { return true; }
  std::optional<std::string> OpenInputDesktop() override;

 private:
  class PayloadWriter;

  void SetupGeometry();
  bool CopyBand(int index, std::vector<std::uint8_t>& into);
  std::size_t BandOffset(int index) const;
  int BandHeight(int index) const { return index == block_count_ - 1 ? last_block_height_ : block_height_; }
  platform::ScreenInfo ReadScreen();

  EncoderDevices devices_;
  std::unique_ptr<PayloadWriter> writer_;

  // Settings.
  EncoderSettings settings_;
  std::uint32_t capture_mask_ = kSourceCopyMode;

  // Geometry of the last setup.
  platform::PixelCode bytes_per_pixel_ = platform::PixelCode::k32bit;
  int screen_width_ = 0, screen_height_ = 0, screen_left_ = 0, screen_top_ = 0, screen_bpp_ = 0;
  int capture_width_ = 0, capture_height_ = 0, capture_left_ = 0, capture_top_ = 0;
  std::size_t fbpp_width_ = 0;
  int block_width_ = 0, block_height_ = 0, last_block_height_ = 0, block_count_ = 0;
  std::size_t block_size_ = 0, last_block_size_ = 0, all_block_size_ = 0;
  platform::Rect primary_;

  // Band pictures: the last sent picture of each band, and work pictures to copy into.
  std::vector<std::vector<std::uint8_t>> images_;
  std::vector<bool> marked_;
  std::vector<std::uint8_t> tmp_image_, tmp_last_image_;
  std::vector<std::uint8_t> tmp_storage_;

  std::string screen_palette_;  // the "pal" bytes; empty for 16- and 32-bit pixels
  bool new_screen_palette_ = false;
  bool screen_info_changed_ = false;
  bool screen_grab_broken_ = false;
  int screen_grab_from_ = 0;

  std::string screen_data_;          // the last update, packed
  std::string initial_screen_data_;  // the full picture, packed, built on demand
  bool initial_built_ = false;
};

}  // namespace konvero::desktop::host
