// DesktopHost: the settings, their gateway parameters, "hostparams" and "chgdesk".
#include "desktop/host/desktop_host.h"
#include "portal/client/portal_client.h"

namespace konvero::desktop::host {

// A Boolean setting: the "chgdesk"/"hostparams" name (none for settings a viewer cannot change)
// and the gateway parameter, which for some holds the opposite of the property.
struct DesktopHost::StoredBool {
  const char* message;
  const char* stored;
  // Pointer to member, so that one table row can read a snapshot from CurrentSettings() as well as
  // write settings_ itself.
  bool Settings::*field;
  // True when the gateway parameter is the inverse of the field: g_allow_view = true is stored as
  // "NoViewDesktop" = false. Message values are never inverted, only stored ones.
  bool negated;
};

// An integer setting; `last` is the highest ordinal of its enumeration, or -1 for a plain number.
struct DesktopHost::StoredInt {
  const char* message;
  const char* stored;
  int Settings::*field;
  int last;
};

// In the order in which "chgdesk" applies them.
const DesktopHost::StoredInt DesktopHost::kStoredInts[] = {
    {"color", "ColorLimit", &Settings::g_color_limit, kColorLimitLast},
    {"colorlow", "LowColorLimit", &Settings::g_color_low_limit, kLowColorLimitLast},
    {"colorpercent", "ColorReducePercent", &Settings::g_color_reduce_percent, -1},
    {"frame", "FrameRate", &Settings::g_frame_rate, kFrameRateLast},
    {"scrblocks", "ScreenBlocks", &Settings::g_send_screen_in_blocks, kScreenBlocksLast},
    {"scrblocks2", "ScreenBlocks2", &Settings::g_send_screen_refine_blocks, kScreenBlocksLast},
    {"scr2delay", "Screen2Delay", &Settings::g_send_screen_refine_delay, -1},
    {"scrlimit", "ScreenLimit", &Settings::g_send_screen_size_limit, kScreenLimitLast},
};

// The stored names appear again as literals in the setters below. Both places must agree,
// otherwise a value is written under one name and looked up under another when parameters are
// loaded.
const DesktopHost::StoredBool DesktopHost::kStoredBools[] = {
    {nullptr, "NoViewDesktop", &Settings::g_allow_view, true},
    {nullptr, "NoSuperViewDesktop", &Settings::g_allow_view_super, true},
    {nullptr, "NoControlDesktop", &Settings::g_allow_control, true},
    {nullptr, "NoSuperControlDesktop", &Settings::g_allow_control_super, true},
    {nullptr, "ScreenRegion", &Settings::g_full_screen, true},
    {"mirror", "MirrorDriver", &Settings::g_use_mirror_driver, false},
    {"mouse", "MouseDriver", &Settings::g_use_mouse_driver, false},
    {"monitors", "AllMonitors", &Settings::g_capture_all_monitors, false},
    {"layered", "LayeredWindows", &Settings::g_capture_layered_windows, false},
};

namespace {

// Shared by SetGEncoderClassName and LoadParams, because the encoder name is text and has no row
// in either table.
constexpr const char* kEncoderClassNameParam = "EncoderClassName";

// The upper bound is inclusive: with last = 3, the values 0 to 3 pass and 4 or -1 fail. With last
// = -1 every integer passes, negative ones too.
bool InRange(int value, int last) {
  return last < 0 || (value >= 0 && value <= last);
}

}  // namespace

// ------------------------------------------------------------------ reading

DesktopHost::Settings DesktopHost::CurrentSettings() const {
  // The whole structure is copied under the lock, so the caller can read it without holding
  // anything. Two separate calls may see different states; code that needs several settings to
  // match each other should take one copy, as SendHostParams does.
  std::lock_guard lock(ModuleStateLock());
  return settings_;
}

bool DesktopHost::GwStoreParams() const {
  return CurrentSettings().gw_store_params;
}
bool DesktopHost::AccessControl() const {
  return CurrentSettings().access_control;
}
bool DesktopHost::GAllowView() const {
  return CurrentSettings().g_allow_view;
}
bool DesktopHost::GAllowViewSuper() const {
  return CurrentSettings().g_allow_view_super;
}
bool DesktopHost::GAllowControl() const {
  return CurrentSettings().g_allow_control;
}
bool DesktopHost::GAllowControlSuper() const {
  return CurrentSettings().g_allow_control_super;
}
bool DesktopHost::GConfirmAllLogins() const {
  return CurrentSettings().g_confirm_all_logins;
}
ScreenBlocks DesktopHost::GSendScreenInBlocks() const {
  // Enumerations are kept as plain int ordinals in Settings so that kStoredInts can address them
  // all through one member pointer type. The cast back happens only in these getters.
  return static_cast<ScreenBlocks>(CurrentSettings().g_send_screen_in_blocks);
}
ScreenBlocks DesktopHost::GSendScreenRefineBlocks() const {
  return static_cast<ScreenBlocks>(CurrentSettings().g_send_screen_refine_blocks);
}
int DesktopHost::GSendScreenRefineDelay() const {
  return CurrentSettings().g_send_screen_refine_delay;
}
ScreenLimit DesktopHost::GSendScreenSizeLimit() const {
  return static_cast<ScreenLimit>(CurrentSettings().g_send_screen_size_limit);
}
bool DesktopHost::GUseMirrorDriver() const {
  return CurrentSettings().g_use_mirror_driver;
}
bool DesktopHost::GUseMouseDriver() const {
  return CurrentSettings().g_use_mouse_driver;
}
bool DesktopHost::GCaptureLayeredWindows() const {
  return CurrentSettings().g_capture_layered_windows;
}
bool DesktopHost::GCaptureAllMonitors() const {
  return CurrentSettings().g_capture_all_monitors;
}
ColorLimit DesktopHost::GColorLimit() const {
  return static_cast<ColorLimit>(CurrentSettings().g_color_limit);
}
LowColorLimit DesktopHost::GColorLowLimit() const {
  return static_cast<LowColorLimit>(CurrentSettings().g_color_low_limit);
}
int DesktopHost::GColorReducePercent() const {
  return CurrentSettings().g_color_reduce_percent;
}
FrameRate DesktopHost::GFrameRate() const {
  return static_cast<FrameRate>(CurrentSettings().g_frame_rate);
}
bool DesktopHost::GFullScreen() const {
  return CurrentSettings().g_full_screen;
}
Rect DesktopHost::screen_rect() const {
  return CurrentSettings().screen_rect;
}
std::string DesktopHost::GEncoderClassName() const {
  return CurrentSettings().g_encoder_class_name;
}

// ------------------------------------------------------------------ plain settings

void DesktopHost::SetGwStoreParams(bool value) {
  // Changes only the switch: nothing is sent to or read from the gateway here. From now on it
  // decides whether the setters store their values and whether LoadParams takes any over.
  std::lock_guard lock(ModuleStateLock());
  settings_.gw_store_params = value;
}

void DesktopHost::SetAccessControl(bool value) {
  // Local to this object: the field has no row in the tables, so it is not stored at the gateway,
  // loaded from it or changed by "chgdesk".
  std::lock_guard lock(ModuleStateLock());
  settings_.access_control = value;
}

void DesktopHost::SetGConfirmAllLogins(bool value) {
  std::lock_guard lock(ModuleStateLock());
  settings_.g_confirm_all_logins = value;
}

void DesktopHost::SetScreenRect(const Rect& value) {
  std::lock_guard lock(ModuleStateLock());
  settings_.screen_rect = value;
}

// ------------------------------------------------------------------ stored settings

void DesktopHost::StoreParam(const char* name, pack::Value value) {
  // Without a client the value is not stored, yet the calling setter still updates settings_.
  if (portal::client::PortalClientBase* client = Client()) client->ParamSet(nullptr, name, std::move(value));
}

// Takes the value in the sense of the field, not of the gateway parameter. An unchanged value
// returns early and sends nothing. Otherwise the parameter is stored first and the field written
// afterwards, in a second locked section, so that the client is not called from inside the first
// one.
void DesktopHost::SetStoredBool(bool Settings::*field, const char* stored_name, bool negated, bool value) {
  bool store;
  {
    std::lock_guard lock(ModuleStateLock());
    if (settings_.*field == value) return;
    store = settings_.gw_store_params;
  }
  // Only the stored copy is inverted: SetGAllowView(false) sends "NoViewDesktop" = true, while
  // g_allow_view becomes false below.
  if (store) StoreParam(stored_name, pack::Value::Boolean(negated ? !value : value));
  std::lock_guard lock(ModuleStateLock());
  settings_.*field = value;
}

// Same sequence as SetStoredBool, without inversion. The range is not checked here; ChangeDesktop
// does that with InRange before calling, and the typed setters pass an ordinal.
void DesktopHost::SetStoredInt(int Settings::*field, const char* stored_name, int value) {
  bool store;
  {
    std::lock_guard lock(ModuleStateLock());
    if (settings_.*field == value) return;
    store = settings_.gw_store_params;
  }
  if (store) StoreParam(stored_name, pack::Value::Integer(value));
  std::lock_guard lock(ModuleStateLock());
  settings_.*field = value;
}

void DesktopHost::SetGAllowView(bool v) {
  SetStoredBool(&Settings::g_allow_view, "NoViewDesktop", true, v);
}
void DesktopHost::SetGAllowViewSuper(bool v) {
  SetStoredBool(&Settings::g_allow_view_super, "NoSuperViewDesktop", true, v);
}
void DesktopHost::SetGAllowControl(bool v) {
  SetStoredBool(&Settings::g_allow_control, "NoControlDesktop", true, v);
}
void DesktopHost::SetGAllowControlSuper(bool v) {
  SetStoredBool(&Settings::g_allow_control_super, "NoSuperControlDesktop", true, v);
}
void DesktopHost::SetGFullScreen(bool v) {
  // Full screen and "ScreenRegion" are opposites: turning full screen on stores "ScreenRegion" =
  // false.
  SetStoredBool(&Settings::g_full_screen, "ScreenRegion", true, v);
}
void DesktopHost::SetGUseMirrorDriver(bool v) {
  SetStoredBool(&Settings::g_use_mirror_driver, "MirrorDriver", false, v);
}
void DesktopHost::SetGUseMouseDriver(bool v) {
  SetStoredBool(&Settings::g_use_mouse_driver, "MouseDriver", false, v);
}
void DesktopHost::SetGCaptureAllMonitors(bool v) {
  SetStoredBool(&Settings::g_capture_all_monitors, "AllMonitors", false, v);
}
void DesktopHost::SetGCaptureLayeredWindows(bool v) {
  SetStoredBool(&Settings::g_capture_layered_windows, "LayeredWindows", false, v);
}
void DesktopHost::SetGSendScreenInBlocks(ScreenBlocks v) {
  SetStoredInt(&Settings::g_send_screen_in_blocks, "ScreenBlocks", Ordinal(v));
}
void DesktopHost::SetGSendScreenRefineBlocks(ScreenBlocks v) {
  SetStoredInt(&Settings::g_send_screen_refine_blocks, "ScreenBlocks2", Ordinal(v));
}
void DesktopHost::SetGSendScreenRefineDelay(int v) {
  SetStoredInt(&Settings::g_send_screen_refine_delay, "Screen2Delay", v);
}
void DesktopHost::SetGSendScreenSizeLimit(ScreenLimit v) {
  SetStoredInt(&Settings::g_send_screen_size_limit, "ScreenLimit", Ordinal(v));
}
void DesktopHost::SetGColorLimit(ColorLimit v) {
  SetStoredInt(&Settings::g_color_limit, "ColorLimit", Ordinal(v));
}
void DesktopHost::SetGColorLowLimit(LowColorLimit v) {
  SetStoredInt(&Settings::g_color_low_limit, "LowColorLimit", Ordinal(v));
}
void DesktopHost::SetGColorReducePercent(int v) {
  SetStoredInt(&Settings::g_color_reduce_percent, "ColorReducePercent", v);
}
void DesktopHost::SetGFrameRate(FrameRate v) {
  SetStoredInt(&Settings::g_frame_rate, "FrameRate", Ordinal(v));
}

void DesktopHost::SetGEncoderClassName(const std::string& value) {
  bool store;
  {
    std::lock_guard lock(ModuleStateLock());
    // The same name again ends here, which also leaves the mirror driver setting as it is.
    if (settings_.g_encoder_class_name == value) return;
    store = settings_.gw_store_params;
  }
  if (store) StoreParam(kEncoderClassNameParam, pack::Value::Text(value));
  {
    std::lock_guard lock(ModuleStateLock());
    settings_.g_encoder_class_name = value;
  }
  // A new encoder name switches the mirror driver off, and stores that too if it was on and
  // storing is enabled. The call comes after the locked block because the setter takes the module
  // lock itself.
  SetGUseMirrorDriver(false);
}

// ------------------------------------------------------------------ loaded parameters

void DesktopHost::HandleParams(pack::Connection*, const pack::Value& data) {
  {
    // The clipboards have their own mutex. Each lock gets its own block, so the two are not held
    // together here.
    std::lock_guard lock(c_s2_);
    clipboards_.Clear();
  }
  {
    std::lock_guard lock(ModuleStateLock());
    // Set for every parameter message, even if the data is not a record or LoadParams ignores it.
    restart_requested_ = true;
  }
  if (data.Kind() == pack::ValueKind::kRecord) LoadParams(data.AsRecord());
}

void DesktopHost::LoadParams(const pack::Record& params) {
  // Writes settings_ directly instead of using the setters, so loaded values are not sent back to
  // the gateway. One lock spans the whole load, so CurrentSettings() never returns a half-loaded
  // set.
  std::lock_guard lock(ModuleStateLock());
  // A record with a single field is not a complete set of parameters.
  if (!settings_.gw_store_params || params.Count() <= 1) return;
  for (const StoredBool& b : kStoredBools) {
    const pack::Value& v = params[b.stored];
    // A value of another kind leaves the setting untouched. Inverted rows are turned back here:
    // "NoViewDesktop" = true gives g_allow_view = false.
    if (v.Kind() == pack::ValueKind::kBoolean)
      settings_.*b.field = b.negated ? !v.AsBoolean() : v.AsBoolean();
  }
  for (const StoredInt& n : kStoredInts) {
    const pack::Value& v = params[n.stored];
    // An ordinal outside its enumeration is ignored, not clamped, so the previous value stays in
    // force.
    if (v.Kind() == pack::ValueKind::kInteger && InRange(v.AsInteger(), n.last))
      settings_.*n.field = v.AsInteger();
  }
  const pack::Value& encoder = params[kEncoderClassNameParam];
  // Unlike SetGEncoderClassName, loading a name does not touch the mirror driver, which keeps the
  // value loaded from its own parameter.
  if (encoder.Kind() == pack::ValueKind::kText || encoder.Kind() == pack::ValueKind::kString)
    settings_.g_encoder_class_name = encoder.AsText();
}

// ------------------------------------------------------------------ "hostparams" and "chgdesk"

void DesktopHost::SendHostParams(pack::Connection* sender, const std::string& user) {
  // One copy for the whole reply, so its fields belong to the same moment even if another thread
  // changes settings meanwhile.
  const Settings s = CurrentSettings();
  pack::FunctionCall reply{std::string(msg::kHostParams)};
  reply.SetInteger(param::kColor, s.g_color_limit);
  reply.SetInteger(param::kColorLow, s.g_color_low_limit);
  reply.SetInteger(param::kFrame, s.g_frame_rate);
  reply.SetInteger(param::kScreenBlocks, s.g_send_screen_in_blocks);
  reply.SetInteger(param::kScreenBlocks2, s.g_send_screen_refine_blocks);
  reply.SetInteger(param::kScreenLimit, s.g_send_screen_size_limit);
  reply.SetInteger(param::kColorPercent, s.g_color_reduce_percent);
  reply.SetInteger(param::kScreen2Delay, s.g_send_screen_refine_delay);
  // Booleans go out in the sense of the field. Only those with a message name in kStoredBools are
  // reported; the view, control and full screen settings are left out.
  reply.SetBoolean(param::kMirror, s.g_use_mirror_driver);
  reply.SetBoolean(param::kMouseDriver, s.g_use_mouse_driver);
  reply.SetBoolean(param::kMonitors, s.g_capture_all_monitors);
  reply.SetBoolean(param::kLayered, s.g_capture_layered_windows);
  reply.SetText(param::kEncoderClassName, s.g_encoder_class_name);
  if (portal::client::PortalClientBase* client = Client()) client->SendToUser(sender, user, std::move(reply));
}

// Applies the integers first, then the booleans, then the encoder name. Each field stands alone:
// one that is unusable is skipped and the others still take effect. Returns true if at least one
// setting got a new value.
bool DesktopHost::ChangeDesktop(const pack::FunctionCall& data) {
  bool changed = false;
  for (const StoredInt& n : kStoredInts) {
    const pack::Value& v = data[n.message];
    if (v.Kind() != pack::ValueKind::kInteger || !InRange(v.AsInteger(), n.last)) continue;
    // SetStoredInt makes the same comparison but does not report its outcome, so it is repeated
    // here to keep the result false when a message only repeats current values.
    if (CurrentSettings().*n.field == v.AsInteger()) continue;
    SetStoredInt(n.field, n.stored, v.AsInteger());
    changed = true;
  }
  for (const StoredBool& b : kStoredBools) {
    // Must come before the lookup, which needs a name. It also keeps the view and control
    // permissions and the full screen setting out of reach of this message.
    if (b.message == nullptr) continue;
    const pack::Value& v = data[b.message];
    if (v.Kind() != pack::ValueKind::kBoolean || CurrentSettings().*b.field == v.AsBoolean()) continue;
    SetStoredBool(b.field, b.stored, b.negated, v.AsBoolean());
    changed = true;
  }
  // Handled last on purpose of order: a message with both "mirror" = true and a new encoder name
  // ends with the mirror driver off, since SetGEncoderClassName clears it after the loop has set
  // it.
  const pack::Value& encoder = data[param::kEncoderClassName];
  if (encoder.Kind() == pack::ValueKind::kString && encoder.Bytes() != GEncoderClassName()) {
    SetGEncoderClassName(encoder.Bytes());
    changed = true;
  }
  return changed;
}

}  // namespace konvero::desktop::host
