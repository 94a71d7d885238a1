// DesktopHost: admission and departure of viewers.
//
// A viewer moves: asks with "desk" -> granted (in _sub_desk) -> member of "idesk" (in _desksub)
// -> gets one full picture with every other newcomer of the same batch -> member of "desk" and
// subscriber -> gone.
#include <algorithm>

#include "desktop/host/desktop_host.h"
#include "desktop/host/process_info.h"
#include "portal/client/portal_client.h"

namespace konvero::desktop::host {

namespace {

const std::string kWaitingGroup{group::kWaiting};
const std::string kViewingGroup{group::kViewing};

}  // namespace

// ------------------------------------------------------------------ request

void DesktopHost::RequestDesktop(pack::Connection* sender, const std::string& user) {
  if (GConfirmAllLogins() && !ConfirmAccess(user)) return;
  if (!MayView(user) || !FireQueryAccess(sender, user)) return;
  std::lock_guard lock(ModuleStateLock());
  sub_desk_.SetBoolean(user, true);
}

bool DesktopHost::ConfirmAccess(const std::string& user) {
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

void DesktopHost::HandleUserJoinedMyGroup(pack::Connection* sender, const std::string& group,
                                          const std::string& user) {
  if (pack::SameName(group, group::kWaiting)) {
    if (!MayView(user)) return;
    {
      std::lock_guard lock(ModuleStateLock());
      desksub_.push_back(user);
    }
    if (!SubscriberActive(user)) FireNewUser(sender, user);
  } else if (pack::SameName(group, group::kViewing)) {
    if (MayView(user)) Subscribe(user, true);
  }
}

void DesktopHost::HandleUserLeftMyGroup(pack::Connection* sender, const std::string& group,
                                        const std::string& user) {
  if (pack::SameName(group, group::kWaiting)) {
    if (!SubscriberActive(user)) FireOldUser(sender, user);
  } else if (pack::SameName(group, group::kViewing)) {
    if (Subscribe(user, false)) FireOldUser(sender, user);
  }
}

bool DesktopHost::Subscribe(const std::string& user, bool on) {
  bool active;
  bool changed;
  {
    std::lock_guard lock(ModuleStateLock());
    changed = SetSubscriberActive(user, on);
    active = ActiveSubscriberCount() > 0;
    // The last viewer gone: the encoder is released (and held keys let go), the capture stays.
    if (changed && !on && !active && scr_ != nullptr) scr_->Clear();
    if (changed && !on && scr_ != nullptr) scr_->ForgetViewer(user);
  }
  SetControlActive(active);
  return changed;
}

void DesktopHost::SetControlActive(bool value) {
  {
    std::lock_guard lock(ModuleStateLock());
    control_active_ = value;
  }
  if (auto handler = on_desk_top_active_changed) handler(*this);
}

// ------------------------------------------------------------------ end of a batch

void DesktopHost::BeginReceive(pack::Connection*) {
  std::lock_guard lock(ModuleStateLock());
  desksub_.clear();
  full_picture_for_.clear();
  catch_up_for_.clear();
  sub_desk_.Clear();
}

void DesktopHost::HandleFullPictureRequest(pack::Connection*, const std::string& user) {
  std::lock_guard lock(ModuleStateLock());
  if (SubscriberActive(user)) full_picture_for_.push_back(user);
}

void DesktopHost::HandleCatchUpRequest(pack::Connection*, const std::string& user) {
  std::lock_guard lock(ModuleStateLock());
  if (SubscriberActive(user)) catch_up_for_.push_back(user);
}

void DesktopHost::HandleReconnected(pack::Connection* sender) {
  bool grabbed = false;
  for (const std::string& user : ActiveSubscribers()) SendFullPicture(sender, user, grabbed);
}

void DesktopHost::EndReceive(pack::Connection* sender) {
  std::vector<std::string> joined;
  std::vector<std::string> granted;
  std::vector<std::string> behind;
  std::vector<std::string> lagging;
  {
    std::lock_guard lock(ModuleStateLock());
    joined.swap(desksub_);
    behind.swap(full_picture_for_);
    lagging.swap(catch_up_for_);
    for (const auto& field : sub_desk_.Fields()) granted.push_back(field.name);
    sub_desk_.Clear();
  }
  portal::client::PortalClientBase* client = Client();
  if (client == nullptr) return;
  if (!joined.empty()) {
    // Viewers already watching get the pending change first, so that the newcomers' full
    // picture and the watchers' copies agree from here on.
    bool grabbed = false;
    SendPicture(sender, false, grabbed);
    SendPicture(sender, true, grabbed, joined);
    for (const std::string& user : joined) {
      client->AddUserToMyGroup(sender, user, kViewingGroup);
      client->RemoveUserFromMyGroup(sender, user, kWaitingGroup);
    }
  }
  for (const std::string& user : granted) client->AddUserToMyGroup(sender, user, kWaitingGroup);
  // Viewers that fell behind: their dropped updates are replaced by a whole picture.
  bool grabbed = false;
  for (const std::string& user : behind) SendFullPicture(sender, user, grabbed);
  // Viewers that fell behind: the gateway drops their updates until their catch-up arrives.
  for (const std::string& user : lagging)
    if (std::none_of(behind.begin(), behind.end(),
                     [&](const std::string& b) { return pack::SameName(b, user); }))
      SendCatchUp(sender, user);
}

void DesktopHost::SendFullPicture(pack::Connection* sender, const std::string& user, bool& grabbed) {
  portal::client::PortalClientBase* client = Client();
  if (client == nullptr) return;
  if (!grabbed) SendPicture(sender, false, grabbed);  // the watchers' copies and the picture agree
  std::string screen, cursor;
  {
    std::lock_guard lock(ModuleStateLock());
    if (scr_ == nullptr || !SubscriberActive(user)) return;
    screen = scr_->GetScreen();
    cursor = scr_->GetMouse();
    scr_->NoteUpToDate(user);
  }
  pack::FunctionCall desk{std::string(msg::kDesk)};
  if (!screen.empty()) desk.SetString(param::kInit, std::move(screen));
  if (!cursor.empty()) desk.SetString(param::kCursor, std::move(cursor));
  if (desk.Count() > 0) client->SendToUser(sender, user, std::move(desk));
}

void DesktopHost::SendCatchUp(pack::Connection* sender, const std::string& user) {
  portal::client::PortalClientBase* client = Client();
  if (client == nullptr) return;
  // No capture of its own: the catch-up brings the viewer to what the watchers were last sent (or
  // are about to be sent by the send pass under way), and the next update follows it as it
  // follows theirs.
  ScreenCapture::CatchUp catch_up;
  std::string cursor;
  {
    std::lock_guard lock(ModuleStateLock());
    if (scr_ == nullptr || !SubscriberActive(user)) return;
    catch_up = scr_->GetCatchUp(user);
    cursor = scr_->GetMouse();  // the pointer as it is now, whatever the dropped updates moved
  }
  // Always sent, even empty: the gateway holds the viewer's updates back until it arrives.
  pack::FunctionCall desk{std::string(msg::kDesk)};
  const std::string_view field = catch_up.full && !catch_up.screen.empty() ? param::kInit : param::kNext;
  desk.SetString(field, std::move(catch_up.screen));
  if (!cursor.empty()) desk.SetString(param::kCursor, std::move(cursor));
  client->SendToUser(sender, user, std::move(desk));
}

void DesktopHost::SendPicture(pack::Connection* sender, bool initial, bool& grabbed,
                              const std::vector<std::string>& newcomers) {
  portal::client::PortalClientBase* client = Client();
  if (client == nullptr) return;
  if (!initial && (ActiveSubscriberCount() == 0 || !client->CanSendNext())) return;
  std::string screen, cursor;
  {
    std::lock_guard lock(ModuleStateLock());
    if (scr_ == nullptr) return;
    if (!grabbed) {
      last_grab_ = std::chrono::steady_clock::now();
      scr_->GrabScreen();
      scr_->GrabMouse();
      grabbed = true;
    }
    screen = initial ? scr_->GetScreen() : scr_->GetScreenDelta();
    cursor = initial ? scr_->GetMouse() : scr_->GetMouseDelta();
    for (const std::string& user : newcomers) scr_->NoteUpToDate(user);
  }
  pack::FunctionCall desk{std::string(msg::kDesk)};
  if (!screen.empty()) desk.SetString(initial ? param::kInit : param::kNext, std::move(screen));
  if (!cursor.empty()) desk.SetString(param::kCursor, std::move(cursor));
  if (desk.Count() > 0)
    client->SendToMyGroup(sender, initial ? kWaitingGroup : kViewingGroup, std::move(desk));
}

}  // namespace konvero::desktop::host
