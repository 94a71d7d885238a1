// The desktop control: UI registry, admission from the host's groups, and
// what arrives from hosts. Input and settings messages are in
// desktop_control_send.cpp.
#include "desktop/viewer/desktop_control.h"

#include <stdexcept>
#include <vector>

#include "desktop/protocol/clipboard_rows.h"
#include "portal/client/portal_client.h"

namespace konvero::desktop::viewer {

using namespace desktop;

namespace {

// A byte-string parameter; empty for a missing one or one of another kind.
std::string_view BytesParam(const pack::Record& data, std::string_view name) {
  // The result is a view and not a copy, so it must not outlive `data`.
  const pack::Value& v = data[name];
  return v.Kind() == pack::ValueKind::kString ? std::string_view(v.Bytes()) : std::string_view();
}

}  // namespace

DesktopControl::DesktopControl(platform::Clipboard& clipboard, const KeyboardMap& keyboard)
    : clipboard_(clipboard), keyboard_(keyboard) {}

DesktopControl::~DesktopControl() {
  // Leaves the client first, while the registry and the module state still exist.
  SetClient(nullptr);
  {
    std::lock_guard lock(csui_);
    // Clearing each UI's link means that its own later SetModule(nullptr) finds nothing to undo
    // and does not call into a destroyed module.
    for (auto& [key, reg] : u_is_)
      if (reg.ui) reg.ui->module_.store(nullptr);
    u_is_.clear();
  }
  // Taken only after the registry lock is released; the two are not needed together here.
  std::lock_guard lock(ModuleStateLock());
  chg_desktop_.reset();
}

// ---------------------------------------------------------------- UI registry

void DesktopControl::RegisterUI(const std::string& user_name, DesktopControlUIBase& ui) {
  // The last registration wins. Keys are upper-cased, so "Bob" and "BOB" share one entry, and a
  // different UI found there loses its link, which turns its forwarded operations into no-ops.
  std::lock_guard lock(csui_);
  Registration& reg = u_is_[pack::UpperName(user_name)];
  if (reg.ui && reg.ui != &ui) reg.ui->module_.store(nullptr);
  reg = Registration{user_name, &ui};
}

void DesktopControl::UnregisterUI(const std::string& user_name, const DesktopControlUIBase& ui) {
  std::lock_guard lock(csui_);
  auto it = u_is_.find(pack::UpperName(user_name));
  // Comparing the pointer keeps a UI that was displaced by another of the same name from removing
  // its successor's entry.
  if (it != u_is_.end() && it->second.ui == &ui) u_is_.erase(it);
}

// Looks up the UI and raises its use count under one lock, so CloseAndClear cannot miss the use.
// Every non-null result must be paired with one ReleaseUI.
DesktopControlUIBase* DesktopControl::AcquireUI(const std::string& user_name) {
  std::lock_guard lock(csui_);
  auto it = u_is_.find(pack::UpperName(user_name));
  if (it == u_is_.end() || !it->second.ui) return nullptr;
  ++it->second.ui->locked_;
  return it->second.ui;
}

void DesktopControl::ReleaseUI(DesktopControlUIBase& ui) {
  bool finish = false;
  {
    std::lock_guard lock(csui_);
    // CloseAndClear sets cleared_ under this same lock, so either it sees a count of zero and
    // unlinks the UI itself, or the last release sees the flag. With two uses running, the first
    // release leaves 1 and does nothing more; the second reaches 0 and finishes the UI. The
    // decision is made here but DoLogOut runs after the lock is gone, since a UI must not be
    // called under it.
    finish = --ui.locked_ == 0 && ui.cleared_;
  }
  // A UI cleared while in use is finished by its last use.
  if (finish) ui.DoLogOut(nullptr);
}

bool DesktopControl::UseUI(const std::string& user_name,
                           const std::function<void(DesktopControlUIBase&)>& notify) {
  DesktopControlUIBase* ui = AcquireUI(user_name);
  if (!ui) return false;
  try {
    notify(*ui);
  } catch (...) {
    // Without this release a throwing notification would leave the count above zero for good, and
    // CloseAndClear could never complete at once again.
    ReleaseUI(*ui);
    throw;
  }
  ReleaseUI(*ui);
  return true;
}

// Takes a use count on all registered UIs first and calls them afterwards without the lock, so a
// notification may register or unregister UIs without disturbing the loop.
void DesktopControl::UseEveryUI(const std::function<void(DesktopControlUIBase&)>& notify) {
  std::vector<DesktopControlUIBase*> in_use;
  {
    std::lock_guard lock(csui_);
    for (auto& [key, reg] : u_is_) {
      ++reg.ui->locked_;
      in_use.push_back(reg.ui);
    }
  }
  size_t released = 0;
  try {
    for (; released < in_use.size(); ++released) {
      notify(*in_use[released]);
      ReleaseUI(*in_use[released]);
    }
  } catch (...) {
    // `released` still names the UI whose notification threw. If that is index 1 of 3, UI 0 has
    // been released already and this loop releases 1 and 2.
    for (; released < in_use.size(); ++released) ReleaseUI(*in_use[released]);
    throw;
  }
}

// ---------------------------------------------------------------- state

DesktopHostParams DesktopControl::HostParams() const {
  std::lock_guard lock(ModuleStateLock());
  return host_params_;
}

bool DesktopControl::InControl(const std::string& user_name) const {
  std::lock_guard lock(ModuleStateLock());
  // A host with no entry fails the kind test and so counts as not open.
  const pack::Value& v = in_control_[user_name];
  return v.Kind() == pack::ValueKind::kBoolean && v.AsBoolean();
}

std::string DesktopControl::StoredClipboard(const std::string& user_name) const {
  std::lock_guard lock(ModuleStateLock());
  return clipboards_.AsString(user_name);
}

void DesktopControl::SetInControl(const std::string& user, bool open) {
  std::lock_guard lock(ModuleStateLock());
  in_control_.SetBoolean(user, open);
}

// ---------------------------------------------------------------- client notices

void DesktopControl::ResetSubscribers() {
  portal::client::PortalModule::ResetSubscribers();
  // The base class resets before this lock is taken. Once the records are empty, InControl is
  // false for every host, and "desk" data is dropped until a host admits the viewer anew.
  std::lock_guard lock(ModuleStateLock());
  clipboards_.Clear();
  in_control_.Clear();
}

void DesktopControl::HandleLogOut(pack::Connection* sender) {
  UseEveryUI([&](DesktopControlUIBase& ui) { ui.DoLogOut(sender); });
}

void DesktopControl::HandleError(pack::Connection* sender, const pack::Value&) {
  UseEveryUI([&](DesktopControlUIBase& ui) { ui.DoError(sender); });
}

void DesktopControl::HandleFatalError(pack::Connection* sender, const pack::Value&) {
  // Passed on just like an ordinary error; a UI cannot tell the two apart.
  UseEveryUI([&](DesktopControlUIBase& ui) { ui.DoError(sender); });
}

void DesktopControl::HandleReconnected(pack::Connection* sender) {
  std::vector<std::string> open;
  {
    std::lock_guard lock(ModuleStateLock());
    // A closed host keeps its entry with the value false, so the value has to be tested and not
    // just the presence of the name. The names are copied out because SendTo must run without the
    // lock.
    for (const auto& field : in_control_.Fields())
      if (field.value.Kind() == pack::ValueKind::kBoolean && field.value.AsBoolean())
        open.push_back(field.name);
  }
  // A bare "desk" from a viewer that watches already brings it a whole picture through "idesk".
  for (const std::string& host : open) SendTo(sender, host, pack::FunctionCall(std::string(msg::kDesk)));
}

// The host admits a viewer into "idesk", sends it the first picture there and
// moves it to "desk".
void DesktopControl::HandleJoinedUsersGroup(pack::Connection* sender, const std::string& group,
                                            const std::string& user) {
  // Joining the viewing group only marks the host active; the desktop was already opened when the
  // waiting group was joined. A host that is active and joins the waiting group again, as happens
  // when a whole picture is asked for anew, is skipped below, so it is neither queried nor opened
  // twice.
  if (pack::SameName(group, group::kViewing)) {
    SetSubscriberActive(user, true);
  } else if (pack::SameName(group, group::kWaiting) && !SubscriberActive(user)) {
    if (FireQueryAccess(sender, user)) {
      // Must come before DesktopOpen: HandleUserData drops screen data for a host that is not
      // marked open, and the first picture may follow closely.
      SetInControl(user, true);
      FireNewUser(sender, user);
      DesktopOpen(sender, user);
    } else {
      Close(user, sender);
    }
  }
}

void DesktopControl::HandleLeftUsersGroup(pack::Connection* sender, const std::string& group,
                                          const std::string& user) {
  // Leaving the waiting group while active is the normal move to the viewing group and closes
  // nothing; leaving it before that means the admission ended. This relies on the join of the
  // viewing group being handled before the leave of the waiting group. SetSubscriberActive runs
  // only for the viewing group, and its result decides whether that leave counts as a close.
  bool closed = (pack::SameName(group, group::kWaiting) && !SubscriberActive(user)) ||
                (pack::SameName(group, group::kViewing) && SetSubscriberActive(user, false));
  if (!closed) return;
  // Cleared first, so that data still arriving is dropped while the handlers run. The notices then
  // go out in the reverse of the opening order: desktop first, user last.
  SetInControl(user, false);
  DesktopClose(sender, user);
  FireOldUser(sender, user);
}

void DesktopControl::RaiseUserEvent(pack::Connection* sender, const char* name, const DesktopEvent& handler,
                                    const std::string& user) {
  if (!handler) return;
  pack::Value data = pack::Value::Text(user);
  // The lambda holds references to this call's arguments, so it is valid only until the call
  // returns.
  CallEvent(
      sender, name, [&](pack::Value&) { handler(*this, user); }, data);
}

void DesktopControl::DesktopOpen(pack::Connection* sender, const std::string& user) {
  RaiseUserEvent(sender, "DesktopOpen", on_desktop_open, user);
  // A UI that is already registered is opened directly. Otherwise on_new_ui gets the chance to
  // create and link one, and the second UseUI finds it; if none was linked, that call does nothing
  // and the session goes on without a UI.
  if (UseUI(user, [&](DesktopControlUIBase& ui) { ui.DoOpen(sender); })) return;
  RaiseUserEvent(sender, "NewUI", on_new_ui, user);
  UseUI(user, [&](DesktopControlUIBase& ui) { ui.DoOpen(sender); });
}

void DesktopControl::DesktopClose(pack::Connection* sender, const std::string& user) {
  RaiseUserEvent(sender, "DesktopClose", on_desktop_close, user);
  UseUI(user, [&](DesktopControlUIBase& ui) { ui.DoClose(sender); });
}

void DesktopControl::DesktopData(pack::Connection* sender, const std::string& user, std::string_view screen,
                                 std::string_view cursor) {
  if (on_desktop_data) {
    pack::Value data = pack::Value::Text(user);
    // Works on a copy, so a handler that assigns on_desktop_data anew does not destroy the
    // function it is running in.
    auto handler = on_desktop_data;
    CallEvent(
        sender, "DesktopData", [&](pack::Value&) { handler(*this, user, screen, cursor); }, data);
  }
  // `screen` and `cursor` point into the received message; a UI has to copy whatever it wants to
  // keep after DoData returns.
  UseUI(user, [&](DesktopControlUIBase& ui) { ui.DoData(sender, screen, cursor); });
}

// ---------------------------------------------------------------- data from hosts

void DesktopControl::HandleUserData(pack::Connection* sender, const std::string& user,
                                    const pack::FunctionCall& data) {
  const std::string& name = data.FunctionName();
  if (pack::SameName(name, msg::kHostParams)) {
    TakeHostParams(data);
  } else if (pack::SameName(name, msg::kDesk)) {
    // An empty "desk" carries no picture, and data from a host whose desktop is not open here is
    // dropped.
    if (data.empty() || !InControl(user)) return;
    std::string_view init = BytesParam(data, param::kInit), next = BytesParam(data, param::kNext),
                     cursor = BytesParam(data, param::kCursor);
    // A message yields at most one DesktopData call. The initial picture takes precedence over an
    // update, either one takes the cursor along, and a cursor alone is passed with an empty
    // screen.
    if (!init.empty())
      DesktopData(sender, user, init, cursor);
    else if (!next.empty())
      DesktopData(sender, user, next, cursor);
    else if (!cursor.empty())
      DesktopData(sender, user, {}, cursor);
  } else if (pack::SameName(name, msg::kClipboard)) {
    if (InControl(user)) TakeClipboard(user, data);
  } else if (pack::SameName(name, msg::kRemoved)) {
    if (InControl(user)) RaiseUserEvent(sender, "Removed", on_removed, user);
  }
}

void DesktopControl::TakeHostParams(const pack::FunctionCall& data) {
  // A parameter that is missing or of another kind leaves its field as it was, so a host may
  // report only some of its settings. The cast goes to the field's own type, which lets one lambda
  // serve enums and plain integers.
  auto integer = [&](std::string_view name, auto& field) {
    if (data.KindOf(name) == pack::ValueKind::kInteger)
      field = static_cast<std::remove_reference_t<decltype(field)>>(data.AsInteger(name));
  };
  auto boolean = [&](std::string_view name, bool& field) {
    if (data.KindOf(name) == pack::ValueKind::kBoolean) field = data.AsBoolean(name);
  };
  std::lock_guard lock(ModuleStateLock());
  DesktopHostParams& p = host_params_;
  integer(param::kColor, p.color_limit);
  integer(param::kColorLow, p.color_low_limit);
  integer(param::kColorPercent, p.color_reduce_percent);
  integer(param::kFrame, p.frame_rate);
  boolean(param::kMirror, p.use_mirror_driver);
  // The name is accepted both as text and as a byte string.
  pack::ValueKind encoder_kind = data.KindOf(param::kEncoderClassName);
  if (encoder_kind == pack::ValueKind::kText || encoder_kind == pack::ValueKind::kString)
    p.encoder_class_name = data.AsText(param::kEncoderClassName);
  boolean(param::kMouseDriver, p.use_mouse_driver);
  integer(param::kScreenBlocks, p.send_screen_in_blocks);
  integer(param::kScreenBlocks2, p.send_screen_refine_blocks);
  integer(param::kScreen2Delay, p.send_screen_refine_delay);
  integer(param::kScreenLimit, p.send_screen_size_limit);
  boolean(param::kMonitors, p.capture_all_monitors);
  boolean(param::kLayered, p.capture_layered_windows);
}

void DesktopControl::TakeClipboard(const std::string& user, const pack::FunctionCall& data) {
  // Copied out of the message because the stored clipboard outlives it.
  std::string packed(BytesParam(data, param::kClipboardData));
  std::lock_guard lock(ModuleStateLock());
  // A value that does not unpack is neither stored nor written.
  UnpackToClipboard(clipboard_, packed);
  clipboards_.SetString(user, std::move(packed));
}

// ---------------------------------------------------------------- DesktopControlUIBase

DesktopControlUIBase::~DesktopControlUIBase() {
  // An exception leaving a destructor would end the program, so a failure to unlink is swallowed
  // here.
  try {
    SetModule(nullptr);
  } catch (...) {
  }
}

std::string DesktopControlUIBase::UserName() const {
  std::lock_guard lock(user_name_lock_);
  return user_name_;
}

// Fills in `user_name` in any case, but returns a module only when the name is set too. The
// forwarding operations below rely on this to do nothing while the UI is unlinked.
DesktopControl* DesktopControlUIBase::LinkedModule(std::string& user_name) const {
  user_name = UserName();
  DesktopControl* module = module_.load();
  return user_name.empty() ? nullptr : module;
}

void DesktopControlUIBase::SetModule(DesktopControl* module) {
  DesktopControl* old = module_.load();
  if (old == module) return;
  std::string name = UserName();
  // Tested before anything changes, so a refused link leaves the UI as it was.
  if (module && name.empty()) throw std::invalid_argument(kSetUserNameBeforeLinking);
  if (old) {
    bool cleared;
    {
      std::lock_guard lock(old->UIRegistryLock());
      // A UI that went through CloseAndClear while in use has already left the registry, so it is
      // not unregistered a second time; the flag is reset to make the UI ready for another link.
      cleared = cleared_;
      cleared_ = false;
    }
    if (!cleared) old->UnregisterUI(name, *this);
  } else {
    cleared_ = false;
  }
  module_.store(module);
  if (module) module->RegisterUI(name, *this);
}

// Renaming a linked UI takes it out of the registry under the old name and enters it under the new
// one; in between, notifications for either name do not reach it. The comparison is exact, so
// going from "bob" to "Bob" registers again although the key stays the same.
void DesktopControlUIBase::SetUserName(const std::string& name) {
  DesktopControl* module = module_.load();
  std::string old = UserName();
  if (old == name) return;
  if (module && name.empty()) throw std::invalid_argument(kCanNotClearUserNameWhileLinked);
  if (module) module->UnregisterUI(old, *this);
  {
    // Held only for the assignment, so it is never held together with the registry lock that
    // RegisterUI takes.
    std::lock_guard lock(user_name_lock_);
    user_name_ = name;
  }
  if (module) module->RegisterUI(name, *this);
}

bool DesktopControlUIBase::CloseAndClear(pack::Connection*) {
  std::string name;
  DesktopControl* module = LinkedModule(name);
  if (!module) return true;
  {
    std::lock_guard lock(module->UIRegistryLock());
    if (cleared_) return true;
  }
  // Unregistering comes first so that no new use can begin; after that the count read below can
  // only fall.
  module->UnregisterUI(name, *this);
  module->Close(name, nullptr);
  std::lock_guard lock(module->UIRegistryLock());
  if (locked_ == 0) {
    module_.store(nullptr);
    return true;
  }
  // A module call is still inside the UI. The link stays in place, ReleaseUI calls DoLogOut when
  // the last use ends, and a later SetModule resets the flag.
  cleared_ = true;
  return false;
}

void DesktopControlUIBase::Open(pack::Connection* sender) {
  std::string name;
  if (DesktopControl* m = LinkedModule(name)) m->Open(name, sender);
}

void DesktopControlUIBase::Close(pack::Connection* sender) {
  std::string name;
  if (DesktopControl* m = LinkedModule(name)) m->Close(name, sender);
}

void DesktopControlUIBase::ControlStart(pack::Connection* sender) {
  std::string name;
  if (DesktopControl* m = LinkedModule(name)) m->ControlStart(name, sender);
}

void DesktopControlUIBase::ControlStop(pack::Connection* sender) {
  std::string name;
  if (DesktopControl* m = LinkedModule(name)) m->ControlStop(name, sender);
}

void DesktopControlUIBase::SendMouseDown(int x, int y, ShiftState shift, ViewerMouseButton button,
                                         pack::Connection* sender) {
  std::string name;
  if (DesktopControl* m = LinkedModule(name)) m->SendMouseDown(name, x, y, shift, button, sender);
}

void DesktopControlUIBase::SendMouseUp(int x, int y, ShiftState shift, ViewerMouseButton button,
                                       pack::Connection* sender) {
  std::string name;
  if (DesktopControl* m = LinkedModule(name)) m->SendMouseUp(name, x, y, shift, button, sender);
}

void DesktopControlUIBase::SendMouseMove(int x, int y, ShiftState shift, pack::Connection* sender) {
  std::string name;
  if (DesktopControl* m = LinkedModule(name)) m->SendMouseMove(name, x, y, shift, sender);
}

void DesktopControlUIBase::SendMouseWheel(int wheel, ShiftState shift, pack::Connection* sender) {
  std::string name;
  if (DesktopControl* m = LinkedModule(name)) m->SendMouseWheel(name, wheel, shift, sender);
}

void DesktopControlUIBase::SendKeyDown(std::uint16_t key, ShiftState shift, std::uint32_t scan_code,
                                       pack::Connection* sender) {
  std::string name;
  // MapKeys() is read for each event, so a changed setting applies from the next key press or
  // release on.
  if (DesktopControl* m = LinkedModule(name)) m->SendKeyDown(name, MapKeys(), key, shift, scan_code, sender);
}

void DesktopControlUIBase::SendKeyUp(std::uint16_t key, ShiftState shift, std::uint32_t scan_code,
                                     pack::Connection* sender) {
  std::string name;
  if (DesktopControl* m = LinkedModule(name)) m->SendKeyUp(name, MapKeys(), key, shift, scan_code, sender);
}

}  // namespace konvero::desktop::viewer
