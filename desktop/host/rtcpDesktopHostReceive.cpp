// TRtcPDesktopHost: the functions viewers send, each checked against the sender's rights.
// Messages without the needed right or subscription, with missing parameters or with parameters
// of another kind are ignored without a reply.
#include <thread>

#include "desktop/host/rtcScrUtils.h"
#include "desktop/host/rtcpDesktopHost.h"
#include "portal/client/rtcPortalCli.h"

namespace konvero::desktop {

namespace {

// How long the "COPY" key gives the local program to fill the clipboard.
constexpr std::chrono::milliseconds kCopySettleTime{250};

bool IsInteger(const TRtcFunctionInfo& data, std::string_view name) {
  return data.kindOf(name) == ValueKind::Integer;
}

// Viewers code buttons 1 left, 2 right, 3 middle; the capture 0, 1, 2 (anything else: no button).
int CaptureButton(int viewerButton) {
  return viewerButton >= 1 && viewerButton <= 3 ? viewerButton - 1 : -1;
}

}  // namespace

void TRtcPDesktopHost::HandleUserData(TRtcConnection* Sender, const std::string& User,
                                      const TRtcFunctionInfo& Data) {
  const std::string& fn = Data.FunctionName();
  const auto is = [&fn](std::string_view name) { return SameName(fn, name); };

  if (is(msg::kDesk)) {
    // Only a bare "desk" asks for the desktop.
    if (Data.count() == 0) RequestDesktop(Sender, User);
  } else if (is(msg::kGetHostParams)) {
    if (MayView(User)) SendHostParams(Sender, User);
  } else if (is(msg::kMouse)) {
    if (MayControl(User) && SubscriberActive(User)) ReceiveMouse(User, Data);
  } else if (is(msg::kKey)) {
    if (MayControl(User)) ReceiveKey(User, Data, SubscriberActive(User));
  } else if (is(msg::kClipboard)) {
    if (MayControl(User) && SubscriberActive(User)) ReceiveClipboard(User, Data);
  } else if (is(msg::kGetClipboard)) {
    if (MayControl(User) && SubscriberActive(User)) SendClipboard(Sender, User);
  } else if (is(msg::kChangeDesk)) {
    if (MayControl(User) && ChangeDesktop(Data)) Restart();
  } else if (is(msg::kLockInputs)) {
    if (MayControl(User) && SubscriberActive(User) && Data.kindOf(param::kLocked) == ValueKind::Boolean)
      Notifications().PostToMainWindow(kLockInputsWindowMessage, Data.asBoolean(param::kLocked) ? 1 : 0, 0);
  } else if (is(msg::kBlankScreen)) {
    if (MayControl(User) && SubscriberActive(User))
      Notifications().PostToMainWindow(kBlankScreenWindowMessage, 0, 0);
  } else if (is(msg::kDialog)) {
    if (MayView(User) && SubscriberActive(User)) ShowRemoteMessage(Data);
  } else if (is(msg::kRefreshDesk)) {
    if (MayView(User) && SubscriberActive(User)) Restart();
  }
}

// ------------------------------------------------------------------ pointer and keyboard

void TRtcPDesktopHost::ReceiveMouse(const std::string& user, const TRtcFunctionInfo& Data) {
  const bool hasPoint = IsInteger(Data, param::kX) && IsInteger(Data, param::kY);
  const int x = hasPoint ? Data.asInteger(param::kX) : 0;
  const int y = hasPoint ? Data.asInteger(param::kY) : 0;
  std::lock_guard lock(ModuleStateLock());
  if (Scr == nullptr) return;
  if (IsInteger(Data, param::kButtonDown)) {
    if (hasPoint) Scr->MouseDown(user, x, y, CaptureButton(Data.asInteger(param::kButtonDown)));
  } else if (IsInteger(Data, param::kButtonUp)) {
    if (hasPoint) Scr->MouseUp(user, x, y, CaptureButton(Data.asInteger(param::kButtonUp)));
  } else if (IsInteger(Data, param::kWheel)) {
    Scr->MouseWheel(Data.asInteger(param::kWheel));
  } else if (hasPoint) {
    Scr->MouseMove(user, x, y);
  }
}

void TRtcPDesktopHost::ReceiveKey(const std::string& user, const TRtcFunctionInfo& Data, bool subscribed) {
  const TRtcValue& special = Data[param::kSpecial];
  const bool hasSpecial = special.kind() == ValueKind::String;
  const bool wallpaperKey =
      hasSpecial && (special.bytes() == special::kHideDesktop || special.bytes() == special::kShowDesktop);
  if (!subscribed) {
    // Before the desktop opens a viewer may only choose whether it sees the wallpaper.
    if (wallpaperKey) ChangeWallpaper(special.bytes());
    return;
  }
  const TRtcValue& text = Data[param::kPress];
  bool handOverFiles = false, toggleComposition = false;
  {
    std::lock_guard lock(ModuleStateLock());
    if (Scr == nullptr) return;
    if (IsInteger(Data, param::kKeyDown)) {
      Scr->KeyDown(Data.asInteger(param::kKeyDown));
    } else if (IsInteger(Data, param::kKeyUp)) {
      Scr->KeyUp(Data.asInteger(param::kKeyUp));
    } else if (text.kind() == ValueKind::String || text.kind() == ValueKind::WideString) {
      if (!IsInteger(Data, param::kPressKey)) return;
      const int key = Data.asInteger(param::kPressKey);
      if (text.kind() == ValueKind::String)
        Scr->KeyPress(text.bytes(), key);
      else
        Scr->KeyPressW(text.wideChars(), key);
    } else if (IsInteger(Data, param::kLeftWin)) {
      Scr->LWinKey(Data.asInteger(param::kLeftWin));
    } else if (IsInteger(Data, param::kRightWin)) {
      Scr->RWinKey(Data.asInteger(param::kRightWin));
    } else if (hasSpecial) {
      // The wallpaper keys go through the host's one background, whether or not the viewer
      // had its desktop open when it hid the wallpaper.
      if (wallpaperKey)
        ChangeWallpaper(special.bytes());
      else
        Scr->SpecialKey(special.bytes());
      toggleComposition = special.bytes() == special::kToggleAero;
      handOverFiles = special.bytes() == special::kCopy && fileTransfer_ != nullptr;
    }
  }
  if (toggleComposition) ToggleComposition(log_);
  if (handOverFiles) HandOverClipboardFiles(user);
}

void TRtcPDesktopHost::ChangeWallpaper(std::string_view specialKey) {
  std::lock_guard lock(ModuleStateLock());
  if (background_ == nullptr) background_ = devices_->OpenBackground();
  if (specialKey == special::kHideDesktop)
    HideWallpaper(*background_);
  else
    ShowWallpaper(*background_);
}

void TRtcPDesktopHost::HandOverClipboardFiles(const std::string& user) {
  std::this_thread::sleep_for(kCopySettleTime);
  std::vector<std::string> files;
  {
    std::lock_guard lock(CS2);
    files = ClipboardFileNames(*clipboard_);
  }
  TRtcPFileTransfer* transfer = FileTransfer();
  if (transfer == nullptr) return;
  for (const std::string& file : files) transfer->SendFile(user, file);
}

// ------------------------------------------------------------------ clipboard

void TRtcPDesktopHost::ReceiveClipboard(const std::string& user, const TRtcFunctionInfo& Data) {
  const TRtcValue& value = Data[param::kClipboardData];
  if (!value.isNull() && value.kind() != ValueKind::String) return;
  const std::string packed = value.isNull() ? std::string() : value.bytes();
  std::lock_guard lock(CS2);
  // Written first: a value the clipboard refuses is not remembered as exchanged.
  UnpackToClipboard(*clipboard_, packed);
  Clipboards.setString(user, packed);
}

void TRtcPDesktopHost::SendClipboard(TRtcConnection* Sender, const std::string& user) {
  std::string packed;
  {
    std::lock_guard lock(CS2);
    const auto sameAsExchanged = [&](const std::string& value) {
      const TRtcValue* exchanged = Clipboards.find(user);
      return exchanged != nullptr && exchanged->kind() == ValueKind::String && exchanged->bytes() == value;
    };
    packed = PackClipboard(*clipboard_);
    if (sameAsExchanged(packed)) return;
    // Written back and read again, so that what is compared next time is what the clipboard keeps.
    UnpackToClipboard(*clipboard_, packed);
    packed = PackClipboard(*clipboard_);
    if (sameAsExchanged(packed)) return;
    Clipboards.setString(user, packed);
  }
  TRtcFunctionInfo reply{std::string(msg::kClipboard)};
  if (!packed.empty()) reply.setString(param::kClipboardData, std::move(packed));
  if (TAbsPortalClient* client = Client()) client->SendToUser(Sender, user, std::move(reply));
}

// ------------------------------------------------------------------ notification

void TRtcPDesktopHost::ShowRemoteMessage(const TRtcFunctionInfo& Data) {
  try {
    const TRtcValue& message = Data[param::kMessage];
    if (message.isNull()) return;
    Notifications().ShowNotification(kRemoteMessageTitle, message.asText());
  } catch (...) {
    // A notification never fails its caller.
  }
}

}  // namespace konvero::desktop
