// Helpers for the desktop host module's tests: a portal client that records what a module hands
// it, notifications that record instead of showing, and screen comparison.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "desktop/host/rtcpDesktopHost.h"
#include "desktop/viewer/rtcScrPlayback.h"
#include "platform/fake_screen_source.h"
#include "portal/client/rtcPortalCli.h"

namespace konvero::testing {

// One thing a module handed to the client: "user" (SendToUser), "group" (SendToMyGroup),
// "add"/"remove" (group membership), "ping", "param" (ParamSet, the value in `value`).
struct ClientCall {
  std::string kind, target, group;
  TRtcFunctionInfo fn;
  TRtcValue value;
};

// A portal client without a gateway: events run at once, operations are recorded.
class RecordingPortalClient final : public TAbsPortalClient {
 public:
  RecordingPortalClient() : TAbsPortalClient(nullptr, nullptr) {}

  std::vector<ClientCall> Take() {
    std::lock_guard lock(lock_);
    return std::move(calls_);
  }
  bool sendNext = true;

  bool Active() const override { return true; }
  void setActive(bool) override {}
  void setLoginUserName(const std::string&) override {}
  std::string LoginUserName() const override { return "host"; }
  bool GParamsLoaded() const override { return true; }
  void setGParamsLoaded(bool) override {}
  bool UserVisible() const override { return true; }
  void setUserVisible(bool) override {}
  bool UserNotify() const override { return false; }
  void setUserNotify(bool) override {}
  bool canSendNext() override { return sendNext; }
  void ParamSet(TRtcConnection*, const std::string& name, TRtcValue value) override {
    Record({"param", name, "", {}, std::move(value)});
  }
  void ParamAdd(TRtcConnection*, const std::string&, TRtcValue) override {}
  void ParamDel(TRtcConnection*, const std::string&, TRtcValue) override {}
  void LockSender() override {}
  void UnLockSender(TRtcConnection*) override {}
  void SendPing(TRtcConnection*) override { Record({"ping", "", "", {}, {}}); }
  void SendToUser(TRtcConnection*, const std::string& user, TRtcFunctionInfo Data) override {
    Record({"user", user, "", std::move(Data), {}});
  }
  void SendToMyGroup(TRtcConnection*, const std::string& group, TRtcFunctionInfo Data) override {
    Record({"group", "", group, std::move(Data), {}});
  }
  void AddUserToMyGroup(TRtcConnection*, const std::string& user, const std::string& group) override {
    Record({"add", user, group, {}, {}});
  }
  void RemoveUserFromMyGroup(TRtcConnection*, const std::string& user, const std::string& group) override {
    Record({"remove", user, group, {}, {}});
  }
  void DisbandMyGroup(TRtcConnection*, const std::string&) override {}
  void LeaveUserGroup(TRtcConnection*, const std::string&, const std::string&) override {}
  void ChangePassword(TRtcConnection*, const std::string&, const std::string&, const std::string&) override {}
  using TAbsPortalClient::CallEvent;
  void CallEvent(TRtcConnection*, const std::string&, bool docall,
                 const std::function<void(TRtcValue&)>& Event, TRtcValue& Data, TRtcPModule*) override {
    if (docall) Event(Data);
  }

 protected:
  void PingTick() override {}

 private:
  void Record(ClientCall call) {
    std::lock_guard lock(lock_);
    calls_.push_back(std::move(call));
  }
  std::mutex lock_;
  std::vector<ClientCall> calls_;
};

// Records every notification as one line; answers questions with `answer`.
class RecordingNotifications final : public desktop::HostNotifications {
 public:
  void PostToMainWindow(unsigned message, std::intptr_t wParam, std::intptr_t lParam) override {
    Add("post " + std::to_string(message) + " " + std::to_string(wParam) + " " + std::to_string(lParam));
  }
  void ShowNotification(const std::string& title, const std::string& text) override {
    Add(title + ": " + text);
  }
  bool Confirm(const std::string& title, const std::string& text) override {
    Add("confirm " + title + ": " + text);
    return answer;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(lock_);
    return lines_;
  }
  bool answer = false;

 private:
  void Add(std::string line) {
    std::lock_guard lock(lock_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// Whether the decoded picture shows exactly the fake screen (32-bit pixels). Rows of the picture
// may be wider than the screen (bands are padded); the padding is not compared.
inline ::testing::AssertionResult ShowsScreen(const TRtcScreenPlayback& playback,
                                              platform::FakeScreenSource& screen) {
  const TRtcScreenImage* image = playback.Image();
  if (image == nullptr) return ::testing::AssertionFailure() << "no picture";
  if (image->Width() < screen.width() || image->Width() > screen.width() + 16 ||
      image->Height() != screen.height())
    return ::testing::AssertionFailure() << "picture " << image->Width() << "x" << image->Height()
                                         << ", screen " << screen.width() << "x" << screen.height();
  const QImage shown = image->ToQImage();
  for (int y = 0; y < screen.height(); ++y)
    for (int x = 0; x < screen.width(); ++x)
      if ((shown.pixel(x, y) & 0xFFFFFFu) != (screen.Pixel(x, y) & 0xFFFFFFu))
        return ::testing::AssertionFailure() << "pixel " << x << "," << y << " differs";
  return ::testing::AssertionSuccess();
}

// A 32-bit screen with a few coloured areas, so that a wrong band or offset shows.
inline void PaintPattern(platform::FakeScreenSource& screen, std::uint32_t seed) {
  for (int y = 0; y < screen.height(); ++y)
    for (int x = 0; x < screen.width(); ++x)
      screen.Pixel(x, y) = ((x * 7 + seed) & 0xFF) << 16 | ((y * 13 + seed) & 0xFF) << 8 | ((x ^ y) & 0xFF);
}

}  // namespace konvero::testing
