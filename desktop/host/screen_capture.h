// ScreenCapture: the host's one front object for the local screen and input. It makes the
// screen encoder by its listed name on the first GrabScreen, hands the encoder's payloads on,
// tracks the mouse pointer (position, visibility, shape) itself, and turns the viewers' pointer
// and keyboard commands into input carried out on the encoder's worker.
//
// Every operation is called by one thread at a time (the host holds its module lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/host/screen_encoder.h"
#include "desktop/protocol/desktop_constants.h"
#include "platform/desktop_devices.h"

namespace konvero::pack {
class LogWriter;
}  // namespace konvero::pack

namespace konvero::desktop::host {

// The encoder a presenter should use on `devices`: the change-driven one wherever the display
// reports changes (it reads only what changed and rests while nothing does), the band encoder
// otherwise.
std::string PreferredEncoderName(platform::DesktopDevices& devices);

class ScreenCapture {
 public:
  // `devices` opens the screen, pointer and input (MakeX11Devices() for the local display);
  // `log` receives the "Screen" log lines and may be absent.
  explicit ScreenCapture(std::shared_ptr<platform::DesktopDevices> devices, pack::LogWriter* log = nullptr);
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // --- Properties. Changing one releases the encoder, so that the next GrabScreen makes a new
  // one (LayeredWindows and MouseDriver excepted).
  int BPPLimit() const { return settings_.bpp_limit; }
  void SetBppLimit(int v) { Change(settings_.bpp_limit, v); }
  int MaxTotalSize() const { return settings_.max_total_size; }
  void SetMaxTotalSize(int v) { Change(settings_.max_total_size, v); }
  int ScreenBlockCount() const { return settings_.screen1_block_count; }
  void SetScreenBlockCount(int v);
  int Screen2BlockCount() const { return settings_.screen2_block_count; }
  void SetScreen2BlockCount(int v) { Change(settings_.screen2_block_count, v); }
  int Screen2Delay() const { return settings_.screen2_delay; }
  void SetScreen2Delay(int v) { Change(settings_.screen2_delay, v); }
  bool FullScreen() const { return settings_.full_screen; }
  void SetFullScreen(bool v) {
    Change(settings_.full_screen, v);
    UpdateCaptureArea();
  }
  // Setting a region also turns FullScreen off. Its width is widened to a multiple of 4.
  const Rect& FixedRegion() const { return settings_.fixed_region; }
  void SetFixedRegion(const Rect& region);
  std::uint32_t Reduce16bit() const { return settings_.reduce16bit; }
  void SetReduce16bit(std::uint32_t v) { Change(settings_.reduce16bit, v); }
  std::uint32_t Reduce32bit() const { return settings_.reduce32bit; }
  void SetReduce32bit(std::uint32_t v) { Change(settings_.reduce32bit, v); }
  std::uint32_t LowReduce16bit() const { return settings_.low_reduce16bit; }
  void SetLowReduce16bit(std::uint32_t v) { Change(settings_.low_reduce16bit, v); }
  std::uint32_t LowReduce32bit() const { return settings_.low_reduce32bit; }
  void SetLowReduce32bit(std::uint32_t v) { Change(settings_.low_reduce32bit, v); }
  bool LowReducedColors() const { return settings_.low_reduced_colors; }
  void SetLowReducedColors(bool v) { Change(settings_.low_reduced_colors, v); }
  std::uint8_t LowReduceType() const { return settings_.low_reduce_type; }
  void SetLowReduceType(std::uint8_t v) { Change(settings_.low_reduce_type, v); }
  int LowReduceColorPercent() const { return settings_.low_reduce_color_percent; }
  void SetLowReduceColorPercent(int v) { Change(settings_.low_reduce_color_percent, v); }
  bool LayeredWindows() const { return (capture_mask_ & kCaptureLayeredWindows) != 0; }
  void SetLayeredWindows(bool v);
  bool MultiMonitor() const { return settings_.multi_monitor; }
  void SetMultiMonitor(bool v) { Change(settings_.multi_monitor, v); }
  const std::string& EncoderClassName() const { return encoder_class_name_; }
  void SetEncoderClassName(std::string v);
  bool MouseDriver() const { return mouse_driver_; }
  void SetMouseDriver(bool v);
  int ScreenWidth() const { return screen_width_; }
  int ScreenHeight() const { return screen_height_; }
  int ScreenLeft() const { return screen_left_; }
  int ScreenTop() const { return screen_top_; }

  // --- Screen.
  // Makes the encoder when there is none (raises "Error creating screen encoder" when no listed
  // encoder works, or the display's own error), then captures.
  void GrabScreen();
  // The update since the previous one, or empty. Valid until the next capture or input call.
  const std::string& GetScreenDelta();
  // The full picture.
  const std::string& GetScreen();
  // Whether the last capture left changes to send without a new change of the screen.
  bool WorkPending() const { return encoder_ != nullptr && encoder_->WorkPending(); }
  // Releases the encoder (after letting go of held modifier keys) and reports the pointer
  // afresh next time.
  void Clear();
  // The live encoder, or nullptr.
  ScreenEncoder* Encoder() const { return encoder_.get(); }

  // --- Catch-up of viewers that missed updates.
  struct CatchUp {
    std::string screen;  // packed: an update, or the full picture when `full`
    bool full = false;
  };
  // Notes that `user` now holds the picture as the viewers' copy has it (it was sent that
  // picture whole, or caught up).
  void NoteUpToDate(const std::string& user);
  void ForgetViewer(const std::string& user);
  // What brings `user` from where it was last brought up to date to the picture as it is now:
  // the spans changed since then, or the full picture where the encoder cannot tell them (see
  // ScreenEncoder::CatchUp). Notes `user` as up to date.
  CatchUp GetCatchUp(const std::string& user);

  // --- Pointer.
  void GrabMouse();
  std::string GetMouseDelta();
  std::string GetMouse();

  // --- Input. X, Y are relative to the capture area; Button 0 left, 1 right, 2 middle.
  void MouseDown(const std::string& user, int x, int y, int button);
  void MouseUp(const std::string& user, int x, int y, int button);
  void MouseMove(const std::string& user, int x, int y);
  void MouseWheel(int wheel);
  void KeyDown(int key);
  void KeyUp(int key);
  void KeyPress(std::string_view a_text, int a_key);
  void KeyPressW(std::u16string_view a_text, int a_key);
  void LWinKey(int key);
  void RWinKey(int key);
  void SpecialKey(std::string_view a_key);
  void ReleaseAllKeys();

 private:
  template <class T>
  void Change(T& field, const T& value) {
    if (field == value) return;
    field = value;
    ReleaseEncoder();
  }
  void ReleaseEncoder();
  void UpdateCaptureArea();
  ScreenEncoder& EnsureEncoder();
  std::unique_ptr<ScreenEncoder> InitEncoder(const std::string& name);
  platform::InputInjector& Input();
  void Log(std::string_view text) const;

  void MouseButton(const std::string& user, int x, int y, int button, bool down);
  void MoveMouseTo(int x, int y);
  void KeyEvent(int key, bool down);
  void TypeCharacter(char32_t character, int a_key);
  struct ModifierWish {
    bool caps = false, shift = false, control = false, alt = false;
  };
  void SetModifiers(const ModifierWish& wish);
  void RestoreModifiers(const ModifierWish& wish);
  void WithModifiers(const ModifierWish& wish, std::uint8_t key);

  std::shared_ptr<platform::DesktopDevices> devices_;
  pack::LogWriter* log_;
  EncoderSettings settings_;
  std::uint32_t capture_mask_ = kSourceCopyMode;
  std::string encoder_class_name_;
  bool mouse_driver_ = false;
  bool mouse_driver_counted_ = false;

  std::unique_ptr<ScreenEncoder> encoder_;
  std::unique_ptr<platform::PointerSource> pointer_;
  std::unique_ptr<platform::InputInjector> input_;  // keyboard state and direct pointer moves
  std::unique_ptr<platform::DesktopBackground> background_;

  int screen_width_ = 0, screen_height_ = 0, screen_left_ = 0, screen_top_ = 0;
  platform::Rect primary_;
  int capture_left_ = 0, capture_top_ = 0, capture_width_ = 0, capture_height_ = 0;

  bool shift_down_ = false, ctrl_down_ = false, alt_down_ = false;

  // Pointer state.
  int mouse_x_ = -1, mouse_y_ = -1;
  int mouse_hot_x_ = 0, mouse_hot_y_ = 0;
  bool mouse_visible_ = false;
  std::uint64_t mouse_handle_ = 0;
  std::string mouse_icon_, mouse_icon_mask_;  // bitmap files
  int mouse_shape_ = 1;                       // 1: own shape; 0 or negative: standard cursor index
  bool mouse_changed_shape_ = false;
  bool mouse_moved_ = false;
  bool mouse_last_visible_ = false;
  bool mouse_init_ = true;
  std::string mouse_user_;
  std::string last_mouse_user_;
  int last_mouse_x_ = -1, last_mouse_y_ = -1;

  std::string empty_;
};

// The standard cursor index (0 to -22) of a pointer shape name, or 1 when it has none.
int StandardCursorIndex(std::string_view shape_name);

}  // namespace konvero::desktop::host
