// TRtcPDesktopHost: life, services, access rights, and making the capture (Start).
#include "desktop/host/rtcpDesktopHost.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "pack/log_writer.h"
#include "portal/client/rtcPortalCli.h"

namespace konvero::desktop {

// ------------------------------------------------------------------ logging notifications

void LoggingHostNotifications::Write(const std::string& line) const {
  // Without a log the line is dropped.
  if (log_ != nullptr) log_->Write(kDesktopHostLogName, line);
}

void LoggingHostNotifications::PostToMainWindow(unsigned message, std::intptr_t wParam,
                                                std::intptr_t lParam) {
  Write("Window message " + std::to_string(message) + " (" + std::to_string(wParam) + ", " +
        std::to_string(lParam) + ") for the main window; there is none");
}

void LoggingHostNotifications::ShowNotification(const std::string& title, const std::string& text) {
  Write(title + ": " + text);
}

bool LoggingHostNotifications::Confirm(const std::string& title, const std::string& text) {
  Write(title + ": " + text + " Nobody can answer here: refused.");
  return false;
}

// ------------------------------------------------------------------ life

TRtcPDesktopHost::TRtcPDesktopHost(std::shared_ptr<platform::DesktopDevices> devices, LogWriter* log)
    : devices_(std::move(devices)),
      log_(log),
      loggingNotifications_(std::make_unique<LoggingHostNotifications>(log)),
      clipboard_(std::make_shared<platform::NullClipboard>()) {
  // Tests the member because the parameter has already been moved from.
  if (devices_ == nullptr) throw std::invalid_argument("A desktop host needs the desktop's devices");
}

TRtcPDesktopHost::~TRtcPDesktopHost() {
  // No client thread may call in from here on.
  setClient(nullptr);
  // Unlinks both modules from each other, so the file transfer module is not left linked to a host
  // that is gone.
  setFileTransfer(nullptr);
  std::lock_guard lock(ModuleStateLock());
  Scr.reset();
}

// A null argument is replaced by a NullClipboard, as in the constructor, so `clipboard_` is never
// null. This member is guarded by CS2, not by the module state lock.
void TRtcPDesktopHost::setClipboard(std::shared_ptr<platform::Clipboard> clipboard) {
  std::lock_guard lock(CS2);
  clipboard_ = clipboard != nullptr ? std::move(clipboard) : std::make_shared<platform::NullClipboard>();
}

// The pointer is not owned. Notifications() hands out a reference that is used after the lock is
// released, so the object must outlive such use. Null switches back to the logging notifications.
void TRtcPDesktopHost::setNotifications(HostNotifications* notifications) {
  std::lock_guard lock(ModuleStateLock());
  notifications_ = notifications;
}

HostNotifications& TRtcPDesktopHost::Notifications() const {
  std::lock_guard lock(ModuleStateLock());
  return notifications_ != nullptr ? *notifications_ : *loggingNotifications_;
}

TRtcPFileTransfer* TRtcPDesktopHost::FileTransfer() const {
  std::lock_guard lock(ModuleStateLock());
  return fileTransfer_;
}

// The pointer is exchanged under the lock, while the links between the modules are changed after
// it is released. Setting the module that is already set does nothing, so links are not added
// twice.
void TRtcPDesktopHost::setFileTransfer(TRtcPFileTransfer* module) {
  TRtcPFileTransfer* old = nullptr;
  {
    std::lock_guard lock(ModuleStateLock());
    if (fileTransfer_ == module) return;
    old = fileTransfer_;
    fileTransfer_ = module;
  }
  if (old != nullptr) {
    old->RemModule(this);
    RemModule(old);
  }
  if (module != nullptr) {
    AddModule(module);
    module->AddModule(this);
  }
}

void TRtcPDesktopHost::ModuleRemoved(TRtcPModule& Module) {
  {
    std::lock_guard lock(ModuleStateLock());
    // The comparison matters during a replacement: setFileTransfer has stored the new module
    // before it unlinks the old one, so removing the old one leaves the new pointer alone.
    if (fileTransfer_ == &Module) fileTransfer_ = nullptr;
  }
  TRtcPModule::ModuleRemoved(Module);
}

// ------------------------------------------------------------------ state

bool TRtcPDesktopHost::ControlActive() const {
  std::lock_guard lock(ModuleStateLock());
  return FControlActive;
}

int TRtcPDesktopHost::FramePause() const {
  std::lock_guard lock(ModuleStateLock());
  return FramePause_;
}

int TRtcPDesktopHost::FrameSleep() const {
  std::lock_guard lock(ModuleStateLock());
  return FrameSleep_;
}

bool TRtcPDesktopHost::HasCapture() const {
  std::lock_guard lock(ModuleStateLock());
  return Scr != nullptr;
}

// ------------------------------------------------------------------ access

bool TRtcPDesktopHost::MayWith(bool Settings::*allowed, bool Settings::*super, const std::string& user) const {
  // The two member pointers select which pair of settings decides, so viewing and control share
  // this logic. The settings are copied under the lock and the client is asked after its release.
  // With only the super setting on, for example, UserAllowed is not consulted and UserIsSuper
  // decides.
  bool any, mayAllowed, maySuper;
  {
    std::lock_guard lock(ModuleStateLock());
    any = !settings_.AccessControl;
    mayAllowed = settings_.*allowed;
    maySuper = settings_.*super;
  }
  if (any) return true;
  TAbsPortalClient* client = Client();
  if (client == nullptr) return true;
  return (mayAllowed && client->UserAllowed(user)) || (maySuper && client->UserIsSuper(user));
}

bool TRtcPDesktopHost::MayView(const std::string& user) const {
  return MayWith(&Settings::GAllowView, &Settings::GAllowView_Super, user);
}

bool TRtcPDesktopHost::MayControl(const std::string& user) const {
  return MayWith(&Settings::GAllowControl, &Settings::GAllowControl_Super, user);
}

// ------------------------------------------------------------------ operations

void TRtcPDesktopHost::Close(const std::string& user, TRtcConnection* Sender) {
  // Takes the user out of the viewing group only; membership of the waiting group is not changed
  // here. Without a client there is nothing to do.
  if (TAbsPortalClient* client = Client())
    client->RemoveUserFromMyGroup(Sender, user, std::string(group::kViewing));
}

// While there are active subscribers the running capture stays in place and only the request is
// noted. Otherwise the capture is rebuilt at once with the current settings.
void TRtcPDesktopHost::Restart() {
  std::lock_guard lock(ModuleStateLock());
  if (ActiveSubscriberCount() > 0) {
    RestartRequested = true;
    return;
  }
  // StartLocked returns early when a capture exists, so the old one has to go first.
  Scr.reset();
  StartLocked();
}

void TRtcPDesktopHost::ResetSubscribers() {
  {
    // The inner block releases the lock before the base class does its part.
    std::lock_guard lock(ModuleStateLock());
    Scr.reset();
  }
  TRtcPModule::ResetSubscribers();
}

void TRtcPDesktopHost::HandleStart(TRtcConnection*, const TRtcValue&) {
  std::lock_guard lock(ModuleStateLock());
  StartLocked();
}

// ------------------------------------------------------------------ Start

void TRtcPDesktopHost::StartLocked() {
  // The caller must hold the module state lock, since this reads the settings and replaces `Scr`,
  // `FramePause_` and `FrameSleep_`.
  const Settings& s = settings_;
  // A capture that already exists is kept with its configuration, so repeated starts are harmless
  // and changed settings need a Restart.
  if (Scr != nullptr) return;
  // With viewing and control both switched off for everyone there is no use for a capture, and
  // `Scr` stays null.
  if (!(s.GAllowView || s.GAllowControl || s.GAllowView_Super || s.GAllowControl_Super)) return;
  LastGrab.reset();
  FramePause_ = FramePauseOf(s.GFrameRate);
  FrameSleep_ = FrameSleepOf(s.GFrameRate);
  // The capture is configured completely before it is stored, so an exception on the way leaves
  // `Scr` null and HasCapture() false.
  auto capture = std::make_unique<TRtcScreenCapture>(devices_, log_);
  ConfigureCapture(s, *capture);
  Scr = std::move(capture);
}

namespace {

struct LowColorMasks {
  std::uint32_t mask16 = 0, mask32 = 0;
};

// Masks of the low-colour first pass by the ordinal of TrdLowColorLimit (0: none).
LowColorMasks LowColorMasksOf(int lowColorLimit) {
  static constexpr LowColorMasks kMasks[] = {
      {0, 0},
      {0x8E308E30, 0x00C0C0C0},
      {0xCF38CF38, 0x00E0E0E0},
      {0xEFBCEFBC, 0x00F0F0F0},
      {0xFFF0FFF0, 0x00F8F8F8},
      {0, 0x00FCFCFC},
      {0, 0x00FEFEFE},
  };
  if (lowColorLimit <= 0 || lowColorLimit > kLowColorLimitLast) return {};
  // The rd_ColorHigh... ordinals after rd_Color21bit reuse the rows of their plain counterparts:
  // rd_ColorHigh9bit is 8, and 8 - 6 = 2 is the row of rd_Color9bit. ConfigureCapture tells the
  // two groups apart through the reduce type.
  return kMasks[lowColorLimit > rd_Color21bit ? lowColorLimit - rd_Color21bit : lowColorLimit];
}

int RefineBandCount(int refineBlocks, int bandCount) {
  // The first ordinal means "derive it from the first pass": twice its bands, kept between 4 and
  // 12. So 1 band gives 4, 3 give 6 and 8 give 12. Other ordinals stand for their own count,
  // rdBlocks5 for 5.
  if (refineBlocks == rdBlocks1) return std::clamp(2 * bandCount, 4, 12);
  return std::clamp(refineBlocks + 1, 1, 12);
}

// Zero seconds means half a second, not "no delay"; a negative value gives 0. The product is
// formed in 64 bits and capped, so 3 gives 3000 and 2147484 gives INT_MAX instead of overflowing.
int RefineDelayMs(int seconds) {
  if (seconds < 0) return 0;
  if (seconds == 0) return 500;
  return static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(seconds) * 1000, INT_MAX));
}

}  // namespace

void TRtcPDesktopHost::ConfigureCapture(const Settings& s, TRtcScreenCapture& capture) {
  // A setter is called only where the table has a value. For "keep" entries the new capture
  // retains its own default.
  const TColorLimitValues colours = ColorLimitValues(s.GColorLimit);
  if (colours.BPPLimit >= 0) capture.setBPPLimit(colours.BPPLimit);
  if (!colours.Keep16bit) capture.setReduce16bit(colours.Reduce16bit);
  if (!colours.Keep32bit) capture.setReduce32bit(colours.Reduce32bit);

  const LowColorMasks low = LowColorMasksOf(s.GColorLowLimit);
  if (low.mask16 != 0) capture.setLowReduce16bit(low.mask16);
  if (low.mask32 != 0) capture.setLowReduce32bit(low.mask32);
  capture.setLowReduceType(s.GColorLowLimit > rd_Color21bit ? 1 : 0);
  // Read back from the capture instead of taken from the tables, because either mask may still be
  // the capture's default. This must therefore follow the setters above.
  const std::uint32_t low32 = capture.LowReduce32bit(), full32 = capture.Reduce32bit();
  // The low-colour pass counts as reduced only if its mask is numerically smaller than the full
  // one: 0x00C0C0C0 against 0x00E0E0E0 does, 0x00F0F0F0 against 0x00E0E0E0 does not. If just the
  // low mask is set it counts too; without a low mask it does not.
  capture.setLowReducedColors(low32 != 0 && full32 != 0 ? low32 < full32 : low32 != 0);
  capture.setLowReduceColorPercent(s.GColorReducePercent);
  capture.setLayeredWindows(s.GCaptureLayeredWindows);

  // Ordinals start at 0 for one band, so rdBlocks4 (3) gives 4. The clamp keeps out-of-range
  // settings within 1 to 12, and RefineBandCount relies on this clamped count.
  const int bands = std::clamp(s.GSendScreenInBlocks + 1, 1, 12);
  capture.setScreenBlockCount(bands);
  capture.setScreen2BlockCount(RefineBandCount(s.GSendScreenRefineBlocks, bands));
  capture.setMaxTotalSize(MaxTotalSizeOf(s.GSendScreenSizeLimit));
  capture.setScreen2Delay(RefineDelayMs(s.GSendScreenRefineDelay));

  // Either the whole screen or the fixed rectangle is configured; `ScreenRect` is ignored when
  // full screen is on.
  if (s.GFullScreen)
    capture.setFullScreen(true);
  else
    capture.setFixedRegion(s.ScreenRect);
  capture.setMouseDriver(s.GUseMouseDriver);
  capture.setMultiMonitor(s.GCaptureAllMonitors);
  capture.setEncoderClassName(s.GEncoderClassName);
}

}  // namespace konvero::desktop
