// TRtcPDesktopHost: the send cycle. Before each "Put" the portal client asks whether the host
// has data (WantsToSend), lets it capture (PrepareSend, paced) and then hand the update to the
// client (ExecuteSend). One capture serves every viewer: the update goes once to the group "desk".
#include <thread>

#include "desktop/host/rtcpDesktopHost.h"
#include "portal/client/rtcPortalCli.h"

namespace konvero::desktop {

bool TRtcPDesktopHost::WantsToSend(TRtcConnection*) {
  std::lock_guard lock(ModuleStateLock());
  loop_needtosend = false;
  loop_need_restart = false;
  return ActiveSubscriberCount() > 0 && Scr != nullptr;
}

std::chrono::milliseconds TRtcPDesktopHost::PacingWaitLocked(
    std::chrono::steady_clock::time_point now) const {
  using std::chrono::milliseconds;
  if (!LastGrab) return milliseconds(0);
  if (FrameSleep_ != 0) return milliseconds(FrameSleep_);
  if (FramePause_ == 0) return milliseconds(0);
  const auto passed = std::chrono::duration_cast<milliseconds>(now - *LastGrab);
  return passed < milliseconds(FramePause_) ? milliseconds(FramePause_) - passed : milliseconds(0);
}

void TRtcPDesktopHost::PrepareSend(TRtcConnection*) {
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(ModuleStateLock());
    if (ActiveSubscriberCount() == 0 || Scr == nullptr) return;
    loop_needtosend = true;
    loop_s1.clear();
    loop_s2.clear();
    loop_need_restart = RestartRequested;
    RestartRequested = false;
    wait = PacingWaitLocked(std::chrono::steady_clock::now());
  }
  // The pause blocks only this sending thread; input and group events go on meanwhile.
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
  std::lock_guard lock(ModuleStateLock());
  if (Scr == nullptr) return;  // reset while pausing
  LastGrab = std::chrono::steady_clock::now();
  Scr->GrabScreen();
  loop_s1.assign(Scr->GetScreenDelta());
  Scr->GrabMouse();
  loop_s2 = Scr->GetMouseDelta();
}

void TRtcPDesktopHost::ExecuteSend(TRtcConnection* Sender) {
  bool needToSend, needRestart;
  TRtcFunctionInfo desk{std::string(msg::kDesk)};
  {
    std::lock_guard lock(ModuleStateLock());
    needToSend = loop_needtosend;
    needRestart = loop_need_restart;
    loop_needtosend = false;
    loop_need_restart = false;
    if (needToSend) {
      // The payloads move into the message: the only allocation of a frame is its payload.
      if (!loop_s1.empty()) desk.setString(param::kNext, std::move(loop_s1));
      if (!loop_s2.empty()) desk.setString(param::kCursor, std::move(loop_s2));
      loop_s1.clear();
      loop_s2.clear();
    }
  }
  TAbsPortalClient* client = Client();
  if (needToSend && client != nullptr) {
    if (desk.count() > 0)
      client->SendToMyGroup(Sender, std::string(group::kViewing), std::move(desk));
    else
      client->SendPing(Sender);
  }
  if (needRestart) {
    std::lock_guard lock(ModuleStateLock());
    Scr.reset();
    StartLocked();
  }
}

}  // namespace konvero::desktop
