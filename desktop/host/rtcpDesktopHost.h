// TRtcPDesktopHost: the portal module that publishes the local desktop to other users of the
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

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/host/rtcScrCapture.h"
#include "desktop/host/rtcpDesktopConst.h"
#include "platform/clipboard.h"
#include "platform/desktop_devices.h"
#include "portal/client/rtcPortalMod.h"

namespace konvero {
class LogWriter;
}

namespace konvero::desktop {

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
  virtual void PostToMainWindow(unsigned message, std::intptr_t wParam, std::intptr_t lParam) = 0;
  // Shows a notification window with a title and a text and returns at once.
  virtual void ShowNotification(const std::string& title, const std::string& text) = 0;
  // Asks a Yes/No question and waits for the answer; true only for Yes.
  virtual bool Confirm(const std::string& title, const std::string& text) = 0;
};

// Headless stand-in: writes every notification to the host's log and answers no to every
// question (nobody is there to say yes).
class LoggingHostNotifications final : public HostNotifications {
 public:
  explicit LoggingHostNotifications(LogWriter* log) : log_(log) {}
  void PostToMainWindow(unsigned message, std::intptr_t wParam, std::intptr_t lParam) override;
  void ShowNotification(const std::string& title, const std::string& text) override;
  bool Confirm(const std::string& title, const std::string& text) override;

 private:
  void Write(const std::string& line) const;
  LogWriter* log_;
};

// A file transfer module the host can hand the clipboard's files to (the "COPY" special key).
class TRtcPFileTransfer : public TRtcPModule {
 public:
  virtual void SendFile(const std::string& user, const std::string& fileName) = 0;
};

class TRtcPDesktopHost : public TRtcPModule {
 public:
  using TNotifyEvent = std::function<void(TRtcPDesktopHost& Sender)>;

  // `devices` opens the screen, pointer, input and desktop background (MakeX11Devices() for the
  // presenter's display, a fake in tests); `log` may be absent.
  explicit TRtcPDesktopHost(std::shared_ptr<platform::DesktopDevices> devices, LogWriter* log = nullptr);
  ~TRtcPDesktopHost() override;

  // ---- services; assign before the client is made active
  // The local clipboard (none: an empty one that keeps nothing).
  void setClipboard(std::shared_ptr<platform::Clipboard> clipboard);
  // Not owned; must outlive the host. None: notifications are logged and questions refused.
  void setNotifications(HostNotifications* notifications);

  // ---- events; assign before the client is made active
  void setOnQueryAccess(TRtcPModuleUserAccessEvent handler) { FOnQueryAccess = std::move(handler); }
  void setOnUserJoined(TRtcPModuleUserEvent handler) { FOnNewUser = std::move(handler); }
  void setOnUserLeft(TRtcPModuleUserEvent handler) { FOnOldUser = std::move(handler); }
  // Fired each time ControlActive is set, on the thread that set it.
  TNotifyEvent OnDeskTopActiveChanged;

  // ---- properties. Those with a gateway name are stored there when GwStoreParams is set.
  bool GwStoreParams() const;
  void setGwStoreParams(bool value);
  bool AccessControl() const;
  void setAccessControl(bool value);
  bool GAllowView() const;
  void setGAllowView(bool value);
  bool GAllowView_Super() const;
  void setGAllowView_Super(bool value);
  bool GAllowControl() const;
  void setGAllowControl(bool value);
  bool GAllowControl_Super() const;
  void setGAllowControl_Super(bool value);
  bool GConfirmAllLogins() const;
  void setGConfirmAllLogins(bool value);
  TrdScreenBlocks GSendScreenInBlocks() const;
  void setGSendScreenInBlocks(TrdScreenBlocks value);
  TrdScreenBlocks GSendScreenRefineBlocks() const;
  void setGSendScreenRefineBlocks(TrdScreenBlocks value);
  int GSendScreenRefineDelay() const;
  void setGSendScreenRefineDelay(int value);
  TrdScreenLimit GSendScreenSizeLimit() const;
  void setGSendScreenSizeLimit(TrdScreenLimit value);
  bool GUseMirrorDriver() const;
  void setGUseMirrorDriver(bool value);
  bool GUseMouseDriver() const;
  void setGUseMouseDriver(bool value);
  bool GCaptureLayeredWindows() const;
  void setGCaptureLayeredWindows(bool value);
  bool GCaptureAllMonitors() const;
  void setGCaptureAllMonitors(bool value);
  TrdColorLimit GColorLimit() const;
  void setGColorLimit(TrdColorLimit value);
  TrdLowColorLimit GColorLowLimit() const;
  void setGColorLowLimit(TrdLowColorLimit value);
  int GColorReducePercent() const;
  void setGColorReducePercent(int value);
  TrdFrameRate GFrameRate() const;
  void setGFrameRate(TrdFrameRate value);
  bool GFullScreen() const;
  void setGFullScreen(bool value);
  TRect ScreenRect() const;
  void setScreenRect(const TRect& value);
  std::string GEncoderClassName() const;
  // Also turns GUseMirrorDriver off (through its setter) when the name changes.
  void setGEncoderClassName(const std::string& value);
  // Linked file transfer module (used by the "COPY" special key); none by default.
  TRtcPFileTransfer* FileTransfer() const;
  void setFileTransfer(TRtcPFileTransfer* module);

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
  void Close(const std::string& user, TRtcConnection* Sender = nullptr);
  // Rebuilds the capture: at once without viewers, after the next send with viewers.
  void Restart();

  // ---- module operations (called by the portal client)
  void ResetSubscribers() override;
  void ModuleRemoved(TRtcPModule& Module) override;
  bool WantsToSend(TRtcConnection* Sender) override;
  void PrepareSend(TRtcConnection* Sender) override;
  void ExecuteSend(TRtcConnection* Sender) override;
  void HandleStart(TRtcConnection* Sender, const TRtcValue& Data) override;
  void HandleParams(TRtcConnection* Sender, const TRtcValue& Data) override;
  void BeginReceive(TRtcConnection* Sender) override;
  void HandleUserJoinedMyGroup(TRtcConnection* Sender, const std::string& Group,
                               const std::string& User) override;
  void HandleUserLeftMyGroup(TRtcConnection* Sender, const std::string& Group,
                             const std::string& User) override;
  void HandleUserData(TRtcConnection* Sender, const std::string& User, const TRtcFunctionInfo& Data) override;
  void EndReceive(TRtcConnection* Sender) override;

 private:
  // The published settings, kept under the module lock. Enumerations as their ordinals.
  struct Settings {
    bool GwStoreParams = false;
    bool AccessControl = true;
    bool GAllowView = true, GAllowView_Super = true, GAllowControl = true, GAllowControl_Super = true;
    bool GConfirmAllLogins = false;
    int GSendScreenInBlocks = rdBlocks1, GSendScreenRefineBlocks = rdBlocks1;
    int GSendScreenRefineDelay = 0;
    int GSendScreenSizeLimit = rdBlockAnySize;
    bool GUseMirrorDriver = false, GUseMouseDriver = false;
    bool GCaptureLayeredWindows = false, GCaptureAllMonitors = false;
    int GColorLimit = rdColor8bit, GColorLowLimit = rd_ColorHigh;
    int GColorReducePercent = 0;
    int GFrameRate = rdFramesMax;
    bool GFullScreen = true;
    TRect ScreenRect;
    std::string GEncoderClassName;
  };
  struct StoredBool;
  struct StoredInt;
  static const StoredBool kStoredBools[];
  static const StoredInt kStoredInts[];

  // ---- access (rtcpDesktopHost.cpp)
  bool MayView(const std::string& user) const;
  bool MayControl(const std::string& user) const;
  // The right that the setting pair (ordinary users, super users) grants to `user`.
  bool MayWith(bool Settings::*allowed, bool Settings::*super, const std::string& user) const;
  // Makes and configures the capture when there is none; call with the module lock held.
  void StartLocked();
  static void ConfigureCapture(const Settings& s, TRtcScreenCapture& capture);

  // ---- parameters (rtcpDesktopHostParams.cpp)
  Settings CurrentSettings() const;
  void SetStoredBool(bool Settings::*field, const char* storedName, bool negated, bool value);
  void SetStoredInt(int Settings::*field, const char* storedName, int value);
  void StoreParam(const char* name, TRtcValue value);
  void LoadParams(const TRtcRecord& params);
  void SendHostParams(TRtcConnection* Sender, const std::string& user);
  // "chgdesk": answers whether a setting changed.
  bool ChangeDesktop(const TRtcFunctionInfo& Data);

  // ---- admission (rtcpDesktopHostAdmission.cpp)
  void RequestDesktop(TRtcConnection* Sender, const std::string& user);
  bool ConfirmAccess(const std::string& user);
  // SetSubscriberActive, then ControlActive for the result.
  bool Subscribe(const std::string& user, bool on);
  void SetControlActive(bool value);
  // One "desk" to a group: an update to "desk" (initial false) or a full picture to "idesk".
  // `grabbed` makes both calls of one batch share one capture.
  void SendPicture(TRtcConnection* Sender, bool initial, bool& grabbed);

  // ---- received functions (rtcpDesktopHostReceive.cpp)
  void ReceiveMouse(const std::string& user, const TRtcFunctionInfo& Data);
  void ReceiveKey(const std::string& user, const TRtcFunctionInfo& Data, bool subscribed);
  void ReceiveClipboard(const std::string& user, const TRtcFunctionInfo& Data);
  void SendClipboard(TRtcConnection* Sender, const std::string& user);
  void ShowRemoteMessage(const TRtcFunctionInfo& Data);
  void ChangeWallpaper(std::string_view specialKey);
  void HandOverClipboardFiles(const std::string& user);
  HostNotifications& Notifications() const;

  // ---- send cycle (rtcpDesktopHostSend.cpp)
  std::chrono::milliseconds PacingWaitLocked(std::chrono::steady_clock::time_point now) const;

  const std::shared_ptr<platform::DesktopDevices> devices_;
  LogWriter* const log_;
  const std::unique_ptr<LoggingHostNotifications> loggingNotifications_;
  HostNotifications* notifications_ = nullptr;  // not owned

  // Under the module lock.
  Settings settings_;
  TRtcPFileTransfer* fileTransfer_ = nullptr;
  std::unique_ptr<TRtcScreenCapture> Scr;
  std::unique_ptr<platform::DesktopBackground> background_;  // opened on the first "HDESK"/"SDESK"
  std::optional<std::chrono::steady_clock::time_point> LastGrab;
  int FramePause_ = 0, FrameSleep_ = 0;
  bool RestartRequested = false;
  bool loop_needtosend = false, loop_need_restart = false;
  std::string loop_s1, loop_s2;
  std::vector<std::string> _desksub;  // joined "idesk" during this batch
  TRtcRecord _sub_desk;               // granted during this batch: user name -> true
  bool FControlActive = false;

  mutable std::mutex CS2;  // guards Clipboards and the local clipboard
  TRtcRecord Clipboards;   // user name -> packed clipboard last exchanged with that user
  std::shared_ptr<platform::Clipboard> clipboard_;
};

}  // namespace konvero::desktop
