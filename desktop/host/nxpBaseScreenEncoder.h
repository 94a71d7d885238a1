// Screen encoders: they turn the local screen into screen payloads ("init", "next") and carry out
// injected input. Every encoder runs its screen and input work on a worker thread of its own,
// one job at a time; the requesting thread waits for each job.
//
// TRtcGDIScreenEncoder ("Default (GDI)") copies the screen in horizontal bands from a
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

#include "desktop/host/rtcpDesktopConst.h"
#include "pack/value.h"
#include "platform/input_injector.h"
#include "platform/pixel_format.h"
#include "platform/screen_source.h"

namespace konvero {
class LogWriter;
}

namespace konvero::desktop {

// The plain source copy mode, and the flag that adds layered windows to the copy.
inline constexpr std::uint32_t kSourceCopyMode = 0x00CC0020;
inline constexpr std::uint32_t kCaptureLayeredWindows = 0x40000000;

// The listed name of the band encoder.
inline constexpr std::string_view kGDIEncoderName = "Default (GDI)";

// Mouse event flags of the mouse-event job.
namespace mouse_flag {
inline constexpr std::uint32_t kMove = 0x0001, kLeftDown = 0x0002, kLeftUp = 0x0004, kRightDown = 0x0008,
                               kRightUp = 0x0010, kMiddleDown = 0x0020, kMiddleUp = 0x0040, kWheel = 0x0800,
                               kAbsolute = 0x8000;
inline constexpr int kWheelDelta = 120;  // one wheel click
}  // namespace mouse_flag

// The arguments of Setup, in their order.
struct TRtcEncoderSettings {
  int BPPLimit = 4;
  int MaxBlockCount = 1;
  int Screen1BlockCount = 1;
  int Screen2BlockCount = 1;
  int Screen2Delay = 0;
  int MaxTotalSize = 0;
  std::uint32_t CaptureMask = kSourceCopyMode;
  std::uint32_t Reduce16bit = 0;
  std::uint32_t Reduce32bit = 0;
  std::uint32_t LowReduce16bit = 0;
  std::uint32_t LowReduce32bit = 0;
  bool LowReducedColors = false;
  std::uint8_t LowReduceType = 0;
  int LowReduceColorPercent = 0;
  bool UseCaptureMarks = false;
  bool MultiMonitor = false;
  bool FullScreen = true;
  TRect FixedRegion;
};

// What an encoder works with. The screen and the input are used on the encoder's worker only.
struct TRtcEncoderDevices {
  std::unique_ptr<platform::ScreenSource> screen;
  std::unique_ptr<platform::InputInjector> input;  // may be absent: input jobs then do nothing
  LogWriter* log = nullptr;                         // may be absent
};

class TRtcAbstractScreenEncoder {
 public:
  using EncoderClass = std::unique_ptr<TRtcAbstractScreenEncoder> (*)(TRtcEncoderDevices devices);

  virtual ~TRtcAbstractScreenEncoder() = default;

  // Ends the worker and waits for it.
  virtual void Stop() = 0;
  // Takes the settings; the next capture is a first picture.
  virtual void Setup(const TRtcEncoderSettings& settings) = 0;
  virtual void SetCaptureMask(std::uint32_t value) = 0;
  virtual void GrabScreen() = 0;
  // The last update, unpacked; empty when the last capture found no change.
  virtual TRtcRecord GetScreenData() = 0;
  // The full picture, unpacked; empty before the first capture.
  virtual TRtcRecord GetInitialScreenData() = 0;
  // The last update in packed form, or empty. Valid until the next job.
  virtual const std::string& GetScreenDelta() = 0;
  // The full picture in packed form, or empty. Valid until the next job.
  virtual const std::string& GetScreen() = 0;
  virtual bool ScreenChanged() = 0;
  virtual bool GetSupported() = 0;
  virtual void cad() = 0;
  virtual void Capture(int SleepTime, bool Initial) = 0;
  virtual void mouse_event(std::uint32_t dwFlags, std::int32_t dx, std::int32_t dy, std::int32_t dwData,
                           std::uintptr_t dwExtraInfo) = 0;
  virtual void keybd_event(std::uint8_t bVk, std::uint8_t bScan, std::uint32_t dwFlags,
                           std::uintptr_t dwExtraInfo) = 0;

  // The encoder list: listed names, compared without regard to case.
  // Listing a name twice raises std::invalid_argument.
  static void RegisterEncoderClass(std::string_view name, EncoderClass encoderClass);
  static void UnregisterEncoderClass(EncoderClass encoderClass);
  static EncoderClass FindEncoderClass(std::string_view aName);
  static std::vector<std::string> EncoderNames();  // sorted
};

// The worker thread and the job hand-over shared by every encoder.
class TRtcBaseScreenEncoder : public TRtcAbstractScreenEncoder {
 public:
  ~TRtcBaseScreenEncoder() override;

  void Stop() override;
  void GrabScreen() override { DoGrabScreen(); }
  const std::string& GetScreenDelta() override { return DoGetScreenDelta(); }
  const std::string& GetScreen() override { return DoGetScreen(); }
  bool GetSupported() override { return DoGetSupported(); }
  void cad() override;
  void Capture(int SleepTime, bool Initial) override;
  void mouse_event(std::uint32_t dwFlags, std::int32_t dx, std::int32_t dy, std::int32_t dwData,
                   std::uintptr_t dwExtraInfo) override;
  void keybd_event(std::uint8_t bVk, std::uint8_t bScan, std::uint32_t dwFlags, std::uintptr_t dwExtraInfo) override;

 protected:
  explicit TRtcBaseScreenEncoder(LogWriter* log);
  // Starts the worker; the concrete class calls it last in its constructor, and calls Stop()
  // first in its destructor (the worker runs the concrete class's jobs).
  void StartWorker();

  // Jobs, run on the worker.
  virtual void DoCapture(int SleepTime, bool Initial) = 0;
  virtual void DoMouseEvent(std::uint32_t dwFlags, std::int32_t dx, std::int32_t dy, std::int32_t dwData) = 0;
  virtual void DoKeybdEvent(std::uint8_t bVk, std::uint8_t bScan, std::uint32_t dwFlags) = 0;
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
  bool LogonDesktop = false;

 private:
  enum class JobKind { kCapture, kKeyboard, kMouse, kCad };
  struct Job {
    JobKind kind = JobKind::kCapture;
    int sleepTime = 0;
    bool initial = false;
    std::uint32_t flags = 0;
    std::int32_t dx = 0, dy = 0, data = 0;
    std::uint8_t virtualKey = 0, scan = 0;
  };

  // Hands the job to the worker and waits; a job's error is raised here.
  void Run(const Job& job);
  void WorkerLoop();
  void AttachToInputDesktop();
  void RunJob(const Job& job);

  LogWriter* log_;
  std::optional<std::string> lastDesktop_;
  bool attachedOnce_ = false;

  std::mutex requestLock_;  // CS: lets one request through at a time, from hand-over to completion
  std::mutex handOverLock_;  // guards pending_, jobDone_, jobError_, stopping_
  std::condition_variable handOver_;
  std::optional<Job> pending_;
  bool jobDone_ = false;
  std::exception_ptr jobError_;
  bool stopping_ = false;
  std::thread worker_;
};

// The band encoder.
class TRtcGDIScreenEncoder final : public TRtcBaseScreenEncoder {
 public:
  explicit TRtcGDIScreenEncoder(TRtcEncoderDevices devices);
  ~TRtcGDIScreenEncoder() override;

  static std::unique_ptr<TRtcAbstractScreenEncoder> Make(TRtcEncoderDevices devices);

  void Setup(const TRtcEncoderSettings& settings) override;
  void SetCaptureMask(std::uint32_t value) override { FCaptureMask = value; }
  TRtcRecord GetScreenData() override;
  TRtcRecord GetInitialScreenData() override;
  bool ScreenChanged() override;

  // Geometry of the last setup, for the capture and for tests.
  int BlockCount() const { return FBlockCount; }
  int BlockHeight() const { return FBlockHeight; }
  int LastBlockHeight() const { return FLastBlockHeight; }
  int CaptureWidth() const { return FCaptureWidth; }
  int CaptureHeight() const { return FCaptureHeight; }
  int BytesPerPixel() const { return static_cast<int>(FBytesPerPixel); }

 protected:
  void DoCapture(int SleepTime, bool Initial) override;
  void DoMouseEvent(std::uint32_t dwFlags, std::int32_t dx, std::int32_t dy, std::int32_t dwData) override;
  void DoKeybdEvent(std::uint8_t bVk, std::uint8_t bScan, std::uint32_t dwFlags) override;
  void DoGrabScreen() override { Capture(0, false); }
  const std::string& DoGetScreenDelta() override { return FScreenData; }
  const std::string& DoGetScreen() override;
  bool DoGetSupported() override { return true; }
  std::optional<std::string> OpenInputDesktop() override;

 private:
  class PayloadWriter;

  void SetupGeometry();
  bool CopyBand(int index, std::vector<std::uint8_t>& into);
  std::size_t BandOffset(int index) const;
  int BandHeight(int index) const { return index == FBlockCount - 1 ? FLastBlockHeight : FBlockHeight; }
  platform::ScreenInfo ReadScreen();

  TRtcEncoderDevices devices_;
  std::unique_ptr<PayloadWriter> writer_;

  // Settings.
  TRtcEncoderSettings settings_;
  std::uint32_t FCaptureMask = kSourceCopyMode;

  // Geometry of the last setup.
  platform::PixelCode FBytesPerPixel = platform::PixelCode::k32bit;
  int FScreenWidth = 0, FScreenHeight = 0, FScreenLeft = 0, FScreenTop = 0, FScreenBPP = 0;
  int FCaptureWidth = 0, FCaptureHeight = 0, FCaptureLeft = 0, FCaptureTop = 0;
  std::size_t FBPPWidth = 0;
  int FBlockWidth = 0, FBlockHeight = 0, FLastBlockHeight = 0, FBlockCount = 0;
  std::size_t FBlockSize = 0, FLastBlockSize = 0, FAllBlockSize = 0;
  platform::ScreenRect primary_;

  // Band pictures: the last sent picture of each band, and work pictures to copy into.
  std::vector<std::vector<std::uint8_t>> FImages;
  std::vector<bool> FMarked;
  std::vector<std::uint8_t> FTmpImage, FTmpLastImage;
  std::vector<std::uint8_t> FTmpStorage;

  std::string FScreenPalette;  // the "pal" bytes; empty for 16- and 32-bit pixels
  bool FNewScreenPalette = false;
  bool FScreenInfoChanged = false;
  bool FScreenGrabBroken = false;
  int FScreenGrabFrom = 0;

  std::string FScreenData;         // the last update, packed
  std::string FInitialScreenData;  // the full picture, packed, built on demand
  bool initialBuilt_ = false;
};

}  // namespace konvero::desktop
