// DesktopHost: the send cycle. Before each "Put" the portal client asks whether the host
// has data (WantsToSend), lets it capture (PrepareSend, paced) and then hand the update to the
// client (ExecuteSend). One capture serves every viewer: the update goes once to the group "desk".
//
// Where the desktop can tell of its changes, a pass that finds nothing ends the cycle, and the
// change watcher starts the next one when the screen or the pointer changes: a still screen costs
// no capture and no message. Elsewhere the cycle goes on at its pace and pings when nothing changed.
#include <thread>

#include "desktop/host/desktop_host.h"
#include "pack/log_writer.h"
#include "portal/client/portal_client.h"

namespace konvero::desktop::host {

bool DesktopHost::WantsToSend(pack::Connection*) {
  std::lock_guard lock(ModuleStateLock());
  loop_needtosend_ = false;
  loop_need_restart_ = false;
  return ActiveSubscriberCount() > 0 && scr_ != nullptr;
}

std::chrono::milliseconds DesktopHost::PacingWaitLocked(std::chrono::steady_clock::time_point now) const {
  using std::chrono::milliseconds;
  if (!last_grab_) return milliseconds(0);
  if (frame_sleep_ != 0) return milliseconds(frame_sleep_);
  if (frame_pause_ == 0) return milliseconds(0);
  const auto passed = std::chrono::duration_cast<milliseconds>(now - *last_grab_);
  return passed < milliseconds(frame_pause_) ? milliseconds(frame_pause_) - passed : milliseconds(0);
}

void DesktopHost::PrepareSend(pack::Connection*) {
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(ModuleStateLock());
    if (ActiveSubscriberCount() == 0 || scr_ == nullptr) return;
    loop_needtosend_ = true;
    loop_s1_.clear();
    loop_s2_.clear();
    loop_need_restart_ = restart_requested_;
    restart_requested_ = false;
    wait = PacingWaitLocked(std::chrono::steady_clock::now());
  }
  // The pause blocks only this sending thread; input and group events go on meanwhile.
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
  std::lock_guard lock(ModuleStateLock());
  if (scr_ == nullptr) return;  // reset while pausing
  // Changes told from here on may be missed by this capture: they ask for another pass.
  change_told_.store(false);
  last_grab_ = std::chrono::steady_clock::now();
  scr_->GrabScreen();
  loop_s1_.assign(scr_->GetScreenDelta());
  scr_->GrabMouse();
  loop_s2_ = scr_->GetMouseDelta();
}

void DesktopHost::ExecuteSend(pack::Connection* sender) {
  bool need_to_send, need_restart, may_rest;
  pack::FunctionCall desk{std::string(msg::kDesk)};
  {
    std::lock_guard lock(ModuleStateLock());
    may_rest = MayRestLocked();
    need_to_send = loop_needtosend_;
    need_restart = loop_need_restart_;
    loop_needtosend_ = false;
    loop_need_restart_ = false;
    if (need_to_send) {
      // The payloads move into the message: the only allocation of a frame is its payload.
      if (!loop_s1_.empty()) desk.SetString(param::kNext, std::move(loop_s1_));
      if (!loop_s2_.empty()) desk.SetString(param::kCursor, std::move(loop_s2_));
      loop_s1_.clear();
      loop_s2_.clear();
    }
  }
  portal::client::PortalClientBase* client = Client();
  if (need_to_send && client != nullptr) {
    if (desk.Count() > 0)
      client->SendToMyGroup(sender, std::string(group::kViewing), std::move(desk));
    else if (!may_rest)
      client->SendPing(sender);
  }
  if (need_restart) {
    std::lock_guard lock(ModuleStateLock());
    scr_.reset();
    StartLocked();
  }
}

void DesktopHost::WatchChangesLocked() {
  if (watcher_opened_) return;
  watcher_opened_ = true;
  try {
    watcher_ = devices_->OpenChangeWatcher([this] { OnScreenChanged(); });
  } catch (const std::exception& e) {
    if (log_ != nullptr) log_->Write(kDesktopHostLogName, std::string("No change watcher: ") + e.what());
  }
}

void DesktopHost::OnScreenChanged() {
  if (change_told_.exchange(true)) return;  // the next capture sees this change too
  if (portal::client::PortalClientBase* client = Client()) client->RequestSend(nullptr);
}

bool DesktopHost::MayRestLocked() const {
  return watcher_ != nullptr && watcher_->Watching() && scr_ != nullptr && !scr_->WorkPending() &&
         !restart_requested_;
}

}  // namespace konvero::desktop::host
