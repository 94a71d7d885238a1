// Helpers for the desktop host module's tests: a portal client that records what a module hands
// it, notifications that record instead of showing, and screen comparison.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "desktop/host/desktop_host.h"
#include "desktop/viewer/screen_playback.h"
#include "desktop/viewer/screen_qimage.h"
#include "platform/fake_screen_source.h"
#include "portal/client/portal_client.h"

namespace konvero::testing {

// One thing a module handed to the client: "user" (SendToUser), "group" (SendToMyGroup),
// "add"/"remove" (group membership), "ping", "param" (ParamSet, the value in `value`).
struct ClientCall {
  std::string kind, target, group;
  pack::FunctionCall fn;
  pack::Value value;
};

// A portal client without a gateway: events run at once, operations are recorded.
class RecordingPortalClient final : public portal::client::PortalClientBase {
 public:
  RecordingPortalClient() : portal::client::PortalClientBase(nullptr, nullptr) {}

  std::vector<ClientCall> Take() {
    std::lock_guard lock(lock_);
    return std::move(calls_);
  }
  bool send_next = true;

  bool Active() const override { return true; }
  void SetActive(bool) override {}
  void SetLoginUserName(const std::string&) override {}
  std::string LoginUserName() const override { return "host"; }
  bool GParamsLoaded() const override { return true; }
  void SetGParamsLoaded(bool) override {}
  bool UserVisible() const override { return true; }
  void SetUserVisible(bool) override {}
  bool UserNotify() const override { return false; }
  void SetUserNotify(bool) override {}
  bool CanSendNext() override { return send_next; }
  void ParamSet(pack::Connection*, const std::string& name, pack::Value value) override {
    Record({"param", name, "", {}, std::move(value)});
  }
  void ParamAdd(pack::Connection*, const std::string&, pack::Value) override {}
  void ParamDel(pack::Connection*, const std::string&, pack::Value) override {}
  void LockSender() override {}
  void UnLockSender(pack::Connection*) override {}
  void SendPing(pack::Connection*) override { Record({"ping", "", "", {}, {}}); }
  void RequestSend(pack::Connection*) override { Record({"request", "", "", {}, {}}); }
  void SendToUser(pack::Connection*, const std::string& user, pack::FunctionCall data) override {
    Record({"user", user, "", std::move(data), {}});
  }
  void SendToMyGroup(pack::Connection*, const std::string& group, pack::FunctionCall data) override {
    Record({"group", "", group, std::move(data), {}});
  }
  void AddUserToMyGroup(pack::Connection*, const std::string& user, const std::string& group) override {
    Record({"add", user, group, {}, {}});
  }
  void RemoveUserFromMyGroup(pack::Connection*, const std::string& user, const std::string& group) override {
    Record({"remove", user, group, {}, {}});
  }
  void DisbandMyGroup(pack::Connection*, const std::string&) override {}
  void LeaveUserGroup(pack::Connection*, const std::string&, const std::string&) override {}
  void ChangePassword(pack::Connection*, const std::string&, const std::string&,
                      const std::string&) override {}
  using portal::client::PortalClientBase::CallEvent;
  void CallEvent(pack::Connection*, const std::string&, bool docall,
                 const std::function<void(pack::Value&)>& event, pack::Value& data,
                 portal::client::PortalModule*) override {
    if (docall) event(data);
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
class RecordingNotifications final : public desktop::host::HostNotifications {
 public:
  void PostToMainWindow(unsigned message, std::intptr_t w_param, std::intptr_t l_param) override {
    Add("post " + std::to_string(message) + " " + std::to_string(w_param) + " " + std::to_string(l_param));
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
inline ::testing::AssertionResult ShowsScreen(const desktop::viewer::ScreenPlayback& playback,
                                              platform::FakeScreenSource& screen) {
  const desktop::viewer::ScreenImage* image = playback.Image();
  if (image == nullptr) return ::testing::AssertionFailure() << "no picture";
  if (image->Width() < screen.Width() || image->Width() > screen.Width() + 16 ||
      image->Height() != screen.Height())
    return ::testing::AssertionFailure() << "picture " << image->Width() << "x" << image->Height()
                                         << ", screen " << screen.Width() << "x" << screen.Height();
  const QImage shown = desktop::viewer::ToQImage(*image);
  for (int y = 0; y < screen.Height(); ++y)
    for (int x = 0; x < screen.Width(); ++x)
      if ((shown.pixel(x, y) & 0xFFFFFFu) != (screen.Pixel(x, y) & 0xFFFFFFu))
        return ::testing::AssertionFailure() << "pixel " << x << "," << y << " differs";
  return ::testing::AssertionSuccess();
}

// A 32-bit screen with a few coloured areas, so that a wrong band or offset shows.
inline void PaintPattern(platform::FakeScreenSource& screen, std::uint32_t seed) {
  for (int y = 0; y < screen.Height(); ++y)
    for (int x = 0; x < screen.Width(); ++x)
      screen.Pixel(x, y) = ((x * 7 + seed) & 0xFF) << 16 | ((y * 13 + seed) & 0xFF) << 8 | ((x ^ y) & 0xFF);
}

}  // namespace konvero::testing
