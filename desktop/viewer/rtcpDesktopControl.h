// The viewer's side of a desktop session: the portal module that asks a host
// for its desktop, follows the admission the host drives through its groups
// "idesk" and "desk", receives screen, pointer and clipboard data and sends
// pointer, keyboard, clipboard and settings messages; and the base of every
// desktop UI, which shows one host's desktop.
//
// One module serves several hosts at once; everything per host is keyed by
// the host's user name. Locks, in the order they may be taken:
//   CSUI                the UI registry and each UI's use count;
//   ModuleStateLock()   (the module's CS) clipboards, open desktops, Windows-key
//                       state and the "chgdesk" being assembled.
// Neither is held while a UI, an event handler or the client is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/host/rtcpDesktopConst.h"
#include "desktop/viewer/rtcKeyboardMap.h"
#include "pack/value.h"
#include "platform/clipboard.h"
#include "portal/client/rtcPortalMod.h"

namespace konvero {

class TRtcPDesktopControl;
class TRtcAbsPDesktopControlUI;

// Shift state of pointer and key input.
enum TShiftStateFlag : unsigned { ssShift = 1, ssAlt = 2, ssCtrl = 4, ssLeft = 8, ssRight = 16, ssMiddle = 32 };
using TShiftState = unsigned;
enum TMouseButton { mbLeft, mbRight, mbMiddle };

using TRtcPDesktopEvent = std::function<void(TRtcPDesktopControl& Sender, const std::string& user)>;
using TRtcPDesktopDataEvent = std::function<void(TRtcPDesktopControl& Sender, const std::string& user,
                                                 std::string_view ScreenData, std::string_view CursorData)>;

inline constexpr const char* kUserNameRequiredInChgDesktopEnd = "UserName required in the ChgDesktop_End method.";
inline constexpr const char* kSetUserNameBeforeLinking = "Set \"UserName\" before linking to RtcPDesktopControl";
inline constexpr const char* kCanNotClearUserNameWhileLinked =
    "Can not clear \"UserName\" while linked to RtcPDesktopControl";

// The host's settings as it last reported them ("hostparams").
struct TRtcPDesktopHostParams {
  desktop::TrdColorLimit ColorLimit = desktop::rdColor8bit;
  desktop::TrdLowColorLimit ColorLowLimit = desktop::rd_ColorHigh;
  int ColorReducePercent = 0;
  desktop::TrdFrameRate FrameRate = desktop::rdFramesMax;
  bool UseMirrorDriver = false, UseMouseDriver = false, CaptureAllMonitors = false, CaptureLayeredWindows = false;
  std::string EncoderClassName;
  desktop::TrdScreenBlocks SendScreenInBlocks = desktop::rdBlocks1, SendScreenRefineBlocks = desktop::rdBlocks1;
  int SendScreenRefineDelay = 0;
  desktop::TrdScreenLimit SendScreenSizeLimit = desktop::rdBlockAnySize;
};

class TRtcPDesktopControl : public TRtcPModule {
 public:
  // `clipboard` is the local clipboard and `keyboard` the local keyboard map;
  // both outlive the module.
  TRtcPDesktopControl(platform::Clipboard& clipboard, const KeyboardMap& keyboard);
  // Unlinks every registered UI and leaves the client.
  ~TRtcPDesktopControl() override;

  // ---- events; assign before the client is made active
  void setOnQueryAccess(TRtcPModuleUserAccessEvent handler) { FOnQueryAccess = std::move(handler); }
  void setOnUserJoined(TRtcPModuleUserEvent handler) { FOnNewUser = std::move(handler); }
  void setOnUserLeft(TRtcPModuleUserEvent handler) { FOnOldUser = std::move(handler); }
  TRtcPDesktopEvent On_DesktopOpen, On_DesktopClose;
  // Expected to create a UI for the user and link it to this module.
  TRtcPDesktopEvent OnNewUI;
  TRtcPDesktopDataEvent On_DesktopData;

  // ---- the host's settings
  TRtcPDesktopHostParams HostParams() const;
  desktop::TrdColorLimit HostColorLimit() const { return HostParams().ColorLimit; }
  // True while the desktop of that host is open for this viewer.
  bool InControl(const std::string& UserName) const;
  // The packed clipboard last exchanged with that host.
  std::string StoredClipboard(const std::string& UserName) const;

  // ---- operations for one host
  void Open(const std::string& UserName, TRtcConnection* Sender = nullptr);
  void Close(const std::string& UserName, TRtcConnection* Sender = nullptr);
  // Pushes the local clipboard to the host when it changed.
  void ControlStart(const std::string& UserName, TRtcConnection* Sender = nullptr);
  // Asks the host for its clipboard.
  void ControlStop(const std::string& UserName, TRtcConnection* Sender = nullptr);
  void SendMouseDown(const std::string& UserName, int X, int Y, TShiftState Shift, TMouseButton Button,
                     TRtcConnection* Sender = nullptr);
  void SendMouseUp(const std::string& UserName, int X, int Y, TShiftState Shift, TMouseButton Button,
                   TRtcConnection* Sender = nullptr);
  void SendMouseMove(const std::string& UserName, int X, int Y, TShiftState Shift, TRtcConnection* Sender = nullptr);
  void SendMouseWheel(const std::string& UserName, int Wheel, TShiftState Shift, TRtcConnection* Sender = nullptr);
  void SendKeyDown(const std::string& UserName, bool MapKeys, std::uint16_t Key, TShiftState Shift,
                   std::uint32_t ScanCode, TRtcConnection* Sender = nullptr);
  void SendKeyUp(const std::string& UserName, bool MapKeys, std::uint16_t Key, TShiftState Shift,
                 std::uint32_t ScanCode, TRtcConnection* Sender = nullptr);
  void Send_SpecialKey(const std::string& UserName, std::string_view key, TRtcConnection* Sender = nullptr);
  void Send_CtrlAltDel(const std::string& UserName, TRtcConnection* Sender = nullptr);
  void Send_FileCopy(const std::string& UserName, TRtcConnection* Sender = nullptr);
  void Send_AltTAB(const std::string& UserName, TRtcConnection* Sender = nullptr);
  void Send_ShiftAltTAB(const std::string& UserName, TRtcConnection* Sender = nullptr);
  void Send_CtrlAltTAB(const std::string& UserName, TRtcConnection* Sender = nullptr);
  void Send_ShiftCtrlAltTAB(const std::string& UserName, TRtcConnection* Sender = nullptr);
  void Send_HideDesktop(const std::string& UserName, TRtcConnection* Sender = nullptr);
  void Send_ShowDesktop(const std::string& UserName, TRtcConnection* Sender = nullptr);

  // ---- "chgdesk": the setters between the outermost Begin and End go out as one message
  void ChgDesktop_Begin();
  // Raises kUserNameRequiredInChgDesktopEnd when the outermost End has a
  // client but no user name (the nesting is closed all the same).
  void ChgDesktop_End(const std::string& UserName, TRtcConnection* Sender = nullptr);
  void ChgDesktop_CaptureLayeredWindows(bool Value, const std::string& UserName, TRtcConnection* Sender = nullptr);
  void ChgDesktop_ColorLimit(desktop::TrdColorLimit Value, const std::string& UserName,
                             TRtcConnection* Sender = nullptr);
  void ChgDesktop_ColorLowLimit(desktop::TrdLowColorLimit Value, const std::string& UserName,
                                TRtcConnection* Sender = nullptr);
  void ChgDesktop_FrameRate(desktop::TrdFrameRate Value, const std::string& UserName,
                            TRtcConnection* Sender = nullptr);
  void ChgDesktop_SendScreenInBlocks(desktop::TrdScreenBlocks Value, const std::string& UserName,
                                     TRtcConnection* Sender = nullptr);
  void ChgDesktop_SendScreenRefineBlocks(desktop::TrdScreenBlocks Value, const std::string& UserName,
                                         TRtcConnection* Sender = nullptr);
  void ChgDesktop_SendScreenRefineDelay(int Value, const std::string& UserName, TRtcConnection* Sender = nullptr);
  void ChgDesktop_SendScreenSizeLimit(desktop::TrdScreenLimit Value, const std::string& UserName,
                                      TRtcConnection* Sender = nullptr);

  // ---- module operations the client calls
  void ResetSubscribers() override;
  void HandleLogOut(TRtcConnection* Sender) override;
  void HandleError(TRtcConnection* Sender, const TRtcValue& Data) override;
  void HandleFatalError(TRtcConnection* Sender, const TRtcValue& Data) override;
  void HandleJoinedUsersGroup(TRtcConnection* Sender, const std::string& Group, const std::string& User) override;
  void HandleLeftUsersGroup(TRtcConnection* Sender, const std::string& Group, const std::string& User) override;
  void HandleUserData(TRtcConnection* Sender, const std::string& User, const TRtcFunctionInfo& Data) override;

  // ---- UI registry (used by TRtcAbsPDesktopControlUI)
  // Unlinks another UI registered under the same name, then registers `ui`.
  void RegisterUI(const std::string& UserName, TRtcAbsPDesktopControlUI& ui);
  void UnregisterUI(const std::string& UserName, const TRtcAbsPDesktopControlUI& ui);
  // Locks the registry for CloseAndClear: the UI's use count and cleared flag.
  std::recursive_mutex& UIRegistryLock() const { return CSUI; }

  // Sends one message to a user; nothing without a client.
  void SendTo(TRtcConnection* Sender, const std::string& UserName, TRtcFunctionInfo message);

 private:
  struct Registration {
    std::string userName;  // as registered
    TRtcAbsPDesktopControlUI* ui = nullptr;
  };
  // Runs `notify` on the UI registered for the user with the UI's use count
  // held and CSUI released; false when no UI is registered.
  bool UseUI(const std::string& UserName, const std::function<void(TRtcAbsPDesktopControlUI&)>& notify);
  void UseEveryUI(const std::function<void(TRtcAbsPDesktopControlUI&)>& notify);
  TRtcAbsPDesktopControlUI* AcquireUI(const std::string& UserName);
  void ReleaseUI(TRtcAbsPDesktopControlUI& ui);

  void DesktopOpen(TRtcConnection* Sender, const std::string& User);
  void DesktopClose(TRtcConnection* Sender, const std::string& User);
  void DesktopData(TRtcConnection* Sender, const std::string& User, std::string_view screen,
                   std::string_view cursor);
  void RaiseUserEvent(TRtcConnection* Sender, const char* name, const TRtcPDesktopEvent& handler,
                      const std::string& User);
  void TakeHostParams(const TRtcFunctionInfo& Data);
  void TakeClipboard(const std::string& User, const TRtcFunctionInfo& Data);
  void SetInControl(const std::string& User, bool open);

  // What a key event turns into; decided under the module's lock, sent after it.
  std::optional<TRtcFunctionInfo> KeyDownMessage(bool MapKeys, std::uint16_t Key, TShiftState Shift,
                                                 std::uint32_t ScanCode);
  std::optional<TRtcFunctionInfo> KeyUpMessage(bool MapKeys, std::uint16_t Key, TShiftState Shift,
                                               std::uint32_t ScanCode);
  void SendMouse(TRtcConnection* Sender, const std::string& UserName, std::string_view button, int code, int X,
                 int Y);
  // One "chgdesk" parameter inside a Begin/End pair of its own.
  void ChgDesktop_Set(const std::string& UserName, TRtcConnection* Sender, std::string_view name, TRtcValue value);

  platform::Clipboard& clipboard_;
  const KeyboardMap& keyboard_;

  mutable std::recursive_mutex CSUI;                // guards UIs and the UIs' FLocked / FCleared
  std::map<std::string, Registration> UIs;          // upper-cased user name -> registration

  // Guarded by ModuleStateLock():
  TRtcRecord FInControl;   // user name -> Boolean
  TRtcRecord Clipboards;   // user name -> packed clipboard (byte string)
  bool LWinDown = false, RWinDown = false, LWinUsed = false, RWinUsed = false;
  int FChg_DeskCnt = 0;
  std::optional<TRtcFunctionInfo> FChg_Desktop;
  TRtcPDesktopHostParams hostParams_;
};

// The base of every desktop UI: linked to one module and one host user name;
// forwards input to the module and receives its notifications.
class TRtcAbsPDesktopControlUI : public TRtcPortalComponent {
 public:
  TRtcAbsPDesktopControlUI() = default;
  // A subclass unlinks in its own destructor (setModule(nullptr)), before its
  // members go; the base unlinks again for subclasses that do not.
  ~TRtcAbsPDesktopControlUI() override;
  TRtcAbsPDesktopControlUI(const TRtcAbsPDesktopControlUI&) = delete;
  TRtcAbsPDesktopControlUI& operator=(const TRtcAbsPDesktopControlUI&) = delete;

  TRtcPDesktopControl* Module() const { return FModule.load(); }
  // Raises kSetUserNameBeforeLinking when linking without a user name.
  void setModule(TRtcPDesktopControl* module);
  std::string UserName() const;
  // Raises kCanNotClearUserNameWhileLinked when clearing it while linked.
  void setUserName(const std::string& name);
  bool MapKeys() const { return FMapKeys.load(); }
  void setMapKeys(bool value) { FMapKeys.store(value); }

  // ---- notifications from the module
  virtual void DoLogOut(TRtcConnection* Sender) = 0;
  virtual void DoError(TRtcConnection* Sender) = 0;
  virtual void DoOpen(TRtcConnection* Sender) = 0;
  virtual void DoClose(TRtcConnection* Sender) = 0;
  virtual void DoData(TRtcConnection* Sender, std::string_view ScreenData, std::string_view CursorData) = 0;
  // A numbered command for the application; the module never calls it.
  virtual void DoCommand(unsigned code) = 0;
  // The viewer asked for this host's desktop again.
  virtual void BringToFront() {}

  // ---- operations forwarded to the module with this UI's user name
  virtual void Open(TRtcConnection* Sender = nullptr);
  virtual void Close(TRtcConnection* Sender = nullptr);
  // Unlinks the UI and closes the desktop. False when the module is using the
  // UI right now: the UI then receives DoLogOut(nullptr) when that use ends,
  // and must stay alive until then.
  virtual bool CloseAndClear(TRtcConnection* Sender = nullptr);
  virtual void SendMouseDown(int X, int Y, TShiftState Shift, TMouseButton Button, TRtcConnection* Sender = nullptr);
  virtual void SendMouseUp(int X, int Y, TShiftState Shift, TMouseButton Button, TRtcConnection* Sender = nullptr);
  virtual void SendMouseMove(int X, int Y, TShiftState Shift, TRtcConnection* Sender = nullptr);
  virtual void SendMouseWheel(int Wheel, TShiftState Shift, TRtcConnection* Sender = nullptr);
  virtual void SendKeyDown(std::uint16_t Key, TShiftState Shift, std::uint32_t ScanCode,
                           TRtcConnection* Sender = nullptr);
  virtual void SendKeyUp(std::uint16_t Key, TShiftState Shift, std::uint32_t ScanCode,
                         TRtcConnection* Sender = nullptr);
  virtual void ControlStart(TRtcConnection* Sender = nullptr);
  virtual void ControlStop(TRtcConnection* Sender = nullptr);

 protected:
  // The module and user name when both are set.
  TRtcPDesktopControl* LinkedModule(std::string& userName) const;

 private:
  friend class TRtcPDesktopControl;

  std::atomic<TRtcPDesktopControl*> FModule{nullptr};
  mutable std::mutex userNameLock_;  // guards FUserName
  std::string FUserName;
  std::atomic<bool> FMapKeys{false};
  // Guarded by the module's CSUI:
  bool FCleared = false;  // CloseAndClear ran while the module was using the UI
  int FLocked = 0;        // module calls currently using the UI
};

}  // namespace konvero
