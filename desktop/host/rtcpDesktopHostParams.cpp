// TRtcPDesktopHost: the settings, their gateway parameters, "hostparams" and "chgdesk".
#include "desktop/host/rtcpDesktopHost.h"
#include "portal/client/rtcPortalCli.h"

namespace konvero::desktop {

// A Boolean setting: the "chgdesk"/"hostparams" name (none for settings a viewer cannot change)
// and the gateway parameter, which for some holds the opposite of the property.
struct TRtcPDesktopHost::StoredBool {
  const char* message;
  const char* stored;
  // A pointer to member, so the loops in LoadParams and ChangeDesktop and the one setter
  // SetStoredBool can read and write whichever setting the row names, as settings_.*field.
  bool Settings::*field;
  // Applies to the gateway value only. GAllowView true, for example, is stored as NoViewDesktop
  // false, while a "chgdesk" value is compared and set as it arrives.
  bool negated;
};

// An integer setting; `last` is the highest ordinal of its enumeration, or -1 for a plain number.
struct TRtcPDesktopHost::StoredInt {
  const char* message;
  const char* stored;
  int Settings::*field;
  // ChangeDesktop and LoadParams check incoming numbers against this through InRange before they
  // touch the setting.
  int last;
};

// In the order in which "chgdesk" applies them.
const TRtcPDesktopHost::StoredInt TRtcPDesktopHost::kStoredInts[] = {
    {"color", "ColorLimit", &Settings::GColorLimit, kColorLimitLast},
    {"colorlow", "LowColorLimit", &Settings::GColorLowLimit, kLowColorLimitLast},
    {"colorpercent", "ColorReducePercent", &Settings::GColorReducePercent, -1},
    {"frame", "FrameRate", &Settings::GFrameRate, kFrameRateLast},
    {"scrblocks", "ScreenBlocks", &Settings::GSendScreenInBlocks, kScreenBlocksLast},
    {"scrblocks2", "ScreenBlocks2", &Settings::GSendScreenRefineBlocks, kScreenBlocksLast},
    {"scr2delay", "Screen2Delay", &Settings::GSendScreenRefineDelay, -1},
    {"scrlimit", "ScreenLimit", &Settings::GSendScreenSizeLimit, kScreenLimitLast},
};

// The stored names and the negated flags appear a second time in the property setters below. The
// two must agree: a setter saves under its own literal, LoadParams reads back under the name in
// this table, and a difference would lose the setting or invert it on the next load.
const TRtcPDesktopHost::StoredBool TRtcPDesktopHost::kStoredBools[] = {
    {nullptr, "NoViewDesktop", &Settings::GAllowView, true},
    {nullptr, "NoSuperViewDesktop", &Settings::GAllowView_Super, true},
    {nullptr, "NoControlDesktop", &Settings::GAllowControl, true},
    {nullptr, "NoSuperControlDesktop", &Settings::GAllowControl_Super, true},
    {nullptr, "ScreenRegion", &Settings::GFullScreen, true},
    {"mirror", "MirrorDriver", &Settings::GUseMirrorDriver, false},
    {"mouse", "MouseDriver", &Settings::GUseMouseDriver, false},
    {"monitors", "AllMonitors", &Settings::GCaptureAllMonitors, false},
    {"layered", "LayeredWindows", &Settings::GCaptureLayeredWindows, false},
};

namespace {

// The encoder name is text and fits neither table, so the setter and LoadParams handle it
// separately and share its gateway name here.
constexpr const char* kEncoderClassNameParam = "EncoderClassName";

// With last = 3 the values 0 to 3 pass and -1 or 4 fail. With last = -1 the first test already
// succeeds, so a plain number such as a delay or a percentage passes whatever its value.
bool InRange(int value, int last) {
  return last < 0 || (value >= 0 && value <= last);
}

}  // namespace

// ------------------------------------------------------------------ reading

TRtcPDesktopHost::Settings TRtcPDesktopHost::CurrentSettings() const {
  // The whole structure is copied under the lock, and the caller reads the copy after the lock is
  // released. Two calls in a row can therefore see different states; code that needs values that
  // belong together takes one copy, as SendHostParams does.
  std::lock_guard lock(ModuleStateLock());
  return settings_;
}

bool TRtcPDesktopHost::GwStoreParams() const {
  return CurrentSettings().GwStoreParams;
}
bool TRtcPDesktopHost::AccessControl() const {
  return CurrentSettings().AccessControl;
}
bool TRtcPDesktopHost::GAllowView() const {
  return CurrentSettings().GAllowView;
}
bool TRtcPDesktopHost::GAllowView_Super() const {
  return CurrentSettings().GAllowView_Super;
}
bool TRtcPDesktopHost::GAllowControl() const {
  return CurrentSettings().GAllowControl;
}
bool TRtcPDesktopHost::GAllowControl_Super() const {
  return CurrentSettings().GAllowControl_Super;
}
bool TRtcPDesktopHost::GConfirmAllLogins() const {
  return CurrentSettings().GConfirmAllLogins;
}
TrdScreenBlocks TRtcPDesktopHost::GSendScreenInBlocks() const {
  // Enumerations are kept as int so that one table type and one setter can serve them all; the
  // getter turns the ordinal back into its type.
  return static_cast<TrdScreenBlocks>(CurrentSettings().GSendScreenInBlocks);
}
TrdScreenBlocks TRtcPDesktopHost::GSendScreenRefineBlocks() const {
  return static_cast<TrdScreenBlocks>(CurrentSettings().GSendScreenRefineBlocks);
}
int TRtcPDesktopHost::GSendScreenRefineDelay() const {
  return CurrentSettings().GSendScreenRefineDelay;
}
TrdScreenLimit TRtcPDesktopHost::GSendScreenSizeLimit() const {
  return static_cast<TrdScreenLimit>(CurrentSettings().GSendScreenSizeLimit);
}
bool TRtcPDesktopHost::GUseMirrorDriver() const {
  return CurrentSettings().GUseMirrorDriver;
}
bool TRtcPDesktopHost::GUseMouseDriver() const {
  return CurrentSettings().GUseMouseDriver;
}
bool TRtcPDesktopHost::GCaptureLayeredWindows() const {
  return CurrentSettings().GCaptureLayeredWindows;
}
bool TRtcPDesktopHost::GCaptureAllMonitors() const {
  return CurrentSettings().GCaptureAllMonitors;
}
TrdColorLimit TRtcPDesktopHost::GColorLimit() const {
  return static_cast<TrdColorLimit>(CurrentSettings().GColorLimit);
}
TrdLowColorLimit TRtcPDesktopHost::GColorLowLimit() const {
  return static_cast<TrdLowColorLimit>(CurrentSettings().GColorLowLimit);
}
int TRtcPDesktopHost::GColorReducePercent() const {
  return CurrentSettings().GColorReducePercent;
}
TrdFrameRate TRtcPDesktopHost::GFrameRate() const {
  return static_cast<TrdFrameRate>(CurrentSettings().GFrameRate);
}
bool TRtcPDesktopHost::GFullScreen() const {
  return CurrentSettings().GFullScreen;
}
TRect TRtcPDesktopHost::ScreenRect() const {
  return CurrentSettings().ScreenRect;
}
std::string TRtcPDesktopHost::GEncoderClassName() const {
  return CurrentSettings().GEncoderClassName;
}

// ------------------------------------------------------------------ plain settings

void TRtcPDesktopHost::setGwStoreParams(bool value) {
  // Switching this on sends nothing by itself. It decides whether later changes go to the gateway
  // and whether LoadParams accepts what the gateway delivers.
  std::lock_guard lock(ModuleStateLock());
  settings_.GwStoreParams = value;
}

void TRtcPDesktopHost::setAccessControl(bool value) {
  // A local setting: it has no row in the tables, so it is neither sent to the gateway nor
  // overwritten by LoadParams.
  std::lock_guard lock(ModuleStateLock());
  settings_.AccessControl = value;
}

void TRtcPDesktopHost::setGConfirmAllLogins(bool value) {
  std::lock_guard lock(ModuleStateLock());
  settings_.GConfirmAllLogins = value;
}

void TRtcPDesktopHost::setScreenRect(const TRect& value) {
  std::lock_guard lock(ModuleStateLock());
  // The rectangle stays local, although GFullScreen, the switch beside it, is stored as
  // "ScreenRegion".
  settings_.ScreenRect = value;
}

// ------------------------------------------------------------------ stored settings

void TRtcPDesktopHost::StoreParam(const char* name, TRtcValue value) {
  // Call this without the module lock, since it enters the client. Without a client the value is
  // not sent, and the setter still keeps it locally.
  if (TAbsPortalClient* client = Client()) client->ParamSet(nullptr, name, std::move(value));
}

// Works in three steps: compare and read the store flag under the lock, send without it, then take
// it again to write the field. The gap is there because the lock must not be held during a client
// call. As the field is written last, an exception from the client leaves the old value in place.
void TRtcPDesktopHost::SetStoredBool(bool Settings::*field, const char* storedName, bool negated,
                                     bool value) {
  bool store;
  {
    std::lock_guard lock(ModuleStateLock());
    // An unchanged value ends here, before any gateway traffic.
    if (settings_.*field == value) return;
    store = settings_.GwStoreParams;
  }
  // setGAllowView(false) arrives with negated true and sends NoViewDesktop = true; the field
  // itself then becomes false.
  if (store) StoreParam(storedName, TRtcValue::Boolean(negated ? !value : value));
  std::lock_guard lock(ModuleStateLock());
  settings_.*field = value;
}

// Follows the same steps as SetStoredBool. It does not check the range, so a caller with a number
// from outside must do that first, as ChangeDesktop does.
void TRtcPDesktopHost::SetStoredInt(int Settings::*field, const char* storedName, int value) {
  bool store;
  {
    std::lock_guard lock(ModuleStateLock());
    if (settings_.*field == value) return;
    store = settings_.GwStoreParams;
  }
  if (store) StoreParam(storedName, TRtcValue::Integer(value));
  std::lock_guard lock(ModuleStateLock());
  settings_.*field = value;
}

void TRtcPDesktopHost::setGAllowView(bool v) {
  SetStoredBool(&Settings::GAllowView, "NoViewDesktop", true, v);
}
void TRtcPDesktopHost::setGAllowView_Super(bool v) {
  SetStoredBool(&Settings::GAllowView_Super, "NoSuperViewDesktop", true, v);
}
void TRtcPDesktopHost::setGAllowControl(bool v) {
  SetStoredBool(&Settings::GAllowControl, "NoControlDesktop", true, v);
}
void TRtcPDesktopHost::setGAllowControl_Super(bool v) {
  SetStoredBool(&Settings::GAllowControl_Super, "NoSuperControlDesktop", true, v);
}
void TRtcPDesktopHost::setGFullScreen(bool v) {
  SetStoredBool(&Settings::GFullScreen, "ScreenRegion", true, v);
}
void TRtcPDesktopHost::setGUseMirrorDriver(bool v) {
  SetStoredBool(&Settings::GUseMirrorDriver, "MirrorDriver", false, v);
}
void TRtcPDesktopHost::setGUseMouseDriver(bool v) {
  SetStoredBool(&Settings::GUseMouseDriver, "MouseDriver", false, v);
}
void TRtcPDesktopHost::setGCaptureAllMonitors(bool v) {
  SetStoredBool(&Settings::GCaptureAllMonitors, "AllMonitors", false, v);
}
void TRtcPDesktopHost::setGCaptureLayeredWindows(bool v) {
  SetStoredBool(&Settings::GCaptureLayeredWindows, "LayeredWindows", false, v);
}
void TRtcPDesktopHost::setGSendScreenInBlocks(TrdScreenBlocks v) {
  SetStoredInt(&Settings::GSendScreenInBlocks, "ScreenBlocks", v);
}
void TRtcPDesktopHost::setGSendScreenRefineBlocks(TrdScreenBlocks v) {
  SetStoredInt(&Settings::GSendScreenRefineBlocks, "ScreenBlocks2", v);
}
void TRtcPDesktopHost::setGSendScreenRefineDelay(int v) {
  SetStoredInt(&Settings::GSendScreenRefineDelay, "Screen2Delay", v);
}
void TRtcPDesktopHost::setGSendScreenSizeLimit(TrdScreenLimit v) {
  SetStoredInt(&Settings::GSendScreenSizeLimit, "ScreenLimit", v);
}
void TRtcPDesktopHost::setGColorLimit(TrdColorLimit v) {
  SetStoredInt(&Settings::GColorLimit, "ColorLimit", v);
}
void TRtcPDesktopHost::setGColorLowLimit(TrdLowColorLimit v) {
  SetStoredInt(&Settings::GColorLowLimit, "LowColorLimit", v);
}
void TRtcPDesktopHost::setGColorReducePercent(int v) {
  SetStoredInt(&Settings::GColorReducePercent, "ColorReducePercent", v);
}
void TRtcPDesktopHost::setGFrameRate(TrdFrameRate v) {
  SetStoredInt(&Settings::GFrameRate, "FrameRate", v);
}

// Compares, sends and writes in the same order as SetStoredBool, but for a string.
void TRtcPDesktopHost::setGEncoderClassName(const std::string& value) {
  bool store;
  {
    std::lock_guard lock(ModuleStateLock());
    if (settings_.GEncoderClassName == value) return;
    store = settings_.GwStoreParams;
  }
  if (store) StoreParam(kEncoderClassNameParam, TRtcValue::Text(value));
  {
    std::lock_guard lock(ModuleStateLock());
    settings_.GEncoderClassName = value;
  }
  // Called after the lock is released because this setter takes it again and may call the client.
  // Setting the same name again returns earlier and leaves the mirror driver as it was.
  setGUseMirrorDriver(false);
}

// ------------------------------------------------------------------ loaded parameters

void TRtcPDesktopHost::HandleParams(TRtcConnection*, const TRtcValue& Data) {
  {
    // This lock has its own block so that it is released before the module lock is taken; the two
    // are never held together.
    std::lock_guard lock(CS2);
    Clipboards.clear();
  }
  {
    std::lock_guard lock(ModuleStateLock());
    // Requested for whatever data arrives, even if LoadParams then takes nothing from it.
    RestartRequested = true;
  }
  if (Data.kind() == ValueKind::Record) LoadParams(Data.asRecord());
}

void TRtcPDesktopHost::LoadParams(const TRtcRecord& params) {
  // Held for the whole load, so a reader gets the settings from before it or after it, not a
  // mixture. The fields are written directly because the setters would send the values just
  // received back to the gateway.
  std::lock_guard lock(ModuleStateLock());
  // A record with a single field is not a complete set of parameters.
  if (!settings_.GwStoreParams || params.count() <= 1) return;
  for (const StoredBool& b : kStoredBools) {
    const TRtcValue& v = params[b.stored];
    // A value of another kind leaves the setting alone. NoViewDesktop = true gives GAllowView =
    // false.
    if (v.kind() == ValueKind::Boolean) settings_.*b.field = b.negated ? !v.asBoolean() : v.asBoolean();
  }
  for (const StoredInt& n : kStoredInts) {
    const TRtcValue& v = params[n.stored];
    // The kind is tested first, so asInteger is used only on an integer; a number out of range
    // keeps the current setting.
    if (v.kind() == ValueKind::Integer && InRange(v.asInteger(), n.last)) settings_.*n.field = v.asInteger();
  }
  const TRtcValue& encoder = params[kEncoderClassNameParam];
  // The setter stores the name as Text, but a String is accepted too. Writing the field directly
  // leaves the loaded MirrorDriver value intact, whereas setGEncoderClassName would turn it off.
  if (encoder.kind() == ValueKind::Text || encoder.kind() == ValueKind::String)
    settings_.GEncoderClassName = encoder.asText();
}

// ------------------------------------------------------------------ "hostparams" and "chgdesk"

void TRtcPDesktopHost::SendHostParams(TRtcConnection* Sender, const std::string& user) {
  // One copy keeps the reply consistent and lets it be sent without the lock. The access rights
  // and GFullScreen are left out, like their message names in kStoredBools.
  const Settings s = CurrentSettings();
  TRtcFunctionInfo reply{std::string(msg::kHostParams)};
  reply.setInteger(param::kColor, s.GColorLimit);
  reply.setInteger(param::kColorLow, s.GColorLowLimit);
  reply.setInteger(param::kFrame, s.GFrameRate);
  reply.setInteger(param::kScreenBlocks, s.GSendScreenInBlocks);
  reply.setInteger(param::kScreenBlocks2, s.GSendScreenRefineBlocks);
  reply.setInteger(param::kScreenLimit, s.GSendScreenSizeLimit);
  reply.setInteger(param::kColorPercent, s.GColorReducePercent);
  reply.setInteger(param::kScreen2Delay, s.GSendScreenRefineDelay);
  reply.setBoolean(param::kMirror, s.GUseMirrorDriver);
  reply.setBoolean(param::kMouseDriver, s.GUseMouseDriver);
  reply.setBoolean(param::kMonitors, s.GCaptureAllMonitors);
  reply.setBoolean(param::kLayered, s.GCaptureLayeredWindows);
  reply.setText(param::kEncoderClassName, s.GEncoderClassName);
  if (TAbsPortalClient* client = Client()) client->SendToUser(Sender, user, std::move(reply));
}

// Each field is judged on its own, so one with a wrong kind or range is skipped and the rest still
// apply. Changes go through the setters and so reach the gateway when GwStoreParams is set.
bool TRtcPDesktopHost::ChangeDesktop(const TRtcFunctionInfo& Data) {
  bool changed = false;
  for (const StoredInt& n : kStoredInts) {
    const TRtcValue& v = Data[n.message];
    if (v.kind() != ValueKind::Integer || !InRange(v.asInteger(), n.last)) continue;
    // The setter makes this comparison too but returns nothing; it is repeated here so that the
    // result is true only for a real change.
    if (CurrentSettings().*n.field == v.asInteger()) continue;
    SetStoredInt(n.field, n.stored, v.asInteger());
    changed = true;
  }
  for (const StoredBool& b : kStoredBools) {
    // Keeps the access rights and GFullScreen out of a viewer's reach: their rows have no message
    // name to look up.
    if (b.message == nullptr) continue;
    const TRtcValue& v = Data[b.message];
    if (v.kind() != ValueKind::Boolean || CurrentSettings().*b.field == v.asBoolean()) continue;
    SetStoredBool(b.field, b.stored, b.negated, v.asBoolean());
    changed = true;
  }
  const TRtcValue& encoder = Data[param::kEncoderClassName];
  // Comes after the Booleans, which decides the outcome when both are sent: "mirror" true together
  // with a new encoder name first turns the mirror driver on, then the encoder setter turns it
  // off. With an unchanged name it stays on.
  if (encoder.kind() == ValueKind::String && encoder.bytes() != GEncoderClassName()) {
    setGEncoderClassName(encoder.bytes());
    changed = true;
  }
  return changed;
}

}  // namespace konvero::desktop
