// DesktopHost: the functions viewers send, each checked against the sender's rights.
// Messages without the needed right or subscription, with missing parameters or with parameters
// of another kind are ignored without a reply.
#include <thread>

#include "desktop/host/desktop_host.h"
#include "desktop/host/screen_utils.h"
#include "desktop/protocol/clipboard_rows.h"
#include "portal/client/portal_client.h"

namespace konvero::desktop::host {

namespace {

// How long the "COPY" key gives the local program to fill the clipboard.
constexpr std::chrono::milliseconds kCopySettleTime{250};

// Asked before each AsInteger below, so a parameter of another kind counts as not given.
bool IsInteger(const pack::FunctionCall& data, std::string_view name) {
  return data.KindOf(name) == pack::ValueKind::kInteger;
}

// Viewers code buttons 1 left, 2 right, 3 middle; the capture 0, 1, 2 (anything else: no button).
int CaptureButton(int viewer_button) {
  return viewer_button >= 1 && viewer_button <= 3 ? viewer_button - 1 : -1;
}

}  // namespace

// The first matching name decides, and a name that matches none falls through. Rights are asked by
// user name for each message; RequestDesktop is the one branch called without such a test here.
void DesktopHost::HandleUserData(pack::Connection* sender, const std::string& user,
                                 const pack::FunctionCall& data) {
  const std::string& fn = data.FunctionName();
  const auto is = [&fn](std::string_view name) { return pack::SameName(fn, name); };

  // The host's own updates to viewers bear this name too but carry parameters, so the count tells
  // a request from an update.
  if (is(msg::kDesk)) {
    // Only a bare "desk" asks for the desktop.
    if (data.Count() == 0) RequestDesktop(sender, user);
  } else if (is(msg::kGetHostParams)) {
    if (MayView(user)) SendHostParams(sender, user);
  } else if (is(msg::kMouse)) {
    if (MayControl(user) && SubscriberActive(user)) ReceiveMouse(user, data);
  } else if (is(msg::kKey)) {
    // The subscription is passed on, not required: ReceiveKey accepts the two wallpaper keys
    // without it.
    if (MayControl(user)) ReceiveKey(user, data, SubscriberActive(user));
  } else if (is(msg::kClipboard)) {
    if (MayControl(user) && SubscriberActive(user)) ReceiveClipboard(user, data);
  } else if (is(msg::kGetClipboard)) {
    if (MayControl(user) && SubscriberActive(user)) SendClipboard(sender, user);
  } else if (is(msg::kChangeDesk)) {
    if (MayControl(user) && ChangeDesktop(data)) Restart();
  } else if (is(msg::kLockInputs)) {
    if (MayControl(user) && SubscriberActive(user) &&
        data.KindOf(param::kLocked) == pack::ValueKind::kBoolean)
      Notifications().PostToMainWindow(kLockInputsWindowMessage, data.AsBoolean(param::kLocked) ? 1 : 0, 0);
  } else if (is(msg::kBlankScreen)) {
    if (MayControl(user) && SubscriberActive(user))
      Notifications().PostToMainWindow(kBlankScreenWindowMessage, 0, 0);
  } else if (is(msg::kDialog)) {
    if (MayView(user) && SubscriberActive(user)) ShowRemoteMessage(data);
  } else if (is(msg::kRefreshDesk)) {
    if (MayView(user) && SubscriberActive(user)) Restart();
  }
}

// ------------------------------------------------------------------ pointer and keyboard

void DesktopHost::ReceiveMouse(const std::string& user, const pack::FunctionCall& data) {
  // x and y count only as a pair: with one missing, presses, releases and moves are dropped, while
  // the wheel needs no point.
  const bool has_point = IsInteger(data, param::kX) && IsInteger(data, param::kY);
  const int x = has_point ? data.AsInteger(param::kX) : 0;
  const int y = has_point ? data.AsInteger(param::kY) : 0;
  // ExecuteSend destroys and replaces scr_ under this lock, so it is held across both the null
  // test and the call.
  std::lock_guard lock(ModuleStateLock());
  if (scr_ == nullptr) return;
  // One message is one action, tried in the order press, release, wheel, move: with both
  // kButtonDown and kWheel given, it only presses.
  if (IsInteger(data, param::kButtonDown)) {
    if (has_point) scr_->MouseDown(user, x, y, CaptureButton(data.AsInteger(param::kButtonDown)));
  } else if (IsInteger(data, param::kButtonUp)) {
    if (has_point) scr_->MouseUp(user, x, y, CaptureButton(data.AsInteger(param::kButtonUp)));
  } else if (IsInteger(data, param::kWheel)) {
    scr_->MouseWheel(data.AsInteger(param::kWheel));
  } else if (has_point) {
    scr_->MouseMove(user, x, y);
  }
}

// Performs one key action per message, the first found of key down, key up, typed text, kLeftWin,
// kRightWin and special key.
void DesktopHost::ReceiveKey(const std::string& user, const pack::FunctionCall& data, bool subscribed) {
  const pack::Value& special = data[param::kSpecial];
  const bool has_special = special.Kind() == pack::ValueKind::kString;
  const bool wallpaper_key =
      has_special && (special.Bytes() == special::kHideDesktop || special.Bytes() == special::kShowDesktop);
  if (!subscribed) {
    // Before the desktop opens a viewer may only choose whether it sees the wallpaper.
    if (wallpaper_key) ChangeWallpaper(special.Bytes());
    return;
  }
  const pack::Value& text = data[param::kPress];
  // Noted under the lock but acted on after it: HandOverClipboardFiles sleeps, and holding the
  // lock meanwhile would stall captures and other input.
  bool hand_over_files = false, toggle_composition = false;
  {
    std::lock_guard lock(ModuleStateLock());
    if (scr_ == nullptr) return;
    if (IsInteger(data, param::kKeyDown)) {
      scr_->KeyDown(data.AsInteger(param::kKeyDown));
    } else if (IsInteger(data, param::kKeyUp)) {
      scr_->KeyUp(data.AsInteger(param::kKeyUp));
    } else if (text.Kind() == pack::ValueKind::kString || text.Kind() == pack::ValueKind::kWideString) {
      // Text without an integer kPressKey ends the message; a kSpecial beside it is not tried.
      if (!IsInteger(data, param::kPressKey)) return;
      const int key = data.AsInteger(param::kPressKey);
      if (text.Kind() == pack::ValueKind::kString)
        scr_->KeyPress(text.Bytes(), key);
      else
        scr_->KeyPressW(text.WideChars(), key);
    } else if (IsInteger(data, param::kLeftWin)) {
      scr_->LWinKey(data.AsInteger(param::kLeftWin));
    } else if (IsInteger(data, param::kRightWin)) {
      scr_->RWinKey(data.AsInteger(param::kRightWin));
    } else if (has_special) {
      // The wallpaper keys go through the host's one background, whether or not the viewer
      // had its desktop open when it hid the wallpaper.
      if (wallpaper_key)
        ChangeWallpaperLocked(special.Bytes());
      else
        scr_->SpecialKey(special.Bytes());
      toggle_composition = special.Bytes() == special::kToggleAero;
      // The key has already gone to scr_ above, so the local program can fill the clipboard before
      // its file names are read.
      hand_over_files = special.Bytes() == special::kCopy && file_transfer_ != nullptr;
    }
  }
  if (toggle_composition) ToggleComposition(log_);
  if (hand_over_files) HandOverClipboardFiles(user);
}

// For callers that do not hold the lock; ReceiveKey calls the Locked form where it already holds
// it, so that it is not taken twice.
void DesktopHost::ChangeWallpaper(std::string_view special_key) {
  std::lock_guard lock(ModuleStateLock());
  ChangeWallpaperLocked(special_key);
}

// ModuleStateLock must be held: background_ is opened on the first call and then shared by all
// viewers.
void DesktopHost::ChangeWallpaperLocked(std::string_view special_key) {
  if (background_ == nullptr) background_ = devices_->OpenBackground();
  // Any other key would show the wallpaper, so callers pass only the two wallpaper keys.
  if (special_key == special::kHideDesktop)
    HideWallpaper(*background_);
  else
    ShowWallpaper(*background_);
}

void DesktopHost::HandOverClipboardFiles(const std::string& user) {
  // Blocks the calling thread, so no lock may be held here.
  std::this_thread::sleep_for(kCopySettleTime);
  std::vector<std::string> files;
  {
    std::lock_guard lock(c_s2_);
    files = ClipboardFileNames(*clipboard_);
  }
  // Asked again after the wait, since the transfer ReceiveKey saw may be gone by now.
  FileTransfer* transfer = file_transfer();
  if (transfer == nullptr) return;
  for (const std::string& file : files) transfer->SendFile(user, file);
}

// ------------------------------------------------------------------ clipboard

void DesktopHost::ReceiveClipboard(const std::string& user, const pack::FunctionCall& data) {
  const pack::Value& value = data[param::kClipboardData];
  // A null value counts as an empty packed string, matching SendClipboard, which leaves the
  // parameter out when nothing was packed.
  if (!value.IsNull() && value.Kind() != pack::ValueKind::kString) return;
  const std::string packed = value.IsNull() ? std::string() : value.Bytes();
  // Covers the write and the note, so SendClipboard cannot compare between the two.
  std::lock_guard lock(c_s2_);
  // Written first: a value the clipboard refuses is not remembered as exchanged.
  UnpackToClipboard(*clipboard_, packed);
  clipboards_.SetString(user, packed);
}

// Replies only when the clipboard differs from the value last exchanged with this user, in either
// direction. If the viewer sent A and A is still there, nothing goes out; after a local copy of B,
// one request gets B and the next gets nothing.
void DesktopHost::SendClipboard(pack::Connection* sender, const std::string& user) {
  std::string packed;
  {
    std::lock_guard lock(c_s2_);
    // False for a user with no exchange yet, so a first request is answered even when nothing is
    // packed.
    const auto same_as_exchanged = [&](const std::string& value) {
      const pack::Value* exchanged = clipboards_.Find(user);
      return exchanged != nullptr && exchanged->Kind() == pack::ValueKind::kString &&
             exchanged->Bytes() == value;
    };
    packed = PackClipboard(*clipboard_);
    if (same_as_exchanged(packed)) return;
    // Written back and read again, so that what is compared next time is what the clipboard keeps.
    UnpackToClipboard(*clipboard_, packed);
    packed = PackClipboard(*clipboard_);
    // The round trip may yield the very form already exchanged; then nothing is new.
    if (same_as_exchanged(packed)) return;
    clipboards_.SetString(user, packed);
  }
  pack::FunctionCall reply{std::string(msg::kClipboard)};
  if (!packed.empty()) reply.SetString(param::kClipboardData, std::move(packed));
  if (portal::client::PortalClientBase* client = Client()) client->SendToUser(sender, user, std::move(reply));
}

// ------------------------------------------------------------------ notification

void DesktopHost::ShowRemoteMessage(const pack::FunctionCall& data) {
  try {
    const pack::Value& message = data[param::kMessage];
    if (message.IsNull()) return;
    Notifications().ShowNotification(kRemoteMessageTitle, message.AsText());
  } catch (...) {
    // A notification never fails its caller.
  }
}

}  // namespace konvero::desktop::host
