// TRtcScreenCapture: the host's one front object for the local screen and input. It makes the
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

#include "desktop/host/nxpBaseScreenEncoder.h"
#include "desktop/host/rtcpDesktopConst.h"
#include "platform/desktop_devices.h"

namespace konvero {
class LogWriter;
}

namespace konvero::desktop {

class TRtcScreenCapture {
 public:
  // `devices` opens the screen, pointer and input (MakeX11Devices() for the local display);
  // `log` receives the "Screen" log lines and may be absent.
  explicit TRtcScreenCapture(std::shared_ptr<platform::DesktopDevices> devices, LogWriter* log = nullptr);
  ~TRtcScreenCapture();
  TRtcScreenCapture(const TRtcScreenCapture&) = delete;
  TRtcScreenCapture& operator=(const TRtcScreenCapture&) = delete;

  // --- Properties. Changing one releases the encoder, so that the next GrabScreen makes a new
  // one (LayeredWindows and MouseDriver excepted).
  int BPPLimit() const { return settings_.BPPLimit; }
  void setBPPLimit(int v) { Change(settings_.BPPLimit, v); }
  int MaxTotalSize() const { return settings_.MaxTotalSize; }
  void setMaxTotalSize(int v) { Change(settings_.MaxTotalSize, v); }
  int ScreenBlockCount() const { return settings_.Screen1BlockCount; }
  void setScreenBlockCount(int v);
  int Screen2BlockCount() const { return settings_.Screen2BlockCount; }
  void setScreen2BlockCount(int v) { Change(settings_.Screen2BlockCount, v); }
  int Screen2Delay() const { return settings_.Screen2Delay; }
  void setScreen2Delay(int v) { Change(settings_.Screen2Delay, v); }
  bool FullScreen() const { return settings_.FullScreen; }
  void setFullScreen(bool v) {
    Change(settings_.FullScreen, v);
    UpdateCaptureArea();
  }
  // Setting a region also turns FullScreen off. Its width is widened to a multiple of 4.
  const TRect& FixedRegion() const { return settings_.FixedRegion; }
  void setFixedRegion(const TRect& region);
  std::uint32_t Reduce16bit() const { return settings_.Reduce16bit; }
  void setReduce16bit(std::uint32_t v) { Change(settings_.Reduce16bit, v); }
  std::uint32_t Reduce32bit() const { return settings_.Reduce32bit; }
  void setReduce32bit(std::uint32_t v) { Change(settings_.Reduce32bit, v); }
  std::uint32_t LowReduce16bit() const { return settings_.LowReduce16bit; }
  void setLowReduce16bit(std::uint32_t v) { Change(settings_.LowReduce16bit, v); }
  std::uint32_t LowReduce32bit() const { return settings_.LowReduce32bit; }
  void setLowReduce32bit(std::uint32_t v) { Change(settings_.LowReduce32bit, v); }
  bool LowReducedColors() const { return settings_.LowReducedColors; }
  void setLowReducedColors(bool v) { Change(settings_.LowReducedColors, v); }
  std::uint8_t LowReduceType() const { return settings_.LowReduceType; }
  void setLowReduceType(std::uint8_t v) { Change(settings_.LowReduceType, v); }
  int LowReduceColorPercent() const { return settings_.LowReduceColorPercent; }
  void setLowReduceColorPercent(int v) { Change(settings_.LowReduceColorPercent, v); }
  bool LayeredWindows() const { return (FCaptureMask & kCaptureLayeredWindows) != 0; }
  void setLayeredWindows(bool v);
  bool MultiMonitor() const { return settings_.MultiMonitor; }
  void setMultiMonitor(bool v) { Change(settings_.MultiMonitor, v); }
  const std::string& EncoderClassName() const { return encoderClassName_; }
  void setEncoderClassName(std::string v);
  bool MouseDriver() const { return mouseDriver_; }
  void setMouseDriver(bool v);
  int ScreenWidth() const { return screenWidth_; }
  int ScreenHeight() const { return screenHeight_; }
  int ScreenLeft() const { return screenLeft_; }
  int ScreenTop() const { return screenTop_; }

  // --- Screen.
  // Makes the encoder when there is none (raises "Error creating screen encoder" when no listed
  // encoder works, or the display's own error), then captures.
  void GrabScreen();
  // The update since the previous one, or empty. Valid until the next capture or input call.
  const std::string& GetScreenDelta();
  // The full picture.
  const std::string& GetScreen();
  // Releases the encoder (after letting go of held modifier keys) and reports the pointer
  // afresh next time.
  void Clear();
  // The live encoder, or nullptr.
  TRtcAbstractScreenEncoder* Encoder() const { return encoder_.get(); }

  // --- Pointer.
  void GrabMouse();
  std::string GetMouseDelta();
  std::string GetMouse();

  // --- Input. X, Y are relative to the capture area; Button 0 left, 1 right, 2 middle.
  void MouseDown(const std::string& user, int X, int Y, int Button);
  void MouseUp(const std::string& user, int X, int Y, int Button);
  void MouseMove(const std::string& user, int X, int Y);
  void MouseWheel(int Wheel);
  void KeyDown(int key);
  void KeyUp(int key);
  void KeyPress(std::string_view AText, int AKey);
  void KeyPressW(std::u16string_view AText, int AKey);
  void LWinKey(int key);
  void RWinKey(int key);
  void SpecialKey(std::string_view AKey);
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
  TRtcAbstractScreenEncoder& EnsureEncoder();
  std::unique_ptr<TRtcAbstractScreenEncoder> InitEncoder(const std::string& name);
  platform::InputInjector& Input();
  void Log(std::string_view text) const;

  void MouseButton(const std::string& user, int X, int Y, int Button, bool down);
  void MoveMouseTo(int x, int y);
  void KeyEvent(int key, bool down);
  void TypeCharacter(char32_t character, int AKey);
  struct ModifierWish {
    bool caps = false, shift = false, control = false, alt = false;
  };
  void SetModifiers(const ModifierWish& wish);
  void RestoreModifiers(const ModifierWish& wish);
  void WithModifiers(const ModifierWish& wish, std::uint8_t key);

  std::shared_ptr<platform::DesktopDevices> devices_;
  LogWriter* log_;
  TRtcEncoderSettings settings_;
  std::uint32_t FCaptureMask = kSourceCopyMode;
  std::string encoderClassName_;
  bool mouseDriver_ = false;
  bool mouseDriverCounted_ = false;

  std::unique_ptr<TRtcAbstractScreenEncoder> encoder_;
  std::unique_ptr<platform::PointerSource> pointer_;
  std::unique_ptr<platform::InputInjector> input_;  // keyboard state and direct pointer moves
  std::unique_ptr<platform::DesktopBackground> background_;

  int screenWidth_ = 0, screenHeight_ = 0, screenLeft_ = 0, screenTop_ = 0;
  platform::ScreenRect primary_;
  int FCaptureLeft = 0, FCaptureTop = 0, FCaptureWidth = 0, FCaptureHeight = 0;

  bool FShiftDown = false, FCtrlDown = false, FAltDown = false;

  // Pointer state.
  int FMouseX = -1, FMouseY = -1;
  int FMouseHotX = 0, FMouseHotY = 0;
  bool FMouseVisible = false;
  std::uint64_t FMouseHandle = 0;
  std::string FMouseIcon, FMouseIconMask;  // bitmap files
  int FMouseShape = 1;                     // 1: own shape; 0 or negative: standard cursor index
  bool FMouseChangedShape = false;
  bool FMouseMoved = false;
  bool FMouseLastVisible = false;
  bool FMouseInit = true;
  std::string FMouseUser;
  std::string FLastMouseUser;
  int FLastMouseX = -1, FLastMouseY = -1;

  std::string empty_;
};

// The standard cursor index (0 to -22) of a pointer shape name, or 1 when it has none.
int StandardCursorIndex(std::string_view shapeName);

}  // namespace konvero::desktop
