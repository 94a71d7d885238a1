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

#include "desktop/protocol/desktop_constants.h"
#include "desktop/viewer/keyboard_map.h"
#include "pack/value.h"
#include "platform/clipboard.h"
#include "portal/client/portal_module.h"

namespace konvero::desktop::viewer {

class DesktopControl;
class DesktopControlUIBase;

// Shift state of pointer and key input.
using ShiftState = unsigned;
namespace shift_state {
inline constexpr ShiftState kShift = 1, kAlt = 2, kCtrl = 4, kLeft = 8, kRight = 16, kMiddle = 32;
}  // namespace shift_state
enum class ViewerMouseButton { kLeft, kRight, kMiddle };

using DesktopEvent = std::function<void(DesktopControl& sender, const std::string& user)>;
using DesktopDataEvent = std::function<void(DesktopControl& sender, const std::string& user,
                                            std::string_view screen_data, std::string_view cursor_data)>;

inline constexpr const char* kUserNameRequiredInChgDesktopEnd =
    "UserName required in the ChgDesktop_End method.";
inline constexpr const char* kSetUserNameBeforeLinking = "Set \"UserName\" before linking to DesktopControl";
inline constexpr const char* kCanNotClearUserNameWhileLinked =
    "Can not clear \"UserName\" while linked to DesktopControl";

// The host's settings as it last reported them ("hostparams").
struct DesktopHostParams {
  desktop::ColorLimit color_limit = desktop::ColorLimit::k8bit;
  desktop::LowColorLimit color_low_limit = desktop::LowColorLimit::kHigh;
  int color_reduce_percent = 0;
  desktop::FrameRate frame_rate = desktop::FrameRate::kMax;
  bool use_mirror_driver = false, use_mouse_driver = false, capture_all_monitors = false,
       capture_layered_windows = false;
  std::string encoder_class_name;
  desktop::ScreenBlocks send_screen_in_blocks = desktop::ScreenBlocks::k1,
                        send_screen_refine_blocks = desktop::ScreenBlocks::k1;
  int send_screen_refine_delay = 0;
  desktop::ScreenLimit send_screen_size_limit = desktop::ScreenLimit::kAnySize;
};

class DesktopControl : public portal::client::PortalModule {
 public:
  // `clipboard` is the local clipboard and `keyboard` the local keyboard map;
  // both outlive the module.
  DesktopControl(platform::Clipboard& clipboard, const KeyboardMap& keyboard);
  // Unlinks every registered UI and leaves the client.
  ~DesktopControl() override;

  // ---- events; assign before the client is made active
  void SetOnQueryAccess(ModuleUserAccessEvent handler) { on_query_access_ = std::move(handler); }
  void SetOnUserJoined(ModuleUserEvent handler) { on_new_user_ = std::move(handler); }
  void SetOnUserLeft(ModuleUserEvent handler) { on_old_user_ = std::move(handler); }
  DesktopEvent on_desktop_open, on_desktop_close;
  // The presenter removed this viewer from the meeting: its session closes next.
  DesktopEvent on_removed;
  // Expected to create a UI for the user and link it to this module.
  DesktopEvent on_new_ui;
  DesktopDataEvent on_desktop_data;

  // ---- the host's settings
  DesktopHostParams HostParams() const;
  desktop::ColorLimit HostColorLimit() const { return HostParams().color_limit; }
  // True while the desktop of that host is open for this viewer.
  bool InControl(const std::string& user_name) const;
  // The packed clipboard last exchanged with that host.
  std::string StoredClipboard(const std::string& user_name) const;

  // ---- operations for one host
  void Open(const std::string& user_name, pack::Connection* sender = nullptr);
  void Close(const std::string& user_name, pack::Connection* sender = nullptr);
  // Pushes the local clipboard to the host when it changed.
  void ControlStart(const std::string& user_name, pack::Connection* sender = nullptr);
  // Asks the host for its clipboard.
  void ControlStop(const std::string& user_name, pack::Connection* sender = nullptr);
  void SendMouseDown(const std::string& user_name, int x, int y, ShiftState shift, ViewerMouseButton button,
                     pack::Connection* sender = nullptr);
  void SendMouseUp(const std::string& user_name, int x, int y, ShiftState shift, ViewerMouseButton button,
                   pack::Connection* sender = nullptr);
  void SendMouseMove(const std::string& user_name, int x, int y, ShiftState shift,
                     pack::Connection* sender = nullptr);
  void SendMouseWheel(const std::string& user_name, int wheel, ShiftState shift,
                      pack::Connection* sender = nullptr);
  void SendKeyDown(const std::string& user_name, bool map_keys, std::uint16_t key, ShiftState shift,
                   std::uint32_t scan_code, pack::Connection* sender = nullptr);
  void SendKeyUp(const std::string& user_name, bool map_keys, std::uint16_t key, ShiftState shift,
                 std::uint32_t scan_code, pack::Connection* sender = nullptr);
  void SendSpecialKey(const std::string& user_name, std::string_view key, pack::Connection* sender = nullptr);
  void SendCtrlAltDel(const std::string& user_name, pack::Connection* sender = nullptr);
  void SendFileCopy(const std::string& user_name, pack::Connection* sender = nullptr);
  void SendAltTab(const std::string& user_name, pack::Connection* sender = nullptr);
  void SendShiftAltTab(const std::string& user_name, pack::Connection* sender = nullptr);
  void SendCtrlAltTab(const std::string& user_name, pack::Connection* sender = nullptr);
  void SendShiftCtrlAltTab(const std::string& user_name, pack::Connection* sender = nullptr);
  void SendHideDesktop(const std::string& user_name, pack::Connection* sender = nullptr);
  void SendShowDesktop(const std::string& user_name, pack::Connection* sender = nullptr);

  // ---- "chgdesk": the setters between the outermost Begin and End go out as one message
  void ChgDesktopBegin();
  // Raises kUserNameRequiredInChgDesktopEnd when the outermost End has a
  // client but no user name (the nesting is closed all the same).
  void ChgDesktopEnd(const std::string& user_name, pack::Connection* sender = nullptr);
  void ChgDesktopCaptureLayeredWindows(bool value, const std::string& user_name,
                                       pack::Connection* sender = nullptr);
  void ChgDesktopColorLimit(desktop::ColorLimit value, const std::string& user_name,
                            pack::Connection* sender = nullptr);
  void ChgDesktopColorLowLimit(desktop::LowColorLimit value, const std::string& user_name,
                               pack::Connection* sender = nullptr);
  void ChgDesktopFrameRate(desktop::FrameRate value, const std::string& user_name,
                           pack::Connection* sender = nullptr);
  void ChgDesktopSendScreenInBlocks(desktop::ScreenBlocks value, const std::string& user_name,
                                    pack::Connection* sender = nullptr);
  void ChgDesktopSendScreenRefineBlocks(desktop::ScreenBlocks value, const std::string& user_name,
                                        pack::Connection* sender = nullptr);
  void ChgDesktopSendScreenRefineDelay(int value, const std::string& user_name,
                                       pack::Connection* sender = nullptr);
  void ChgDesktopSendScreenSizeLimit(desktop::ScreenLimit value, const std::string& user_name,
                                     pack::Connection* sender = nullptr);

  // ---- module operations the client calls
  void ResetSubscribers() override;
  void HandleLogOut(pack::Connection* sender) override;
  void HandleError(pack::Connection* sender, const pack::Value& data) override;
  void HandleFatalError(pack::Connection* sender, const pack::Value& data) override;
  // The connection came back in the same login: every open desktop is asked for again, so that
  // its host sends a whole picture (what was on its way when the connection broke may be lost).
  void HandleReconnected(pack::Connection* sender) override;
  void HandleJoinedUsersGroup(pack::Connection* sender, const std::string& group,
                              const std::string& user) override;
  void HandleLeftUsersGroup(pack::Connection* sender, const std::string& group,
                            const std::string& user) override;
  void HandleUserData(pack::Connection* sender, const std::string& user,
                      const pack::FunctionCall& data) override;

  // ---- UI registry (used by DesktopControlUIBase)
  // Unlinks another UI registered under the same name, then registers `ui`.
  void RegisterUI(const std::string& user_name, DesktopControlUIBase& ui);
  void UnregisterUI(const std::string& user_name, const DesktopControlUIBase& ui);
  // Locks the registry for CloseAndClear: the UI's use count and cleared flag.
  std::recursive_mutex& UIRegistryLock() const { return csui_; }

  // Sends one message to a user; nothing without a client.
  void SendTo(pack::Connection* sender, const std::string& user_name, pack::FunctionCall message);

 private:
  struct Registration {
    std::string user_name;  // as registered
    DesktopControlUIBase* ui = nullptr;
  };
  // Runs `notify` on the UI registered for the user with the UI's use count
  // held and CSUI released; false when no UI is registered.
  bool UseUI(const std::string& user_name, const std::function<void(DesktopControlUIBase&)>& notify);
  void UseEveryUI(const std::function<void(DesktopControlUIBase&)>& notify);
  DesktopControlUIBase* AcquireUI(const std::string& user_name);
  void ReleaseUI(DesktopControlUIBase& ui);

  void DesktopOpen(pack::Connection* sender, const std::string& user);
  void DesktopClose(pack::Connection* sender, const std::string& user);
  void DesktopData(pack::Connection* sender, const std::string& user, std::string_view screen,
                   std::string_view cursor);
  void RaiseUserEvent(pack::Connection* sender, const char* name, const DesktopEvent& handler,
                      const std::string& user);
  void TakeHostParams(const pack::FunctionCall& data);
  void TakeClipboard(const std::string& user, const pack::FunctionCall& data);
  void SetInControl(const std::string& user, bool open);

  // What a key event turns into; decided under the module's lock, sent after it.
  std::optional<pack::FunctionCall> KeyDownMessage(bool map_keys, std::uint16_t key, ShiftState shift,
                                                   std::uint32_t scan_code);
  std::optional<pack::FunctionCall> KeyUpMessage(bool map_keys, std::uint16_t key, ShiftState shift,
                                                 std::uint32_t scan_code);
  void SendMouse(pack::Connection* sender, const std::string& user_name, std::string_view button, int code,
                 int x, int y);
  // One "chgdesk" parameter inside a Begin/End pair of its own.
  void ChgDesktopSet(const std::string& user_name, pack::Connection* sender, std::string_view name,
                     pack::Value value);

  platform::Clipboard& clipboard_;
  const KeyboardMap& keyboard_;

  mutable std::recursive_mutex csui_;         // guards UIs and the UIs' locked_ / cleared_
  std::map<std::string, Registration> u_is_;  // upper-cased user name -> registration

  // Guarded by ModuleStateLock():
  pack::Record in_control_;  // user name -> Boolean
  pack::Record clipboards_;  // user name -> packed clipboard (byte string)
  bool l_win_down_ = false, r_win_down_ = false, l_win_used_ = false, r_win_used_ = false;
  int chg_desk_cnt_ = 0;
  std::optional<pack::FunctionCall> chg_desktop_;
  DesktopHostParams host_params_;
};

// The base of every desktop UI: linked to one module and one host user name;
// forwards input to the module and receives its notifications.
class DesktopControlUIBase : public portal::client::PortalComponent {
 public:
  DesktopControlUIBase() = default;
  // A subclass unlinks in its own destructor (SetModule(nullptr)), before its
  // members go; the base unlinks again for subclasses that do not.
  ~DesktopControlUIBase() override;
  DesktopControlUIBase(const DesktopControlUIBase&) = delete;
  DesktopControlUIBase& operator=(const DesktopControlUIBase&) = delete;

  DesktopControl* Module() const { return module_.load(); }
  // Raises kSetUserNameBeforeLinking when linking without a user name.
  void SetModule(DesktopControl* module);
  std::string UserName() const;
  // Raises kCanNotClearUserNameWhileLinked when clearing it while linked.
  void SetUserName(const std::string& name);
  bool MapKeys() const { return map_keys_.load(); }
  void SetMapKeys(bool value) { map_keys_.store(value); }

  // ---- notifications from the module
  virtual void DoLogOut(pack::Connection* sender) = 0;
  virtual void DoError(pack::Connection* sender) = 0;
  virtual void DoOpen(pack::Connection* sender) = 0;
  virtual void DoClose(pack::Connection* sender) = 0;
  virtual void DoData(pack::Connection* sender, std::string_view screen_data,
                      std::string_view cursor_data) = 0;
  // A numbered command for the application; the module never calls it.
  virtual void DoCommand(unsigned code) = 0;
  // The viewer asked for this host's desktop again.
  virtual void BringToFront() {}

  // ---- operations forwarded to the module with this UI's user name
  virtual void Open(pack::Connection* sender = nullptr);
  virtual void Close(pack::Connection* sender = nullptr);
  // Unlinks the UI and closes the desktop. False when the module is using the
  // UI right now: the UI then receives DoLogOut(nullptr) when that use ends,
  // and must stay alive until then.
  virtual bool CloseAndClear(pack::Connection* sender = nullptr);
  virtual void SendMouseDown(int x, int y, ShiftState shift, ViewerMouseButton button,
                             pack::Connection* sender = nullptr);
  virtual void SendMouseUp(int x, int y, ShiftState shift, ViewerMouseButton button,
                           pack::Connection* sender = nullptr);
  virtual void SendMouseMove(int x, int y, ShiftState shift, pack::Connection* sender = nullptr);
  virtual void SendMouseWheel(int wheel, ShiftState shift, pack::Connection* sender = nullptr);
  virtual void SendKeyDown(std::uint16_t key, ShiftState shift, std::uint32_t scan_code,
                           pack::Connection* sender = nullptr);
  virtual void SendKeyUp(std::uint16_t key, ShiftState shift, std::uint32_t scan_code,
                         pack::Connection* sender = nullptr);
  virtual void ControlStart(pack::Connection* sender = nullptr);
  virtual void ControlStop(pack::Connection* sender = nullptr);

 protected:
  // The module and user name when both are set.
  DesktopControl* LinkedModule(std::string& user_name) const;

 private:
  friend class DesktopControl;

  std::atomic<DesktopControl*> module_{nullptr};
  mutable std::mutex user_name_lock_;  // guards user_name_
  std::string user_name_;
  std::atomic<bool> map_keys_{false};
  // Guarded by the module's CSUI:
  bool cleared_ = false;  // CloseAndClear ran while the module was using the UI
  int locked_ = 0;        // module calls currently using the UI
};

}  // namespace konvero::desktop::viewer
