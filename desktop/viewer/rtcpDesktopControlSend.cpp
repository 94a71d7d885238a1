// The desktop control's messages to hosts: opening and closing, pointer and
// key input with the Windows-key rules, the clipboard, and "chgdesk".
#include <stdexcept>

#include "desktop/host/rtcScrUtils.h"
#include "desktop/viewer/rtcpDesktopControl.h"
#include "platform/virtual_keys.h"
#include "portal/client/rtcPortalCli.h"

namespace konvero {

using namespace desktop;

namespace {

bool Has(TShiftState shift, TShiftStateFlag flag) { return (shift & flag) != 0; }
bool IsWindowsKey(std::uint16_t key) { return key == platform::vk::kLWin || key == platform::vk::kRWin; }
// Virtual-key codes of letters equal their upper-case ASCII codes whatever the Shift state, so 'A'
// to 'Z' covers every letter key and lower case needs no test.
bool IsLetter(std::uint16_t key) { return key >= 'A' && key <= 'Z'; }
bool IsLockKey(std::uint16_t key) { return key == platform::vk::kCapital || key == platform::vk::kNumLock; }

TRtcFunctionInfo KeyMessage(std::string_view name, int key) {
  TRtcFunctionInfo f(std::string(msg::kKey));
  f.setInteger(name, key);
  return f;
}

TRtcFunctionInfo SpecialKey(std::string_view key) {
  TRtcFunctionInfo f(std::string(msg::kKey));
  f.setString(param::kSpecial, std::string(key));
  return f;
}

// These numbers are what goes into the mouse message. A value outside the enumeration yields 0.
int ButtonCode(TMouseButton button) {
  switch (button) {
    case mbLeft: return 1;
    case mbRight: return 2;
    case mbMiddle: return 3;
  }
  return 0;
}

}  // namespace

// The client pointer is fetched once, so the pointer tested is the one used. The senders below
// release ModuleStateLock() before they get here, because the client must not be called under it.
void TRtcPDesktopControl::SendTo(TRtcConnection* Sender, const std::string& UserName, TRtcFunctionInfo message) {
  if (TAbsPortalClient* client = Client()) client->SendToUser(Sender, UserName, std::move(message));
}

// ---------------------------------------------------------------- open, close, clipboard

void TRtcPDesktopControl::Open(const std::string& UserName, TRtcConnection* Sender) {
  {
    // The stored packing and the local clipboard are reset under one lock, so ControlStart
    // compares against the start of this session and not against what an earlier one exchanged
    // with the host.
    std::lock_guard lock(ModuleStateLock());
    Clipboards.setString(UserName, "");
    UnpackToClipboard(clipboard_, "");
  }
  // A UI already linked for this user is raised before the request goes out. The result is
  // ignored, since having no UI yet is normal. This runs after the block above because UI code
  // must not be called under the module's lock.
  UseUI(UserName, [](TRtcAbsPDesktopControlUI& ui) { ui.BringToFront(); });
  SendTo(Sender, UserName, TRtcFunctionInfo(std::string(msg::kDesk)));
}

// Closing sends no message of its own. It leaves both groups, so it need not know how far the
// host's admission had got.
void TRtcPDesktopControl::Close(const std::string& UserName, TRtcConnection* Sender) {
  TAbsPortalClient* client = Client();
  if (!client) return;
  // The two departures are bracketed by one LockSender/UnLockSender pair. The catch block releases
  // the sender before rethrowing, so a failing LeaveUserGroup cannot leave it locked. The normal
  // release stands outside the try, so it is not repeated if it throws itself.
  client->LockSender();
  try {
    client->LeaveUserGroup(Sender, UserName, std::string(group::kViewing));
    client->LeaveUserGroup(Sender, UserName, std::string(group::kWaiting));
  } catch (...) {
    client->UnLockSender(Sender);
    throw;
  }
  client->UnLockSender(Sender);
}

void TRtcPDesktopControl::ControlStart(const std::string& UserName, TRtcConnection* Sender) {
  std::optional<TRtcFunctionInfo> push;
  {
    std::lock_guard lock(ModuleStateLock());
    const std::string stored = Clipboards.asString(UserName);
    std::string packed = PackClipboard(clipboard_);
    // This first comparison leaves the local clipboard untouched when nothing has changed since
    // the last exchange.
    if (packed == stored) return;
    // Written back and read again, so that what is sent is what the clipboard keeps of it.
    UnpackToClipboard(clipboard_, packed);
    packed = PackClipboard(clipboard_);
    // The rewrite can drop content the packing does not carry over, so the result may equal the
    // stored packing after all. There is then nothing new for the host.
    if (packed == stored) return;
    push.emplace(std::string(msg::kClipboard));
    // An empty packing still produces a message, only without the data parameter.
    if (!packed.empty()) push->setString(param::kClipboardData, packed);
    // This comes last because it moves `packed` away. Storing the packing here makes the next
    // ControlStart with an unchanged clipboard return at the first comparison.
    Clipboards.setString(UserName, std::move(packed));
  }
  SendTo(Sender, UserName, std::move(*push));
}

void TRtcPDesktopControl::ControlStop(const std::string& UserName, TRtcConnection* Sender) {
  SendTo(Sender, UserName, TRtcFunctionInfo(std::string(msg::kGetClipboard)));
}

// ---------------------------------------------------------------- pointer

void TRtcPDesktopControl::SendMouse(TRtcConnection* Sender, const std::string& UserName, std::string_view button,
                                    int code, int X, int Y) {
  // An empty `button` means a plain move, and only the position is sent. Pressing the right button
  // at (10, 20) gives kButtonDown = 2, kX = 10, kY = 20.
  TRtcFunctionInfo f(std::string(msg::kMouse));
  if (!button.empty()) f.setInteger(button, code);
  f.setInteger(param::kX, X);
  f.setInteger(param::kY, Y);
  SendTo(Sender, UserName, std::move(f));
}

// The shift state is accepted but not transmitted, here and in the other pointer methods. The host
// learns of modifiers only through key messages.
void TRtcPDesktopControl::SendMouseDown(const std::string& UserName, int X, int Y, TShiftState, TMouseButton Button,
                                        TRtcConnection* Sender) {
  SendMouse(Sender, UserName, param::kButtonDown, ButtonCode(Button), X, Y);
}

void TRtcPDesktopControl::SendMouseUp(const std::string& UserName, int X, int Y, TShiftState, TMouseButton Button,
                                      TRtcConnection* Sender) {
  SendMouse(Sender, UserName, param::kButtonUp, ButtonCode(Button), X, Y);
}

void TRtcPDesktopControl::SendMouseMove(const std::string& UserName, int X, int Y, TShiftState,
                                        TRtcConnection* Sender) {
  SendMouse(Sender, UserName, {}, 0, X, Y);
}

void TRtcPDesktopControl::SendMouseWheel(const std::string& UserName, int Wheel, TShiftState,
                                         TRtcConnection* Sender) {
  // A wheel message carries no position, so it does not go through SendMouse.
  TRtcFunctionInfo f(std::string(msg::kMouse));
  f.setInteger(param::kWheel, Wheel);
  SendTo(Sender, UserName, std::move(f));
}

// ---------------------------------------------------------------- keys

void TRtcPDesktopControl::SendKeyDown(const std::string& UserName, bool MapKeys, std::uint16_t Key,
                                      TShiftState Shift, std::uint32_t ScanCode, TRtcConnection* Sender) {
  // An empty result means the key is swallowed or only changed the Windows-key state, and the host
  // is sent nothing.
  if (std::optional<TRtcFunctionInfo> m = KeyDownMessage(MapKeys, Key, Shift, ScanCode))
    SendTo(Sender, UserName, std::move(*m));
}

void TRtcPDesktopControl::SendKeyUp(const std::string& UserName, bool MapKeys, std::uint16_t Key, TShiftState Shift,
                                    std::uint32_t ScanCode, TRtcConnection* Sender) {
  if (std::optional<TRtcFunctionInfo> m = KeyUpMessage(MapKeys, Key, Shift, ScanCode))
    SendTo(Sender, UserName, std::move(*m));
}

// The order of the tests is the rule: whole combinations come first, then the Windows-key state,
// then mapped characters, and a raw key-down is the fallback. The combinations are decided from
// the arguments alone, so the lock is taken only after them.
std::optional<TRtcFunctionInfo> TRtcPDesktopControl::KeyDownMessage(bool MapKeys, std::uint16_t Key,
                                                                    TShiftState Shift, std::uint32_t ScanCode) {
  const bool shift = Has(Shift, ssShift), alt = Has(Shift, ssAlt), ctrl = Has(Shift, ssCtrl);
  // With mapping on, lock keys are withheld on both press and release. With it off they travel as
  // ordinary keys.
  if (IsLockKey(Key) && MapKeys) return std::nullopt;
  // Alt+Tab is not forwarded as typed. Alt with a Windows key, handled below, requests the host's
  // task switching instead.
  if (alt && Key == platform::vk::kTab) return std::nullopt;
  if (ctrl && alt && (Key == platform::vk::kInsert || Key == platform::vk::kDelete)) return SpecialKey(special::kCad);
  if (ctrl && alt && Key == 'C') return SpecialKey(special::kCopy);
  // Shift and Ctrl choose the variant: Alt+Win gives kAltTab, Ctrl+Alt+Win gives kCtrlAltTab, and
  // adding Shift to either gives its Shift form.
  if (alt && IsWindowsKey(Key)) {
    if (shift) return SpecialKey(ctrl ? special::kShiftCtrlAltTab : special::kShiftAltTab);
    return SpecialKey(ctrl ? special::kCtrlAltTab : special::kAltTab);
  }
  // Alt has been ruled out by now, so this is Ctrl+Win for hiding the desktop and Ctrl+Shift+Win
  // for showing it.
  if (ctrl && IsWindowsKey(Key)) return SpecialKey(shift ? special::kShowDesktop : special::kHideDesktop);

  std::lock_guard lock(ModuleStateLock());
  if (IsWindowsKey(Key)) {
    // A Windows key counts as held only when pressed with Shift. Nothing is sent yet, because only
    // its release shows whether it was pressed alone or with a letter. Without Shift the press is
    // dropped.
    if (shift && Key == platform::vk::kLWin) LWinDown = true, LWinUsed = false;
    if (shift && Key == platform::vk::kRWin) RWinDown = true, RWinUsed = false;
    return std::nullopt;
  }
  // The letter and the held Windows key travel as one message: Shift+LWin followed by E sends
  // kLeftWin = 69. Marking the key as used stops its release from also sending kWin. The left key
  // wins when both are held.
  if (LWinDown && IsLetter(Key)) {
    LWinUsed = true;
    return KeyMessage(param::kLeftWin, Key);
  }
  if (RWinDown && IsLetter(Key)) {
    RWinUsed = true;
    return KeyMessage(param::kRightWin, Key);
  }
  if (MapKeys) {
    // A key that yields a character is sent as one complete press with character, key code and
    // scan code, and KeyUpMessage therefore suppresses its release. Keys without a character fall
    // through to the raw key-down.
    if (std::optional<char> c = keyboard_.CharacterOf(Key, ScanCode)) {
      TRtcFunctionInfo f(std::string(msg::kKey));
      f.setString(param::kPress, std::string(1, *c));
      f.setInteger(param::kPressKey, Key);
      f.setInteger(param::kScan, static_cast<int32_t>(ScanCode));
      return f;
    }
  }
  TRtcFunctionInfo f = KeyMessage(param::kKeyDown, Key);
  f.setInteger(param::kScan, static_cast<int32_t>(ScanCode));
  return f;
}

// Releases must match what KeyDownMessage sent: a press already delivered as a complete action
// must not be followed by a stray key-up.
std::optional<TRtcFunctionInfo> TRtcPDesktopControl::KeyUpMessage(bool MapKeys, std::uint16_t Key, TShiftState Shift,
                                                                  std::uint32_t ScanCode) {
  const bool alt = Has(Shift, ssAlt), ctrl = Has(Shift, ssCtrl);
  if (IsLockKey(Key) && MapKeys) return std::nullopt;
  {
    std::lock_guard lock(ModuleStateLock());
    // The codes from 'A' to kRWin are contiguous: the letters, then the left and right Windows
    // keys. While a Windows key is held, releases in this range are consumed here, since the
    // letters went out as combined messages.
    if ((LWinDown || RWinDown) && Key >= 'A' && Key <= platform::vk::kRWin) {
      if (LWinDown && Key == platform::vk::kLWin) {
        LWinDown = false;
        // Only a Windows key released without a letter in between becomes a key of its own.
        // Shift+LWin pressed and released sends kWin; with E in between, the release sends
        // nothing.
        if (!LWinUsed) return SpecialKey(special::kWin);
      } else if (RWinDown && Key == platform::vk::kRWin) {
        RWinDown = false;
        if (!RWinUsed) return SpecialKey(special::kRightWin);
      }
      return std::nullopt;
    }
  }
  // A Windows key not tracked as held was either dropped on press or already sent as a complete
  // special key.
  if (IsWindowsKey(Key)) return std::nullopt;
  if (ctrl && alt && (Key == platform::vk::kInsert || Key == platform::vk::kDelete)) return std::nullopt;
  if (alt && Key == platform::vk::kTab) return std::nullopt;
  // This asks the same question as the key-down did, because a mapped character was already sent
  // as a full press.
  if (MapKeys && keyboard_.CharacterOf(Key, ScanCode)) return std::nullopt;
  TRtcFunctionInfo f = KeyMessage(param::kKeyUp, Key);
  f.setInteger(param::kScan, static_cast<int32_t>(ScanCode));
  return f;
}

// This bypasses the keyboard rules and leaves the Windows-key state alone, so menus or buttons can
// request a combination the local system would intercept.
void TRtcPDesktopControl::Send_SpecialKey(const std::string& UserName, std::string_view key,
                                          TRtcConnection* Sender) {
  SendTo(Sender, UserName, SpecialKey(key));
}

void TRtcPDesktopControl::Send_CtrlAltDel(const std::string& U, TRtcConnection* S) { Send_SpecialKey(U, special::kCad, S); }
void TRtcPDesktopControl::Send_FileCopy(const std::string& U, TRtcConnection* S) { Send_SpecialKey(U, special::kCopy, S); }
void TRtcPDesktopControl::Send_AltTAB(const std::string& U, TRtcConnection* S) { Send_SpecialKey(U, special::kAltTab, S); }
void TRtcPDesktopControl::Send_ShiftAltTAB(const std::string& U, TRtcConnection* S) {
  Send_SpecialKey(U, special::kShiftAltTab, S);
}
void TRtcPDesktopControl::Send_CtrlAltTAB(const std::string& U, TRtcConnection* S) {
  Send_SpecialKey(U, special::kCtrlAltTab, S);
}
void TRtcPDesktopControl::Send_ShiftCtrlAltTAB(const std::string& U, TRtcConnection* S) {
  Send_SpecialKey(U, special::kShiftCtrlAltTab, S);
}
void TRtcPDesktopControl::Send_HideDesktop(const std::string& U, TRtcConnection* S) {
  Send_SpecialKey(U, special::kHideDesktop, S);
}
void TRtcPDesktopControl::Send_ShowDesktop(const std::string& U, TRtcConnection* S) {
  Send_SpecialKey(U, special::kShowDesktop, S);
}

// ---------------------------------------------------------------- "chgdesk"

void TRtcPDesktopControl::ChgDesktop_Begin() {
  std::lock_guard lock(ModuleStateLock());
  // Only the outermost Begin creates the message; nested ones merely raise the count and add to
  // it. There is one message per module, not per host, so settings for different hosts must not be
  // mixed within one pair.
  if (FChg_DeskCnt++ == 0) FChg_Desktop.emplace(std::string(msg::kChangeDesk));
}

void TRtcPDesktopControl::ChgDesktop_End(const std::string& UserName, TRtcConnection* Sender) {
  std::optional<TRtcFunctionInfo> message;
  {
    std::lock_guard lock(ModuleStateLock());
    if (FChg_DeskCnt == 0) return;  // an End without its Begin
    // An inner End sends nothing and ignores its user name. Only the name given to the outermost
    // End decides who receives the message.
    if (--FChg_DeskCnt > 0) return;
    message = std::move(FChg_Desktop);
    // Moving from an optional leaves it engaged, so it is emptied explicitly.
    FChg_Desktop.reset();
  }
  // Without a client the collected settings are discarded, and a missing user name is not
  // reported.
  if (!message || !Client()) return;
  if (UserName.empty()) throw std::invalid_argument(kUserNameRequiredInChgDesktopEnd);
  SendTo(Sender, UserName, std::move(*message));
}

void TRtcPDesktopControl::ChgDesktop_Set(const std::string& UserName, TRtcConnection* Sender, std::string_view name,
                                         TRtcValue value) {
  // The private pair lets a setter work alone or inside a caller's pair. Alone, the count goes 0,
  // 1, 0 and the message is sent at once. Inside an outer Begin it goes 1, 2, 1, and the value
  // waits for the outer End.
  ChgDesktop_Begin();
  {
    std::lock_guard lock(ModuleStateLock());
    // The Begin above keeps the message in existence here, provided all pairs are balanced.
    // Setting the same name twice within a pair concerns one shared message, not two.
    FChg_Desktop->set(name, std::move(value));
  }
  ChgDesktop_End(UserName, Sender);
}

void TRtcPDesktopControl::ChgDesktop_CaptureLayeredWindows(bool Value, const std::string& UserName,
                                                           TRtcConnection* Sender) {
  ChgDesktop_Set(UserName, Sender, param::kLayered, TRtcValue::Boolean(Value));
}
void TRtcPDesktopControl::ChgDesktop_ColorLimit(TrdColorLimit Value, const std::string& UserName,
                                                TRtcConnection* Sender) {
  // Enumerations travel as their integer values, here and in the setters below, so renumbering an
  // enumerator changes what the host receives.
  ChgDesktop_Set(UserName, Sender, param::kColor, TRtcValue::Integer(Value));
}
void TRtcPDesktopControl::ChgDesktop_ColorLowLimit(TrdLowColorLimit Value, const std::string& UserName,
                                                   TRtcConnection* Sender) {
  ChgDesktop_Set(UserName, Sender, param::kColorLow, TRtcValue::Integer(Value));
}
void TRtcPDesktopControl::ChgDesktop_FrameRate(TrdFrameRate Value, const std::string& UserName,
                                               TRtcConnection* Sender) {
  ChgDesktop_Set(UserName, Sender, param::kFrame, TRtcValue::Integer(Value));
}
void TRtcPDesktopControl::ChgDesktop_SendScreenInBlocks(TrdScreenBlocks Value, const std::string& UserName,
                                                        TRtcConnection* Sender) {
  ChgDesktop_Set(UserName, Sender, param::kScreenBlocks, TRtcValue::Integer(Value));
}
void TRtcPDesktopControl::ChgDesktop_SendScreenRefineBlocks(TrdScreenBlocks Value, const std::string& UserName,
                                                            TRtcConnection* Sender) {
  ChgDesktop_Set(UserName, Sender, param::kScreenBlocks2, TRtcValue::Integer(Value));
}
void TRtcPDesktopControl::ChgDesktop_SendScreenRefineDelay(int Value, const std::string& UserName,
                                                           TRtcConnection* Sender) {
  // The delay is passed on as given, with no range check on this side.
  ChgDesktop_Set(UserName, Sender, param::kScreen2Delay, TRtcValue::Integer(Value));
}
void TRtcPDesktopControl::ChgDesktop_SendScreenSizeLimit(TrdScreenLimit Value, const std::string& UserName,
                                                         TRtcConnection* Sender) {
  ChgDesktop_Set(UserName, Sender, param::kScreenLimit, TRtcValue::Integer(Value));
}

}  // namespace konvero
