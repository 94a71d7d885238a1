// DesktopHost: life, services, access rights, and making the capture (Start).
#include "desktop/host/desktop_host.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "pack/log_writer.h"
#include "portal/client/portal_client.h"

namespace konvero::desktop::host {

// ------------------------------------------------------------------ logging notifications

void LoggingHostNotifications::Write(const std::string& line) const {
  // The log may be absent; notifications then vanish without a trace.
  if (log_ != nullptr) log_->Write(kDesktopHostLogName, line);
}

void LoggingHostNotifications::PostToMainWindow(unsigned message, std::intptr_t w_param,
                                                std::intptr_t l_param) {
  Write("Window message " + std::to_string(message) + " (" + std::to_string(w_param) + ", " +
        std::to_string(l_param) + ") for the main window; there is none");
}

void LoggingHostNotifications::ShowNotification(const std::string& title, const std::string& text) {
  Write(title + ": " + text);
}

bool LoggingHostNotifications::Confirm(const std::string& title, const std::string& text) {
  // The question and its refusal go to the log together, so a refused request can be explained
  // afterwards.
  Write(title + ": " + text + " Nobody can answer here: refused.");
  return false;
}

// ------------------------------------------------------------------ life

DesktopHost::DesktopHost(std::shared_ptr<platform::DesktopDevices> devices, pack::LogWriter* log)
    : devices_(std::move(devices)),
      log_(log),
      logging_notifications_(std::make_unique<LoggingHostNotifications>(log)),
      clipboard_(std::make_shared<platform::NullClipboard>()) {
  // Tests the member because the parameter has already been moved from.
  if (devices_ == nullptr) throw std::invalid_argument("A desktop host needs the desktop's devices");
}

DesktopHost::~DesktopHost() {
  // The watcher's thread may be in a send pass: it ends before anything else goes.
  std::unique_ptr<platform::ChangeWatcher> watcher;
  {
    std::lock_guard lock(ModuleStateLock());
    watcher = std::move(watcher_);
  }
  watcher.reset();
  // No client thread may call in from here on.
  SetClient(nullptr);
  // Goes through the setter so that both modules are unlinked from each other, not just this
  // side's pointer cleared.
  SetFileTransfer(nullptr);
  std::lock_guard lock(ModuleStateLock());
  scr_.reset();
}

void DesktopHost::SetClipboard(std::shared_ptr<platform::Clipboard> clipboard) {
  std::lock_guard lock(c_s2_);
  // Null is swapped for a clipboard that keeps nothing, so this setter never leaves the pointer
  // empty.
  clipboard_ = clipboard != nullptr ? std::move(clipboard) : std::make_shared<platform::NullClipboard>();
}

void DesktopHost::SetNotifications(HostNotifications* notifications) {
  std::lock_guard lock(ModuleStateLock());
  notifications_ = notifications;
}

HostNotifications& DesktopHost::Notifications() const {
  // The lock covers only the choice of object. The caller uses the reference after the lock is
  // released, so the local user is never asked while it is held.
  std::lock_guard lock(ModuleStateLock());
  return notifications_ != nullptr ? *notifications_ : *logging_notifications_;
}

FileTransfer* DesktopHost::file_transfer() const {
  std::lock_guard lock(ModuleStateLock());
  return file_transfer_;
}

void DesktopHost::SetFileTransfer(FileTransfer* module) {
  FileTransfer* old = nullptr;
  {
    std::lock_guard lock(ModuleStateLock());
    // Setting the same module again must not unlink and relink it.
    if (file_transfer_ == module) return;
    old = file_transfer_;
    file_transfer_ = module;
  }
  // The links are changed outside the lock, on both sides. The field already holds the new module
  // here, so a ModuleRemoved for the old one no longer matches and cannot clear the new link.
  if (old != nullptr) {
    old->RemModule(this);
    RemModule(old);
  }
  if (module != nullptr) {
    AddModule(module);
    module->AddModule(this);
  }
}

void DesktopHost::ModuleRemoved(portal::client::PortalModule& module) {
  {
    std::lock_guard lock(ModuleStateLock());
    // Only the departure of the linked module clears the link; other modules pass straight on to
    // the base, which is called without the lock.
    if (file_transfer_ == &module) file_transfer_ = nullptr;
  }
  portal::client::PortalModule::ModuleRemoved(module);
}

// ------------------------------------------------------------------ state

bool DesktopHost::ControlActive() const {
  std::lock_guard lock(ModuleStateLock());
  return control_active_;
}

int DesktopHost::FramePause() const {
  std::lock_guard lock(ModuleStateLock());
  return frame_pause_;
}

int DesktopHost::FrameSleep() const {
  std::lock_guard lock(ModuleStateLock());
  return frame_sleep_;
}

bool DesktopHost::HasCapture() const {
  std::lock_guard lock(ModuleStateLock());
  return scr_ != nullptr;
}

// ------------------------------------------------------------------ access

bool DesktopHost::MayWith(bool Settings::*allowed, bool Settings::*super, const std::string& user) const {
  // The settings are copied under the lock because the client must be asked without it. With
  // `allowed` off and `super` on, for example, UserAllowed is not called and UserIsSuper alone
  // decides.
  bool any, may_allowed, may_super;
  {
    std::lock_guard lock(ModuleStateLock());
    any = !settings_.access_control;
    may_allowed = settings_.*allowed;
    may_super = settings_.*super;
  }
  if (any) return true;
  portal::client::PortalClientBase* client = Client();
  if (client == nullptr) return true;
  return (may_allowed && client->UserAllowed(user)) || (may_super && client->UserIsSuper(user));
}

bool DesktopHost::MayView(const std::string& user) const {
  return MayWith(&Settings::g_allow_view, &Settings::g_allow_view_super, user);
}

bool DesktopHost::MayControl(const std::string& user) const {
  return MayWith(&Settings::g_allow_control, &Settings::g_allow_control_super, user);
}

// ------------------------------------------------------------------ operations

void DesktopHost::Close(const std::string& user, pack::Connection* sender) {
  portal::client::PortalClientBase* client = Client();
  if (!client) return;
  // In the same batch as the removal and before it, so the viewer knows why its session ends.
  client->SendToUser(sender, user, pack::FunctionCall(std::string(msg::kRemoved)));
  client->RemoveUserFromMyGroup(sender, user, std::string(group::kViewing));
}

void DesktopHost::Restart() {
  std::lock_guard lock(ModuleStateLock());
  // Viewers still depend on the present capture, so only the wish is recorded here.
  if (ActiveSubscriberCount() > 0) {
    restart_requested_ = true;
    return;
  }
  // StartLocked does nothing while a capture exists, so the old one has to go first. If no right
  // is granted any more, the host is left without a capture.
  scr_.reset();
  StartLocked();
}

void DesktopHost::ResetSubscribers() {
  {
    std::lock_guard lock(ModuleStateLock());
    // Frees the capture in a scope of its own, so that the base runs without the lock. The next
    // Start can then build a fresh one.
    scr_.reset();
  }
  portal::client::PortalModule::ResetSubscribers();
}

void DesktopHost::HandleStart(pack::Connection*, const pack::Value&) {
  std::lock_guard lock(ModuleStateLock());
  StartLocked();
}

// ------------------------------------------------------------------ Start

void DesktopHost::StartLocked() {
  const Settings& s = settings_;
  // Makes a repeated Start harmless: the running capture keeps its configuration and pacing.
  if (scr_ != nullptr) return;
  // One granted right of the four is enough; with none there is nobody to capture for.
  if (!(s.g_allow_view || s.g_allow_control || s.g_allow_view_super || s.g_allow_control_super)) return;
  // The time of a grab by an earlier capture must not carry over to the new one.
  last_grab_.reset();
  frame_pause_ = FramePauseOf(s.g_frame_rate);
  frame_sleep_ = FrameSleepOf(s.g_frame_rate);
  auto capture = std::make_unique<ScreenCapture>(devices_, log_);
  // The capture is configured before it is published in scr_. If a setter throws, scr_ stays null
  // and a later Start can try again.
  ConfigureCapture(s, *capture);
  scr_ = std::move(capture);
  WatchChangesLocked();
}

namespace {

struct LowColorMasks {
  std::uint32_t mask16 = 0, mask32 = 0;
};

// Masks of the low-colour first pass by the ordinal of LowColorLimit (0: none).
LowColorMasks LowColorMasksOf(int low_color_limit) {
  static constexpr LowColorMasks kMasks[] = {
      {0, 0},
      {0x8E308E30, 0x00C0C0C0},
      {0xCF38CF38, 0x00E0E0E0},
      {0xEFBCEFBC, 0x00F0F0F0},
      {0xFFF0FFF0, 0x00F8F8F8},
      {0, 0x00FCFCFC},
      {0, 0x00FEFEFE},
  };
  // An ordinal outside the enumeration gives two zero masks, which ConfigureCapture treats as
  // nothing to set.
  if (low_color_limit <= 0 || low_color_limit > kLowColorLimitLast) return {};
  // Ordinals past k21bit reuse the rows from 1 on: the first one past it gets the same masks as
  // ordinal 1. The two differ only in the reduce type that ConfigureCapture sets.
  return kMasks[low_color_limit > Ordinal(LowColorLimit::k21bit)
                    ? low_color_limit - Ordinal(LowColorLimit::k21bit)
                    : low_color_limit];
}

int RefineBandCount(int refine_blocks, int band_count) {
  // With k1 the count follows the first pass: 1 band gives 4, 3 give 6, and 8 give 12 instead of
  // 16. Other choices stand for themselves, as ordinal plus one.
  if (refine_blocks == Ordinal(ScreenBlocks::k1)) return std::clamp(2 * band_count, 4, 12);
  return std::clamp(refine_blocks + 1, 1, 12);
}

int RefineDelayMs(int seconds) {
  if (seconds < 0) return 0;
  if (seconds == 0) return 500;
  // The product is formed in 64 bits and then capped: 3 seconds give 3000, while 2147484 seconds
  // would exceed INT_MAX and are held at it.
  return static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(seconds) * 1000, INT_MAX));
}

}  // namespace

void DesktopHost::ConfigureCapture(const Settings& s, ScreenCapture& capture) {
  const ColorLimitValues colours = ColorLimitValuesOf(s.g_color_limit);
  // A negative limit, like the two keep flags below, leaves the capture's own value untouched.
  if (colours.bpp_limit >= 0) capture.SetBppLimit(colours.bpp_limit);
  if (!colours.keep16bit) capture.SetReduce16bit(colours.reduce16bit);
  if (!colours.keep32bit) capture.SetReduce32bit(colours.reduce32bit);

  const LowColorMasks low = LowColorMasksOf(s.g_color_low_limit);
  if (low.mask16 != 0) capture.SetLowReduce16bit(low.mask16);
  if (low.mask32 != 0) capture.SetLowReduce32bit(low.mask32);
  capture.SetLowReduceType(s.g_color_low_limit > Ordinal(LowColorLimit::k21bit) ? 1 : 0);
  // Read back from the capture, not from the tables, since either mask may have been left at the
  // capture's own value. This must therefore follow the mask setters above.
  const std::uint32_t low32 = capture.LowReduce32bit(), full32 = capture.Reduce32bit();
  // With both masks set, the low pass counts as reduced only if its mask is numerically smaller:
  // 0x00C0C0C0 against 0x00F0F0F0 is, equal masks are not. If the full mask is zero, any non-zero
  // low mask counts.
  capture.SetLowReducedColors(low32 != 0 && full32 != 0 ? low32 < full32 : low32 != 0);
  capture.SetLowReduceColorPercent(s.g_color_reduce_percent);
  capture.SetLayeredWindows(s.g_capture_layered_windows);

  // The ordinal plus one is the band count, held to 1 to 12. The refinement count below is derived
  // from this clamped value.
  const int bands = std::clamp(s.g_send_screen_in_blocks + 1, 1, 12);
  capture.SetScreenBlockCount(bands);
  capture.SetScreen2BlockCount(RefineBandCount(s.g_send_screen_refine_blocks, bands));
  capture.SetMaxTotalSize(MaxTotalSizeOf(s.g_send_screen_size_limit));
  capture.SetScreen2Delay(RefineDelayMs(s.g_send_screen_refine_delay));

  // The stored rectangle matters only while full screen is off.
  if (s.g_full_screen)
    capture.SetFullScreen(true);
  else
    capture.SetFixedRegion(s.screen_rect);
  capture.SetMouseDriver(s.g_use_mouse_driver);
  capture.SetMultiMonitor(s.g_capture_all_monitors);
  capture.SetEncoderClassName(s.g_encoder_class_name);
}

}  // namespace konvero::desktop::host
