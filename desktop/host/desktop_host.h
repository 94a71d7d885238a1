// DesktopHost: the portal module that publishes the local desktop to other users of the
// same gateway. It decides who may view and who may control, admits viewers through its two
// groups ("idesk": admitted, waiting for the first picture; "desk": watching the changes), drives
// the screen capture once per send cycle of its portal client, sends every update once to a whole
// group, and carries out the input, clipboard and utility messages that viewers send.
//
// Threads: the portal client calls the module operations on its connection threads; the windows
// call Close, Restart and the property setters on the main thread. The module lock (the base's)
// guards the settings, the capture, the batch lists and the send state; CS2 guards the clipboard
// memory. The two are never held together, and neither is held while the client, an event
// handler or the local user is called.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/host/screen_capture.h"
#include "desktop/protocol/desktop_constants.h"
#include "platform/clipboard.h"
#include "platform/desktop_devices.h"
#include "portal/client/portal_module.h"

namespace konvero::pack {
class LogWriter;
}  // namespace konvero::pack

namespace konvero::desktop::host {

// Window messages the host posts to the application's main window.
inline constexpr unsigned kBlankScreenWindowMessage = 2027;  // both parameters 0
inline constexpr unsigned kLockInputsWindowMessage = 1044;   // first parameter 1 locked, 0 unlocked

inline constexpr const char* kConfirmAccessTitle = "Confirm Desktop Access";
inline constexpr const char* kConfirmAccessText = " wants to access your desktop. Do you want to allow this?";
inline constexpr const char* kRemoteMessageTitle = "Message from Remote User";
// Seconds the local user has to answer an access question asked through terminal services.
inline constexpr int kConfirmAccessTimeoutSeconds = 10;
// The log of the host's own diagnostics.
inline constexpr const char* kDesktopHostLogName = "DesktopHost";

// What the host shows to, or asks of, the local user. The windows implement it (and move the work
// to the main thread themselves); the calls come from the portal client's connection threads.
class HostNotifications {
 public:
  virtual ~HostNotifications() = default;
  // Posts a window message to the application's main window and returns at once.
  virtual void PostToMainWindow(unsigned message, std::intptr_t w_param, std::intptr_t l_param) = 0;
  // Shows a notification window with a title and a text and returns at once.
  virtual void ShowNotification(const std::string& title, const std::string& text) = 0;
  // Asks a Yes/No question and waits for the answer; true only for Yes.
  virtual bool Confirm(const std::string& title, const std::string& text) = 0;
};

// Headless stand-in: writes every notification to the host's log and answers no to every
// question (nobody is there to say yes).
class LoggingHostNotifications final : public HostNotifications {
 public:
  explicit LoggingHostNotifications(pack::LogWriter* log) : log_(log) {}
  void PostToMainWindow(unsigned message, std::intptr_t w_param, std::intptr_t l_param) override;
  void ShowNotification(const std::string& title, const std::string& text) override;
  bool Confirm(const std::string& title, const std::string& text) override;

 private:
  void Write(const std::string& line) const;
  pack::LogWriter* log_;
};

// A file transfer module the host can hand the clipboard's files to (the "COPY" special key).
class FileTransfer : public portal::client::PortalModule {
 public:
  virtual void SendFile(const std::string& user, const std::string& file_name) = 0;
};

class DesktopHost : public portal::client::PortalModule {
 public:
  using HostEvent = std::function<void(DesktopHost& sender)>;

  // `devices` opens the screen, pointer, input and desktop background (MakeX11Devices() for the
  // presenter's display, a fake in tests); `log` may be absent.
  explicit DesktopHost(std::shared_ptr<platform::DesktopDevices> devices, pack::LogWriter* log = nullptr);
  ~DesktopHost() override;

  // ---- services; assign before the client is made active
  // The local clipboard (none: an empty one that keeps nothing).
  void SetClipboard(std::shared_ptr<platform::Clipboard> clipboard);
  // Not owned; must outlive the host. None: notifications are logged and questions refused.
  void SetNotifications(HostNotifications* notifications);

  // ---- events; assign before the client is made active
  void SetOnQueryAccess(ModuleUserAccessEvent handler) { on_query_access_ = std::move(handler); }
  void SetOnUserJoined(ModuleUserEvent handler) { on_new_user_ = std::move(handler); }
  void SetOnUserLeft(ModuleUserEvent handler) { on_old_user_ = std::move(handler); }
  // Fired each time ControlActive is set, on the thread that set it.
  HostEvent on_desk_top_active_changed;

  // ---- properties. Those with a gateway name are stored there when GwStoreParams is set.
  bool GwStoreParams() const;
  void SetGwStoreParams(bool value);
  bool AccessControl() const;
  void SetAccessControl(bool value);
  bool GAllowView() const;
  void SetGAllowView(bool value);
  bool GAllowViewSuper() const;
  void SetGAllowViewSuper(bool value);
  bool GAllowControl() const;
  void SetGAllowControl(bool value);
  bool GAllowControlSuper() const;
  void SetGAllowControlSuper(bool value);
  bool GConfirmAllLogins() const;
  void SetGConfirmAllLogins(bool value);
  ScreenBlocks GSendScreenInBlocks() const;
  void SetGSendScreenInBlocks(ScreenBlocks value);
  ScreenBlocks GSendScreenRefineBlocks() const;
  void SetGSendScreenRefineBlocks(ScreenBlocks value);
  int GSendScreenRefineDelay() const;
  void SetGSendScreenRefineDelay(int value);
  ScreenLimit GSendScreenSizeLimit() const;
  void SetGSendScreenSizeLimit(ScreenLimit value);
  bool GUseMirrorDriver() const;
  void SetGUseMirrorDriver(bool value);
  bool GUseMouseDriver() const;
  void SetGUseMouseDriver(bool value);
  bool GCaptureLayeredWindows() const;
  void SetGCaptureLayeredWindows(bool value);
  bool GCaptureAllMonitors() const;
  void SetGCaptureAllMonitors(bool value);
  ColorLimit GColorLimit() const;
  void SetGColorLimit(ColorLimit value);
  LowColorLimit GColorLowLimit() const;
  void SetGColorLowLimit(LowColorLimit value);
  int GColorReducePercent() const;
  void SetGColorReducePercent(int value);
  FrameRate GFrameRate() const;
  void SetGFrameRate(FrameRate value);
  bool GFullScreen() const;
  void SetGFullScreen(bool value);
  Rect screen_rect() const;
  void SetScreenRect(const Rect& value);
  std::string GEncoderClassName() const;
  // Also turns GUseMirrorDriver off (through its setter) when the name changes.
  void SetGEncoderClassName(const std::string& value);
  // Linked file transfer module (used by the "COPY" special key); none by default.
  FileTransfer* file_transfer() const;
  void SetFileTransfer(FileTransfer* module);

  // ---- state
  // Whether viewers are connected.
  bool ControlActive() const;
  // Pacing of the capture made by the last Start, in milliseconds.
  int FramePause() const;
  int FrameSleep() const;
  // Whether a capture exists (made by Start, freed by a reset).
  bool HasCapture() const;

  // ---- operations
  // Removes the user from the "desk" group; the departure then arrives as a group event.
  void Close(const std::string& user, pack::Connection* sender = nullptr);
  // Rebuilds the capture: at once without viewers, after the next send with viewers.
  void Restart();

  // ---- module operations (called by the portal client)
  void ResetSubscribers() override;
  void ModuleRemoved(portal::client::PortalModule& module) override;
  bool WantsToSend(pack::Connection* sender) override;
  void PrepareSend(pack::Connection* sender) override;
  void ExecuteSend(pack::Connection* sender) override;
  void HandleStart(pack::Connection* sender, const pack::Value& data) override;
  void HandleParams(pack::Connection* sender, const pack::Value& data) override;
  void BeginReceive(pack::Connection* sender) override;
  void HandleUserJoinedMyGroup(pack::Connection* sender, const std::string& group,
                               const std::string& user) override;
  void HandleUserLeftMyGroup(pack::Connection* sender, const std::string& group,
                             const std::string& user) override;
  void HandleFullPictureRequest(pack::Connection* sender, const std::string& user) override;
  void HandleCatchUpRequest(pack::Connection* sender, const std::string& user) override;
  // Every viewer gets the screen as it is now: an update under way when the connection broke may
  // be lost.
  void HandleReconnected(pack::Connection* sender) override;
  void HandleUserData(pack::Connection* sender, const std::string& user,
                      const pack::FunctionCall& data) override;
  void EndReceive(pack::Connection* sender) override;

 private:
  // The published settings, kept under the module lock. Enumerations as their ordinals.
  struct Settings {
    bool gw_store_params = false;
    bool access_control = true;
    bool g_allow_view = true, g_allow_view_super = true, g_allow_control = true, g_allow_control_super = true;
    bool g_confirm_all_logins = false;
    int g_send_screen_in_blocks = Ordinal(ScreenBlocks::k1),
        g_send_screen_refine_blocks = Ordinal(ScreenBlocks::k1);
    int g_send_screen_refine_delay = 0;
    int g_send_screen_size_limit = Ordinal(ScreenLimit::kAnySize);
    bool g_use_mirror_driver = false, g_use_mouse_driver = false;
    bool g_capture_layered_windows = false, g_capture_all_monitors = false;
    int g_color_limit = Ordinal(ColorLimit::k8bit), g_color_low_limit = Ordinal(LowColorLimit::kHigh);
    int g_color_reduce_percent = 0;
    int g_frame_rate = Ordinal(FrameRate::kMax);
    bool g_full_screen = true;
    Rect screen_rect;
    std::string g_encoder_class_name;
  };
  struct StoredBool;
  struct StoredInt;
  static const StoredBool kStoredBools[];
  static const StoredInt kStoredInts[];

  // ---- access (desktop_host.cpp)
  bool MayView(const std::string& user) const;
  bool MayControl(const std::string& user) const;
  // The right that the setting pair (ordinary users, super users) grants to `user`.
  bool MayWith(bool Settings::*allowed, bool Settings::*super, const std::string& user) const;
  // Makes and configures the capture when there is none; call with the module lock held.
  void StartLocked();
  static void ConfigureCapture(const Settings& s, ScreenCapture& capture);

  // ---- parameters (desktop_host_params.cpp)
  Settings CurrentSettings() const;
  void SetStoredBool(bool Settings::*field, const char* stored_name, bool negated, bool value);
  void SetStoredInt(int Settings::*field, const char* stored_name, int value);
  void StoreParam(const char* name, pack::Value value);
  void LoadParams(const pack::Record& params);
  void SendHostParams(pack::Connection* sender, const std::string& user);
  // "chgdesk": answers whether a setting changed.
  bool ChangeDesktop(const pack::FunctionCall& data);

  // ---- admission (desktop_host_admission.cpp)
  void RequestDesktop(pack::Connection* sender, const std::string& user);
  bool ConfirmAccess(const std::string& user);
  // SetSubscriberActive, then ControlActive for the result.
  bool Subscribe(const std::string& user, bool on);
  void SetControlActive(bool value);
  // One "desk" to a group: an update to "desk" (initial false) or a full picture to "idesk",
  // whose receivers (`newcomers`) are then noted as up to date. `grabbed` makes both calls of one
  // batch share one capture.
  void SendPicture(pack::Connection* sender, bool initial, bool& grabbed,
                   const std::vector<std::string>& newcomers = {});
  // A full picture to one viewer only, after the watchers got the pending change.
  void SendFullPicture(pack::Connection* sender, const std::string& user, bool& grabbed);
  // A catch-up to one viewer that fell behind: the lines changed since it was last brought up to
  // date, as the watchers now hold them (or a full picture), and the pointer.
  void SendCatchUp(pack::Connection* sender, const std::string& user);

  // ---- received functions (desktop_host_receive.cpp)
  void ReceiveMouse(const std::string& user, const pack::FunctionCall& data);
  void ReceiveKey(const std::string& user, const pack::FunctionCall& data, bool subscribed);
  void ReceiveClipboard(const std::string& user, const pack::FunctionCall& data);
  void SendClipboard(pack::Connection* sender, const std::string& user);
  void ShowRemoteMessage(const pack::FunctionCall& data);
  void ChangeWallpaper(std::string_view special_key);
  void ChangeWallpaperLocked(std::string_view special_key);  // the module state lock is held
  void HandOverClipboardFiles(const std::string& user);
  HostNotifications& Notifications() const;

  // ---- send cycle (desktop_host_send.cpp)
  std::chrono::milliseconds PacingWaitLocked(std::chrono::steady_clock::time_point now) const;
  // Opens the change watcher once, so that a still screen costs no capture; call with the module
  // lock held.
  void WatchChangesLocked();
  // The watcher's listener (its own thread): asks the client for a send pass, once per capture.
  void OnScreenChanged();
  // Whether a send pass that found nothing may end without a ping: a watcher will start the next
  // one, and the capture left nothing to send later. Call with the module lock held.
  bool MayRestLocked() const;

  const std::shared_ptr<platform::DesktopDevices> devices_;
  pack::LogWriter* const log_;
  const std::unique_ptr<LoggingHostNotifications> logging_notifications_;
  HostNotifications* notifications_ = nullptr;  // not owned

  // Under the module lock.
  Settings settings_;
  FileTransfer* file_transfer_ = nullptr;
  std::unique_ptr<ScreenCapture> scr_;
  std::unique_ptr<platform::DesktopBackground> background_;  // opened on the first "HDESK"/"SDESK"
  std::optional<std::chrono::steady_clock::time_point> last_grab_;
  int frame_pause_ = 0, frame_sleep_ = 0;
  bool restart_requested_ = false;
  bool loop_needtosend_ = false, loop_need_restart_ = false;
  std::string loop_s1_, loop_s2_;
  std::vector<std::string> desksub_;           // joined "idesk" during this batch
  std::vector<std::string> full_picture_for_;  // viewers whose updates the gateway dropped, this batch
  std::vector<std::string> catch_up_for_;      // viewers the gateway found behind, this batch
  pack::Record sub_desk_;                      // granted during this batch: user name -> true
  bool control_active_ = false;
  // Wakes the send cycle when the screen or the pointer changes; null where the desktop cannot
  // tell (the cycle then captures at its pace and pings when nothing changed). Opened under the
  // module lock, destroyed without it (its listener may be waiting for the lock).
  std::unique_ptr<platform::ChangeWatcher> watcher_;
  bool watcher_opened_ = false;
  // A change was told since the last capture (the listener asks for a pass only once per capture).
  std::atomic<bool> change_told_{false};

  mutable std::mutex c_s2_;  // guards Clipboards and the local clipboard
  pack::Record clipboards_;  // user name -> packed clipboard last exchanged with that user
  std::shared_ptr<platform::Clipboard> clipboard_;
};

}  // namespace konvero::desktop::host
