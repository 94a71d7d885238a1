// The desktop control: UI registry, admission from the host's groups, and
// what arrives from hosts. Input and settings messages are in
// rtcpDesktopControlSend.cpp.
#include "desktop/viewer/rtcpDesktopControl.h"

#include <stdexcept>
#include <vector>

#include "desktop/host/rtcScrUtils.h"
#include "portal/client/rtcPortalCli.h"

namespace konvero {

using namespace desktop;

namespace {

// A byte-string parameter; empty for a missing one or one of another kind.
std::string_view BytesParam(const TRtcRecord& data, std::string_view name) {
  // The returned view borrows the record's bytes and must not outlive the record.
  const TRtcValue& v = data[name];
  return v.kind() == ValueKind::String ? std::string_view(v.bytes()) : std::string_view();
}

}  // namespace

TRtcPDesktopControl::TRtcPDesktopControl(platform::Clipboard& clipboard, const KeyboardMap& keyboard)
    : clipboard_(clipboard), keyboard_(keyboard) {}

// Detaches from the client first, while the registry and the state that its notices use still
// exist.
TRtcPDesktopControl::~TRtcPDesktopControl() {
  setClient(nullptr);
  {
    std::lock_guard lock(CSUI);
    // A UI may outlive the module. With its pointer cleared, its later calls find no module and do
    // nothing.
    for (auto& [key, reg] : UIs)
      if (reg.ui) reg.ui->FModule.store(nullptr);
    UIs.clear();
  }
  std::lock_guard lock(ModuleStateLock());
  FChg_Desktop.reset();
}

// ---------------------------------------------------------------- UI registry

void TRtcPDesktopControl::RegisterUI(const std::string& UserName, TRtcAbsPDesktopControlUI& ui) {
  std::lock_guard lock(CSUI);
  // Keys are upper-cased, so names that differ only in case share one registration.
  Registration& reg = UIs[UpperName(UserName)];
  // A user has one UI at a time. The one being replaced loses its link, or it would go on sending
  // under a name that now belongs to another.
  if (reg.ui && reg.ui != &ui) reg.ui->FModule.store(nullptr);
  reg = Registration{UserName, &ui};
}

void TRtcPDesktopControl::UnregisterUI(const std::string& UserName, const TRtcAbsPDesktopControlUI& ui) {
  std::lock_guard lock(CSUI);
  auto it = UIs.find(UpperName(UserName));
  // The pointer is compared as well as the name, so a UI that has been replaced cannot remove its
  // successor.
  if (it != UIs.end() && it->second.ui == &ui) UIs.erase(it);
}

// Counts a use under the registry lock and hands out the pointer. The count lets callbacks run
// without the lock while CloseAndClear can still see that the UI is busy. Each non-null result
// needs one ReleaseUI.
TRtcAbsPDesktopControlUI* TRtcPDesktopControl::AcquireUI(const std::string& UserName) {
  std::lock_guard lock(CSUI);
  auto it = UIs.find(UpperName(UserName));
  if (it == UIs.end() || !it->second.ui) return nullptr;
  ++it->second.ui->FLocked;
  return it->second.ui;
}

void TRtcPDesktopControl::ReleaseUI(TRtcAbsPDesktopControlUI& ui) {
  bool finish = false;
  {
    std::lock_guard lock(CSUI);
    // With two uses of a cleared UI, the first release takes FLocked to 1 and does nothing more;
    // the second takes it to 0 and triggers DoLogOut. That call is made after the lock is dropped.
    finish = --ui.FLocked == 0 && ui.FCleared;
  }
  // A UI cleared while in use is finished by its last use.
  if (finish) ui.DoLogOut(nullptr);
}

bool TRtcPDesktopControl::UseUI(const std::string& UserName,
                                const std::function<void(TRtcAbsPDesktopControlUI&)>& notify) {
  TRtcAbsPDesktopControlUI* ui = AcquireUI(UserName);
  if (!ui) return false;
  // The use must be given back when the callback throws too; a count stuck above zero would make
  // CloseAndClear report the UI as busy for good.
  try {
    notify(*ui);
  } catch (...) {
    ReleaseUI(*ui);
    throw;
  }
  ReleaseUI(*ui);
  return true;
}

void TRtcPDesktopControl::UseEveryUI(const std::function<void(TRtcAbsPDesktopControlUI&)>& notify) {
  // Works on a snapshot whose UIs are all counted as used, so callbacks may register or remove UIs
  // without disturbing the loop.
  std::vector<TRtcAbsPDesktopControlUI*> inUse;
  {
    std::lock_guard lock(CSUI);
    for (auto& [key, reg] : UIs) {
      ++reg.ui->FLocked;
      inUse.push_back(reg.ui);
    }
  }
  // Index of the first UI still held. If notify throws at index 1 of 3, UI 0 is already released
  // and the handler releases 1 and 2.
  size_t released = 0;
  try {
    for (; released < inUse.size(); ++released) {
      notify(*inUse[released]);
      ReleaseUI(*inUse[released]);
    }
  } catch (...) {
    for (; released < inUse.size(); ++released) ReleaseUI(*inUse[released]);
    throw;
  }
}

// ---------------------------------------------------------------- state

TRtcPDesktopHostParams TRtcPDesktopControl::HostParams() const {
  std::lock_guard lock(ModuleStateLock());
  return hostParams_;
}

bool TRtcPDesktopControl::InControl(const std::string& UserName) const {
  std::lock_guard lock(ModuleStateLock());
  const TRtcValue& v = FInControl[UserName];
  // A user without an entry counts as not in control.
  return v.kind() == ValueKind::Boolean && v.asBoolean();
}

std::string TRtcPDesktopControl::StoredClipboard(const std::string& UserName) const {
  std::lock_guard lock(ModuleStateLock());
  return Clipboards.asString(UserName);
}

void TRtcPDesktopControl::SetInControl(const std::string& User, bool open) {
  std::lock_guard lock(ModuleStateLock());
  FInControl.setBoolean(User, open);
}

// ---------------------------------------------------------------- client notices

void TRtcPDesktopControl::ResetSubscribers() {
  // Runs before the lock is taken, so the base class does its own reset without this function
  // holding the state lock.
  TRtcPModule::ResetSubscribers();
  std::lock_guard lock(ModuleStateLock());
  Clipboards.clear();
  // Until they are admitted again, users fail InControl and their pictures and clipboard data are
  // dropped.
  FInControl.clear();
}

void TRtcPDesktopControl::HandleLogOut(TRtcConnection* Sender) {
  // The notice concerns the connection and not one user, so it goes to all registered UIs.
  UseEveryUI([&](TRtcAbsPDesktopControlUI& ui) { ui.DoLogOut(Sender); });
}

void TRtcPDesktopControl::HandleError(TRtcConnection* Sender, const TRtcValue&) {
  UseEveryUI([&](TRtcAbsPDesktopControlUI& ui) { ui.DoError(Sender); });
}

void TRtcPDesktopControl::HandleFatalError(TRtcConnection* Sender, const TRtcValue&) {
  UseEveryUI([&](TRtcAbsPDesktopControlUI& ui) { ui.DoError(Sender); });
}

// The host admits a viewer into "idesk", sends it the first picture there and
// moves it to "desk".
void TRtcPDesktopControl::HandleJoinedUsersGroup(TRtcConnection* Sender, const std::string& Group,
                                                 const std::string& User) {
  // Joining the viewing group only marks the user active. The access question is asked on joining
  // the waiting group, and not again for a user who is already active.
  if (SameName(Group, group::kViewing)) {
    SetSubscriberActive(User, true);
  } else if (SameName(Group, group::kWaiting) && !SubscriberActive(User)) {
    if (FireQueryAccess(Sender, User)) {
      // Set before the UI opens, because HandleUserData drops "desk" messages from users who are
      // not in control.
      SetInControl(User, true);
      FireNewUser(Sender, User);
      DesktopOpen(Sender, User);
    } else {
      Close(User, Sender);
    }
  }
}

void TRtcPDesktopControl::HandleLeftUsersGroup(TRtcConnection* Sender, const std::string& Group,
                                               const std::string& User) {
  // Leaving the waiting group while active is the move on to viewing, so it closes nothing.
  // Leaving the viewing group also clears the active flag, and closes only if SetSubscriberActive
  // returns true.
  bool closed = (SameName(Group, group::kWaiting) && !SubscriberActive(User)) ||
                (SameName(Group, group::kViewing) && SetSubscriberActive(User, false));
  if (!closed) return;
  // Control ends before the close callbacks run, so pictures that arrive meanwhile are no longer
  // passed on.
  SetInControl(User, false);
  DesktopClose(Sender, User);
  FireOldUser(Sender, User);
}

void TRtcPDesktopControl::RaiseUserEvent(TRtcConnection* Sender, const char* name, const TRtcPDesktopEvent& handler,
                                         const std::string& User) {
  if (!handler) return;
  TRtcValue data = TRtcValue::Text(User);
  CallEvent(Sender, name, [&](TRtcValue&) { handler(*this, User); }, data);
}

void TRtcPDesktopControl::DesktopOpen(TRtcConnection* Sender, const std::string& User) {
  RaiseUserEvent(Sender, "DesktopOpen", On_DesktopOpen, User);
  // If the user has no UI yet, OnNewUI gives the application a chance to register one, and the
  // open is tried once more. If there is still none, the session stays open without a UI.
  if (UseUI(User, [&](TRtcAbsPDesktopControlUI& ui) { ui.DoOpen(Sender); })) return;
  RaiseUserEvent(Sender, "NewUI", OnNewUI, User);
  UseUI(User, [&](TRtcAbsPDesktopControlUI& ui) { ui.DoOpen(Sender); });
}

void TRtcPDesktopControl::DesktopClose(TRtcConnection* Sender, const std::string& User) {
  RaiseUserEvent(Sender, "DesktopClose", On_DesktopClose, User);
  UseUI(User, [&](TRtcAbsPDesktopControlUI& ui) { ui.DoClose(Sender); });
}

void TRtcPDesktopControl::DesktopData(TRtcConnection* Sender, const std::string& User, std::string_view screen,
                                      std::string_view cursor) {
  if (On_DesktopData) {
    TRtcValue data = TRtcValue::Text(User);
    // The call runs on a copy, so a handler that replaces On_DesktopData does not destroy the
    // function being executed.
    auto handler = On_DesktopData;
    CallEvent(Sender, "DesktopData", [&](TRtcValue&) { handler(*this, User, screen, cursor); }, data);
  }
  UseUI(User, [&](TRtcAbsPDesktopControlUI& ui) { ui.DoData(Sender, screen, cursor); });
}

// ---------------------------------------------------------------- data from hosts

void TRtcPDesktopControl::HandleUserData(TRtcConnection* Sender, const std::string& User,
                                         const TRtcFunctionInfo& Data) {
  const std::string& name = Data.FunctionName();
  // Host parameters are taken without the InControl check that guards pictures and clipboard data.
  if (SameName(name, msg::kHostParams)) {
    TakeHostParams(Data);
  } else if (SameName(name, msg::kDesk)) {
    if (Data.empty() || !InControl(User)) return;
    std::string_view init = BytesParam(Data, param::kInit), next = BytesParam(Data, param::kNext),
                     cursor = BytesParam(Data, param::kCursor);
    // A message gives at most one screen payload: "init" wins over "next" when both are present.
    // The cursor travels with either, or alone with an empty screen.
    if (!init.empty())
      DesktopData(Sender, User, init, cursor);
    else if (!next.empty())
      DesktopData(Sender, User, next, cursor);
    else if (!cursor.empty())
      DesktopData(Sender, User, {}, cursor);
  } else if (SameName(name, msg::kClipboard)) {
    // Without this check a host that was not admitted could overwrite the local clipboard.
    if (InControl(User)) TakeClipboard(User, Data);
  }
}

void TRtcPDesktopControl::TakeHostParams(const TRtcFunctionInfo& Data) {
  // A field changes only when its parameter is present with the expected kind, so a partial
  // message keeps the other settings as they were.
  auto integer = [&](std::string_view name, auto& field) {
    if (Data.kindOf(name) == ValueKind::Integer) field = static_cast<std::remove_reference_t<decltype(field)>>(Data.asInteger(name));
  };
  auto boolean = [&](std::string_view name, bool& field) {
    if (Data.kindOf(name) == ValueKind::Boolean) field = Data.asBoolean(name);
  };
  // One lock spans all the fields, so HostParams never copies a half-updated set.
  std::lock_guard lock(ModuleStateLock());
  TRtcPDesktopHostParams& p = hostParams_;
  integer(param::kColor, p.ColorLimit);
  integer(param::kColorLow, p.ColorLowLimit);
  integer(param::kColorPercent, p.ColorReducePercent);
  integer(param::kFrame, p.FrameRate);
  boolean(param::kMirror, p.UseMirrorDriver);
  ValueKind encoderKind = Data.kindOf(param::kEncoderClassName);
  if (encoderKind == ValueKind::Text || encoderKind == ValueKind::String)
    p.EncoderClassName = Data.asText(param::kEncoderClassName);
  boolean(param::kMouseDriver, p.UseMouseDriver);
  integer(param::kScreenBlocks, p.SendScreenInBlocks);
  integer(param::kScreenBlocks2, p.SendScreenRefineBlocks);
  integer(param::kScreen2Delay, p.SendScreenRefineDelay);
  integer(param::kScreenLimit, p.SendScreenSizeLimit);
  boolean(param::kMonitors, p.CaptureAllMonitors);
  boolean(param::kLayered, p.CaptureLayeredWindows);
}

void TRtcPDesktopControl::TakeClipboard(const std::string& User, const TRtcFunctionInfo& Data) {
  // An owned copy, since the value is stored beyond the life of the message.
  std::string packed(BytesParam(Data, param::kClipboardData));
  // Held over both steps, so with two messages at once the system clipboard and the stored value
  // cannot end up in a different order.
  std::lock_guard lock(ModuleStateLock());
  // A value that does not unpack is neither stored nor written.
  UnpackToClipboard(clipboard_, packed);
  Clipboards.setString(User, std::move(packed));
}

// ---------------------------------------------------------------- TRtcAbsPDesktopControlUI

TRtcAbsPDesktopControlUI::~TRtcAbsPDesktopControlUI() {
  // Unlinking takes this UI out of the registry, which would otherwise keep a dangling pointer. An
  // exception leaving a destructor would end the program, so it is swallowed.
  try {
    setModule(nullptr);
  } catch (...) {
  }
}

std::string TRtcAbsPDesktopControlUI::UserName() const {
  std::lock_guard lock(userNameLock_);
  return FUserName;
}

// Gives the module only when there is also a user name, since each request needs both; userName is
// filled in either way.
TRtcPDesktopControl* TRtcAbsPDesktopControlUI::LinkedModule(std::string& userName) const {
  userName = UserName();
  TRtcPDesktopControl* module = FModule.load();
  return userName.empty() ? nullptr : module;
}

void TRtcAbsPDesktopControlUI::setModule(TRtcPDesktopControl* module) {
  TRtcPDesktopControl* old = FModule.load();
  if (old == module) return;
  std::string name = UserName();
  // Checked before anything changes, so a refused link leaves the present state intact.
  if (module && name.empty()) throw std::invalid_argument(kSetUserNameBeforeLinking);
  if (old) {
    bool cleared;
    {
      std::lock_guard lock(old->UIRegistryLock());
      // A cleared UI was already unregistered by CloseAndClear. Resetting the flag also stops a
      // pending last release from calling DoLogOut on a UI that has since been linked anew.
      cleared = FCleared;
      FCleared = false;
    }
    if (!cleared) old->UnregisterUI(name, *this);
  } else {
    FCleared = false;
  }
  FModule.store(module);
  if (module) module->RegisterUI(name, *this);
}

void TRtcAbsPDesktopControlUI::setUserName(const std::string& name) {
  TRtcPDesktopControl* module = FModule.load();
  std::string old = UserName();
  if (old == name) return;
  if (module && name.empty()) throw std::invalid_argument(kCanNotClearUserNameWhileLinked);
  // The registry is keyed by name, so the old entry must go before the name changes. Until
  // RegisterUI below, notices for this user find no UI.
  if (module) module->UnregisterUI(old, *this);
  {
    std::lock_guard lock(userNameLock_);
    FUserName = name;
  }
  if (module) module->RegisterUI(name, *this);
}

bool TRtcAbsPDesktopControlUI::CloseAndClear(TRtcConnection*) {
  std::string name;
  TRtcPDesktopControl* module = LinkedModule(name);
  if (!module) return true;
  {
    std::lock_guard lock(module->UIRegistryLock());
    if (FCleared) return true;
  }
  // Unregistering comes first: from here on AcquireUI cannot find this UI, so only uses already
  // under way remain to be counted.
  module->UnregisterUI(name, *this);
  module->Close(name, nullptr);
  std::lock_guard lock(module->UIRegistryLock());
  if (FLocked == 0) {
    FModule.store(nullptr);
    return true;
  }
  // Callbacks are still running, so the end is deferred: the ReleaseUI that brings FLocked to 0
  // calls DoLogOut. False tells the caller that the UI is still in use.
  FCleared = true;
  return false;
}

void TRtcAbsPDesktopControlUI::Open(TRtcConnection* Sender) {
  std::string name;
  // This and the forwarders that follow send under the UI's own user name, and silently do nothing
  // while it has no name or no module.
  if (TRtcPDesktopControl* m = LinkedModule(name)) m->Open(name, Sender);
}

void TRtcAbsPDesktopControlUI::Close(TRtcConnection* Sender) {
  std::string name;
  if (TRtcPDesktopControl* m = LinkedModule(name)) m->Close(name, Sender);
}

void TRtcAbsPDesktopControlUI::ControlStart(TRtcConnection* Sender) {
  std::string name;
  if (TRtcPDesktopControl* m = LinkedModule(name)) m->ControlStart(name, Sender);
}

void TRtcAbsPDesktopControlUI::ControlStop(TRtcConnection* Sender) {
  std::string name;
  if (TRtcPDesktopControl* m = LinkedModule(name)) m->ControlStop(name, Sender);
}

void TRtcAbsPDesktopControlUI::SendMouseDown(int X, int Y, TShiftState Shift, TMouseButton Button,
                                             TRtcConnection* Sender) {
  std::string name;
  if (TRtcPDesktopControl* m = LinkedModule(name)) m->SendMouseDown(name, X, Y, Shift, Button, Sender);
}

void TRtcAbsPDesktopControlUI::SendMouseUp(int X, int Y, TShiftState Shift, TMouseButton Button,
                                           TRtcConnection* Sender) {
  std::string name;
  if (TRtcPDesktopControl* m = LinkedModule(name)) m->SendMouseUp(name, X, Y, Shift, Button, Sender);
}

void TRtcAbsPDesktopControlUI::SendMouseMove(int X, int Y, TShiftState Shift, TRtcConnection* Sender) {
  std::string name;
  if (TRtcPDesktopControl* m = LinkedModule(name)) m->SendMouseMove(name, X, Y, Shift, Sender);
}

void TRtcAbsPDesktopControlUI::SendMouseWheel(int Wheel, TShiftState Shift, TRtcConnection* Sender) {
  std::string name;
  if (TRtcPDesktopControl* m = LinkedModule(name)) m->SendMouseWheel(name, Wheel, Shift, Sender);
}

void TRtcAbsPDesktopControlUI::SendKeyDown(std::uint16_t Key, TShiftState Shift, std::uint32_t ScanCode,
                                           TRtcConnection* Sender) {
  std::string name;
  // MapKeys() is read for each key event, so a new setting applies from the next key on.
  if (TRtcPDesktopControl* m = LinkedModule(name)) m->SendKeyDown(name, MapKeys(), Key, Shift, ScanCode, Sender);
}

void TRtcAbsPDesktopControlUI::SendKeyUp(std::uint16_t Key, TShiftState Shift, std::uint32_t ScanCode,
                                         TRtcConnection* Sender) {
  std::string name;
  // A setting changed between press and release therefore reaches the module with different values
  // for the two events.
  if (TRtcPDesktopControl* m = LinkedModule(name)) m->SendKeyUp(name, MapKeys(), Key, Shift, ScanCode, Sender);
}

}  // namespace konvero
