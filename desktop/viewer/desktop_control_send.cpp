// The desktop control's messages to hosts: opening and closing, pointer and
// key input with the Windows-key rules, the clipboard, and "chgdesk".
#include <stdexcept>

#include "desktop/protocol/clipboard_rows.h"
#include "desktop/viewer/desktop_control.h"
#include "platform/virtual_keys.h"
#include "portal/client/portal_client.h"

namespace konvero::desktop::viewer {

using namespace desktop;

namespace {

bool Has(ShiftState shift, ShiftState flag) {
  return (shift & flag) != 0;
}
bool IsWindowsKey(std::uint16_t key) {
  return key == platform::vk::kLWin || key == platform::vk::kRWin;
}
// Virtual-key codes of the letters equal the upper-case ASCII codes, so this holds whatever Shift
// or Caps Lock would make of the key.
bool IsLetter(std::uint16_t key) {
  return key >= 'A' && key <= 'Z';
}
bool IsLockKey(std::uint16_t key) {
  return key == platform::vk::kCapital || key == platform::vk::kNumLock;
}

// The parameter's name tells the host what happened and its value is the virtual-key code, so one
// message kind serves presses, releases and letters typed with a Windows key.
pack::FunctionCall KeyMessage(std::string_view name, int key) {
  pack::FunctionCall f{std::string(msg::kKey)};
  f.SetInteger(name, key);
  return f;
}

pack::FunctionCall SpecialKey(std::string_view key) {
  pack::FunctionCall f{std::string(msg::kKey)};
  f.SetString(param::kSpecial, std::string(key));
  return f;
}

// A value outside the three buttons gives 0, and the callers send that code like the others.
int ButtonCode(ViewerMouseButton button) {
  switch (button) {
    case ViewerMouseButton::kLeft:
      return 1;
    case ViewerMouseButton::kRight:
      return 2;
    case ViewerMouseButton::kMiddle:
      return 3;
  }
  return 0;
}

}  // namespace

// Without a client the message is dropped silently, so callers need no check of their own. The
// message is taken by value and moved on; a caller that moves its own in must not use it again.
void DesktopControl::SendTo(pack::Connection* sender, const std::string& user_name,
                            pack::FunctionCall message) {
  if (portal::client::PortalClientBase* client = Client())
    client->SendToUser(sender, user_name, std::move(message));
}

// ---------------------------------------------------------------- open, close, clipboard

void DesktopControl::Open(const std::string& user_name, pack::Connection* sender) {
  {
    std::lock_guard lock(ModuleStateLock());
    // ControlStart compares with this remembered copy, so it is reset here to keep a new session
    // from inheriting what the last one recorded.
    clipboards_.SetString(user_name, "");
    UnpackToClipboard(clipboard_, "");
  }
  // The module state lock is released by now: neither the call into the UI nor the sending runs
  // under it.
  UseUI(user_name, [](DesktopControlUIBase& ui) { ui.BringToFront(); });
  SendTo(sender, user_name, pack::FunctionCall(std::string(msg::kDesk)));
}

// Leaves both of the user's groups, viewing and waiting, as one step under the sender lock.
// Without a client there is nothing to leave.
void DesktopControl::Close(const std::string& user_name, pack::Connection* sender) {
  portal::client::PortalClientBase* client = Client();
  if (!client) return;
  client->LockSender();
  // The lock has no guard object, so it must be released by hand on both paths. If the first leave
  // throws, the second is skipped, the lock is released and the exception goes on to the caller.
  try {
    client->LeaveUserGroup(sender, user_name, std::string(group::kViewing));
    client->LeaveUserGroup(sender, user_name, std::string(group::kWaiting));
  } catch (...) {
    client->UnLockSender(sender);
    throw;
  }
  client->UnLockSender(sender);
}

// Pushes the local clipboard to the user if it differs from what clipboards_ remembers for them.
// The decision and the bookkeeping happen under the lock, the sending after it.
void DesktopControl::ControlStart(const std::string& user_name, pack::Connection* sender) {
  std::optional<pack::FunctionCall> push;
  {
    std::lock_guard lock(ModuleStateLock());
    const std::string stored = clipboards_.AsString(user_name);
    std::string packed = PackClipboard(clipboard_);
    // This first comparison leaves the clipboard untouched when nothing has changed since the last
    // push.
    if (packed == stored) return;
    // Written back and read again, so that what is sent is what the clipboard keeps of it.
    UnpackToClipboard(clipboard_, packed);
    packed = PackClipboard(clipboard_);
    // The second comparison is needed because the round trip can change the packing. If the
    // clipboard holds something that does not survive it, the first packing differs from the
    // stored one while this one matches, and nothing needs sending.
    if (packed == stored) return;
    push.emplace(std::string(msg::kClipboard));
    // An empty packing goes out as a message without the data parameter. This must come before the
    // next statement, which moves the string away.
    if (!packed.empty()) push->SetString(param::kClipboardData, packed);
    clipboards_.SetString(user_name, std::move(packed));
  }
  // The optional is filled here for certain, since both unchanged cases returned above.
  SendTo(sender, user_name, std::move(*push));
}

// Only asks the host for its clipboard; clipboards_ is not touched here.
void DesktopControl::ControlStop(const std::string& user_name, pack::Connection* sender) {
  SendTo(sender, user_name, pack::FunctionCall(std::string(msg::kGetClipboard)));
}

// ---------------------------------------------------------------- pointer

void DesktopControl::SendMouse(pack::Connection* sender, const std::string& user_name,
                               std::string_view button, int code, int x, int y) {
  pack::FunctionCall f{std::string(msg::kMouse)};
  // An empty name marks a plain move, which carries the position alone. A right press at 40, 25
  // carries kButtonDown = 2, x = 40 and y = 25.
  if (!button.empty()) f.SetInteger(button, code);
  f.SetInteger(param::kX, x);
  f.SetInteger(param::kY, y);
  SendTo(sender, user_name, std::move(f));
}

void DesktopControl::SendMouseDown(const std::string& user_name, int x, int y, ShiftState,
                                   ViewerMouseButton button, pack::Connection* sender) {
  SendMouse(sender, user_name, param::kButtonDown, ButtonCode(button), x, y);
}

void DesktopControl::SendMouseUp(const std::string& user_name, int x, int y, ShiftState,
                                 ViewerMouseButton button, pack::Connection* sender) {
  SendMouse(sender, user_name, param::kButtonUp, ButtonCode(button), x, y);
}

void DesktopControl::SendMouseMove(const std::string& user_name, int x, int y, ShiftState,
                                   pack::Connection* sender) {
  // With the empty name the code 0 is ignored and never sent.
  SendMouse(sender, user_name, {}, 0, x, y);
}

// Builds its own message instead of using SendMouse, because a wheel turn carries no position.
void DesktopControl::SendMouseWheel(const std::string& user_name, int wheel, ShiftState,
                                    pack::Connection* sender) {
  pack::FunctionCall f{std::string(msg::kMouse)};
  f.SetInteger(param::kWheel, wheel);
  SendTo(sender, user_name, std::move(f));
}

// ---------------------------------------------------------------- keys

void DesktopControl::SendKeyDown(const std::string& user_name, bool map_keys, std::uint16_t key,
                                 ShiftState shift, std::uint32_t scan_code, pack::Connection* sender) {
  // KeyDownMessage decides and updates the Windows-key state under the lock, then returns; sending
  // follows with the lock released. An empty result means the key is swallowed.
  if (std::optional<pack::FunctionCall> m = KeyDownMessage(map_keys, key, shift, scan_code))
    SendTo(sender, user_name, std::move(*m));
}

void DesktopControl::SendKeyUp(const std::string& user_name, bool map_keys, std::uint16_t key,
                               ShiftState shift, std::uint32_t scan_code, pack::Connection* sender) {
  if (std::optional<pack::FunctionCall> m = KeyUpMessage(map_keys, key, shift, scan_code))
    SendTo(sender, user_name, std::move(*m));
}

// The order of the tests is the rule: named combinations first, then the tracked Windows keys,
// then mapped characters, and a raw key press last. Moving a test down lets an earlier one take
// its keys.
std::optional<pack::FunctionCall> DesktopControl::KeyDownMessage(bool map_keys, std::uint16_t key,
                                                                 ShiftState modifiers,
                                                                 std::uint32_t scan_code) {
  const bool shift = Has(modifiers, shift_state::kShift), alt = Has(modifiers, shift_state::kAlt),
             ctrl = Has(modifiers, shift_state::kCtrl);
  // KeyUpMessage drops the lock keys under the same condition, so the host sees neither half of
  // the stroke. Without mapping they travel as ordinary keys.
  if (IsLockKey(key) && map_keys) return std::nullopt;
  // Alt+Tab is left out here, and its release in KeyUpMessage; Alt with a Windows key, below,
  // takes its place.
  if (alt && key == platform::vk::kTab) return std::nullopt;
  if (ctrl && alt && (key == platform::vk::kInsert || key == platform::vk::kDelete))
    return SpecialKey(special::kCad);
  if (ctrl && alt && key == 'C') return SpecialKey(special::kCopy);
  // Alt with either Windows key stands for the Alt+Tab family, with Shift and Ctrl choosing the
  // variant: Shift+Alt+Win gives kShiftAltTab, and adding Ctrl gives kShiftCtrlAltTab. It returns
  // before the key could be marked as held.
  if (alt && IsWindowsKey(key)) {
    if (shift) return SpecialKey(ctrl ? special::kShiftCtrlAltTab : special::kShiftAltTab);
    return SpecialKey(ctrl ? special::kCtrlAltTab : special::kAltTab);
  }
  // Alt is known to be up here, since the test above has taken that case.
  if (ctrl && IsWindowsKey(key)) return SpecialKey(shift ? special::kShowDesktop : special::kHideDesktop);

  // From here on the held and used flags are read and written, which KeyUpMessage shares, so the
  // lock stays until the return.
  std::lock_guard lock(ModuleStateLock());
  // A Windows key's press is never sent by itself. With Shift it is remembered as held and not yet
  // used, and the release decides what goes out; without Shift it is swallowed and leaves no
  // state.
  if (IsWindowsKey(key)) {
    if (shift && key == platform::vk::kLWin) l_win_down_ = true, l_win_used_ = false;
    if (shift && key == platform::vk::kRWin) r_win_down_ = true, r_win_used_ = false;
    return std::nullopt;
  }
  // A letter while the left key is held goes out as one message: E gives kLeftWin = 69. Marking
  // the key as used keeps its release from also sending kWin. With both Windows keys held the left
  // one wins.
  if (l_win_down_ && IsLetter(key)) {
    l_win_used_ = true;
    return KeyMessage(param::kLeftWin, key);
  }
  if (r_win_down_ && IsLetter(key)) {
    r_win_used_ = true;
    return KeyMessage(param::kRightWin, key);
  }
  if (map_keys) {
    // One message carries the character with its key and scan code and stands for the whole
    // stroke, so KeyUpMessage sends no release for it. A key without a character falls through to
    // the raw press below.
    if (std::optional<char> c = keyboard_.CharacterOf(key, scan_code)) {
      pack::FunctionCall f{std::string(msg::kKey)};
      f.SetString(param::kPress, std::string(1, *c));
      f.SetInteger(param::kPressKey, key);
      f.SetInteger(param::kScan, static_cast<int32_t>(scan_code));
      return f;
    }
  }
  pack::FunctionCall f = KeyMessage(param::kKeyDown, key);
  f.SetInteger(param::kScan, static_cast<int32_t>(scan_code));
  return f;
}

// Mirrors KeyDownMessage: a release is dropped where the press was swallowed or already sent as a
// complete stroke.
std::optional<pack::FunctionCall> DesktopControl::KeyUpMessage(bool map_keys, std::uint16_t key,
                                                               ShiftState shift, std::uint32_t scan_code) {
  const bool alt = Has(shift, shift_state::kAlt), ctrl = Has(shift, shift_state::kCtrl);
  if (IsLockKey(key) && map_keys) return std::nullopt;
  {
    std::lock_guard lock(ModuleStateLock());
    // The codes from 'A' to kRWin run 0x41 to 0x5C: the letters, then the left and right Windows
    // keys. While a Windows key is tracked, letter releases end here too, because their press went
    // out as a complete combination.
    if ((l_win_down_ || r_win_down_) && key >= 'A' && key <= platform::vk::kRWin) {
      if (l_win_down_ && key == platform::vk::kLWin) {
        l_win_down_ = false;
        // A Windows key released without a letter counts as a tap and is sent now: Shift+LWin down
        // and LWin up gives kWin, but with E in between only the letter's message goes out.
        if (!l_win_used_) return SpecialKey(special::kWin);
      } else if (r_win_down_ && key == platform::vk::kRWin) {
        r_win_down_ = false;
        if (!r_win_used_) return SpecialKey(special::kRightWin);
      }
      return std::nullopt;
    }
  }
  // Reached when no Windows key was being tracked, so the press was either swallowed or sent as a
  // special combination.
  if (IsWindowsKey(key)) return std::nullopt;
  if (ctrl && alt && (key == platform::vk::kInsert || key == platform::vk::kDelete)) return std::nullopt;
  if (alt && key == platform::vk::kTab) return std::nullopt;
  // The press went out as a character, which needs no release.
  if (map_keys && keyboard_.CharacterOf(key, scan_code)) return std::nullopt;
  pack::FunctionCall f = KeyMessage(param::kKeyUp, key);
  f.SetInteger(param::kScan, static_cast<int32_t>(scan_code));
  return f;
}

// Sends the named combination directly, past the held-key state, so a command gives the same
// message as its key combination without disturbing a Windows key being held.
void DesktopControl::SendSpecialKey(const std::string& user_name, std::string_view key,
                                    pack::Connection* sender) {
  SendTo(sender, user_name, SpecialKey(key));
}

void DesktopControl::SendCtrlAltDel(const std::string& u, pack::Connection* s) {
  SendSpecialKey(u, special::kCad, s);
}
void DesktopControl::SendFileCopy(const std::string& u, pack::Connection* s) {
  SendSpecialKey(u, special::kCopy, s);
}
void DesktopControl::SendAltTab(const std::string& u, pack::Connection* s) {
  SendSpecialKey(u, special::kAltTab, s);
}
void DesktopControl::SendShiftAltTab(const std::string& u, pack::Connection* s) {
  SendSpecialKey(u, special::kShiftAltTab, s);
}
void DesktopControl::SendCtrlAltTab(const std::string& u, pack::Connection* s) {
  SendSpecialKey(u, special::kCtrlAltTab, s);
}
void DesktopControl::SendShiftCtrlAltTab(const std::string& u, pack::Connection* s) {
  SendSpecialKey(u, special::kShiftCtrlAltTab, s);
}
void DesktopControl::SendHideDesktop(const std::string& u, pack::Connection* s) {
  SendSpecialKey(u, special::kHideDesktop, s);
}
void DesktopControl::SendShowDesktop(const std::string& u, pack::Connection* s) {
  SendSpecialKey(u, special::kShowDesktop, s);
}

// ---------------------------------------------------------------- "chgdesk"

void DesktopControl::ChgDesktopBegin() {
  std::lock_guard lock(ModuleStateLock());
  // Begin and End nest, and the outermost Begin creates the message. With two Begins the count is
  // 2; the first End lowers it to 1 and returns, the second sends everything gathered.
  if (chg_desk_cnt_++ == 0) chg_desktop_.emplace(std::string(msg::kChangeDesk));
}

void DesktopControl::ChgDesktopEnd(const std::string& user_name, pack::Connection* sender) {
  std::optional<pack::FunctionCall> message;
  {
    std::lock_guard lock(ModuleStateLock());
    if (chg_desk_cnt_ == 0) return;  // an End without its Begin
    if (--chg_desk_cnt_ > 0) return;
    message = std::move(chg_desktop_);
    // Moving from an optional leaves it engaged, so it has to be reset explicitly.
    chg_desktop_.reset();
  }
  // Without a client the gathered settings are discarded, and this comes before the name check, so
  // an empty name throws only when there is someone to send through. Count and message are already
  // cleared by then, so the next Begin starts afresh.
  if (!message || !Client()) return;
  if (user_name.empty()) throw std::invalid_argument(kUserNameRequiredInChgDesktopEnd);
  SendTo(sender, user_name, std::move(*message));
}

// Used alone, this sends a message with one setting. Inside an outer Begin and End it only adds to
// the gathered message, and the user name given to the outer End decides where it goes.
void DesktopControl::ChgDesktopSet(const std::string& user_name, pack::Connection* sender,
                                   std::string_view name, pack::Value value) {
  ChgDesktopBegin();
  {
    std::lock_guard lock(ModuleStateLock());
    // The Begin above guarantees that the message exists. The lock is taken separately because
    // Begin and End lock for themselves.
    chg_desktop_->Set(name, std::move(value));
  }
  ChgDesktopEnd(user_name, sender);
}

void DesktopControl::ChgDesktopCaptureLayeredWindows(bool value, const std::string& user_name,
                                                     pack::Connection* sender) {
  ChgDesktopSet(user_name, sender, param::kLayered, pack::Value::Boolean(value));
}
void DesktopControl::ChgDesktopColorLimit(ColorLimit value, const std::string& user_name,
                                          pack::Connection* sender) {
  // Enumerated settings travel as their ordinals, so the order of the enum's values is part of
  // what the host understands.
  ChgDesktopSet(user_name, sender, param::kColor, pack::Value::Integer(Ordinal(value)));
}
void DesktopControl::ChgDesktopColorLowLimit(LowColorLimit value, const std::string& user_name,
                                             pack::Connection* sender) {
  ChgDesktopSet(user_name, sender, param::kColorLow, pack::Value::Integer(Ordinal(value)));
}
void DesktopControl::ChgDesktopFrameRate(FrameRate value, const std::string& user_name,
                                         pack::Connection* sender) {
  ChgDesktopSet(user_name, sender, param::kFrame, pack::Value::Integer(Ordinal(value)));
}
void DesktopControl::ChgDesktopSendScreenInBlocks(ScreenBlocks value, const std::string& user_name,
                                                  pack::Connection* sender) {
  ChgDesktopSet(user_name, sender, param::kScreenBlocks, pack::Value::Integer(Ordinal(value)));
}
void DesktopControl::ChgDesktopSendScreenRefineBlocks(ScreenBlocks value, const std::string& user_name,
                                                      pack::Connection* sender) {
  ChgDesktopSet(user_name, sender, param::kScreenBlocks2, pack::Value::Integer(Ordinal(value)));
}
void DesktopControl::ChgDesktopSendScreenRefineDelay(int value, const std::string& user_name,
                                                     pack::Connection* sender) {
  // The delay is a plain number and goes out as given, with no range check here.
  ChgDesktopSet(user_name, sender, param::kScreen2Delay, pack::Value::Integer(value));
}
void DesktopControl::ChgDesktopSendScreenSizeLimit(ScreenLimit value, const std::string& user_name,
                                                   pack::Connection* sender) {
  ChgDesktopSet(user_name, sender, param::kScreenLimit, pack::Value::Integer(Ordinal(value)));
}

}  // namespace konvero::desktop::viewer
