// TRtcPDesktopHost: admission and departure of viewers.
//
// A viewer moves: asks with "desk" -> granted (in _sub_desk) -> member of "idesk" (in _desksub)
// -> gets one full picture with every other newcomer of the same batch -> member of "desk" and
// subscriber -> gone.
#include "desktop/host/rtcWinLogon.h"
#include "desktop/host/rtcpDesktopHost.h"
#include "portal/client/rtcPortalCli.h"

namespace konvero::desktop {

namespace {

const std::string kWaitingGroup{group::kWaiting};
const std::string kViewingGroup{group::kViewing};

}  // namespace

// ------------------------------------------------------------------ request

void TRtcPDesktopHost::RequestDesktop(TRtcConnection* Sender, const std::string& user) {
  if (GConfirmAllLogins() && !ConfirmAccess(user)) return;
  if (!MayView(user) || !FireQueryAccess(Sender, user)) return;
  std::lock_guard lock(ModuleStateLock());
  _sub_desk.setBoolean(user, true);
}

bool TRtcPDesktopHost::ConfirmAccess(const std::string& user) {
  const std::string text = user + kConfirmAccessText;
  try {
    if (const std::optional<bool> answer =
            SendSessionMessage(kConfirmAccessTitle, text, kConfirmAccessTimeoutSeconds))
      return *answer;
    return Notifications().Confirm(kConfirmAccessTitle, text);
  } catch (const std::exception&) {
    // A question that cannot be asked is not a yes.
    return false;
  }
}

// ------------------------------------------------------------------ group events

void TRtcPDesktopHost::HandleUserJoinedMyGroup(TRtcConnection* Sender, const std::string& Group,
                                               const std::string& User) {
  if (SameName(Group, group::kWaiting)) {
    if (!MayView(User)) return;
    {
      std::lock_guard lock(ModuleStateLock());
      _desksub.push_back(User);
    }
    if (!SubscriberActive(User)) FireNewUser(Sender, User);
  } else if (SameName(Group, group::kViewing)) {
    if (MayView(User)) Subscribe(User, true);
  }
}

void TRtcPDesktopHost::HandleUserLeftMyGroup(TRtcConnection* Sender, const std::string& Group,
                                             const std::string& User) {
  if (SameName(Group, group::kWaiting)) {
    if (!SubscriberActive(User)) FireOldUser(Sender, User);
  } else if (SameName(Group, group::kViewing)) {
    if (Subscribe(User, false)) FireOldUser(Sender, User);
  }
}

bool TRtcPDesktopHost::Subscribe(const std::string& user, bool on) {
  bool active;
  bool changed;
  {
    std::lock_guard lock(ModuleStateLock());
    changed = SetSubscriberActive(user, on);
    active = ActiveSubscriberCount() > 0;
    // The last viewer gone: the encoder is released (and held keys let go), the capture stays.
    if (changed && !on && !active && Scr != nullptr) Scr->Clear();
  }
  SetControlActive(active);
  return changed;
}

void TRtcPDesktopHost::SetControlActive(bool value) {
  {
    std::lock_guard lock(ModuleStateLock());
    FControlActive = value;
  }
  if (auto handler = OnDeskTopActiveChanged) handler(*this);
}

// ------------------------------------------------------------------ end of a batch

void TRtcPDesktopHost::BeginReceive(TRtcConnection*) {
  std::lock_guard lock(ModuleStateLock());
  _desksub.clear();
  _sub_desk.clear();
}

void TRtcPDesktopHost::EndReceive(TRtcConnection* Sender) {
  std::vector<std::string> joined;
  std::vector<std::string> granted;
  {
    std::lock_guard lock(ModuleStateLock());
    joined.swap(_desksub);
    for (const auto& field : _sub_desk.fields()) granted.push_back(field.name);
    _sub_desk.clear();
  }
  TAbsPortalClient* client = Client();
  if (client == nullptr) return;
  if (!joined.empty()) {
    // Viewers already watching get the pending change first, so that the newcomers' full
    // picture and the watchers' copies agree from here on.
    bool grabbed = false;
    SendPicture(Sender, false, grabbed);
    SendPicture(Sender, true, grabbed);
    for (const std::string& user : joined) {
      client->AddUserToMyGroup(Sender, user, kViewingGroup);
      client->RemoveUserFromMyGroup(Sender, user, kWaitingGroup);
    }
  }
  for (const std::string& user : granted) client->AddUserToMyGroup(Sender, user, kWaitingGroup);
}

void TRtcPDesktopHost::SendPicture(TRtcConnection* Sender, bool initial, bool& grabbed) {
  TAbsPortalClient* client = Client();
  if (client == nullptr) return;
  if (!initial && (ActiveSubscriberCount() == 0 || !client->canSendNext())) return;
  std::string screen, cursor;
  {
    std::lock_guard lock(ModuleStateLock());
    if (Scr == nullptr) return;
    if (!grabbed) {
      LastGrab = std::chrono::steady_clock::now();
      Scr->GrabScreen();
      Scr->GrabMouse();
      grabbed = true;
    }
    screen = initial ? Scr->GetScreen() : Scr->GetScreenDelta();
    cursor = initial ? Scr->GetMouse() : Scr->GetMouseDelta();
  }
  TRtcFunctionInfo desk{std::string(msg::kDesk)};
  if (!screen.empty()) desk.setString(initial ? param::kInit : param::kNext, std::move(screen));
  if (!cursor.empty()) desk.setString(param::kCursor, std::move(cursor));
  if (desk.count() > 0)
    client->SendToMyGroup(Sender, initial ? kWaitingGroup : kViewingGroup, std::move(desk));
}

}  // namespace konvero::desktop
