// A portal client that records what modules send instead of sending it, and
// runs events at once on the calling thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "portal/client/portal_client.h"

namespace konvero::desktop::viewer::testing {

// Stands in for a portal connection in module tests: calls sent to a user and departures from
// groups are appended to two lists under one mutex, and the tests read them back as copies. Events
// passed to CallEvent run synchronously on the caller's thread, so their effects are in place when
// the module's method returns. Describe turns a recorded call into one line of text that can be
// compared with a literal. Clear empties both lists between steps, which limits an expectation to
// what the step itself sent.
struct SentMessage {
  std::string to;
  pack::FunctionCall call;
};

class RecordingClient final : public portal::client::PortalClientBase {
 public:
  RecordingClient() : portal::client::PortalClientBase(nullptr, nullptr) {}

  std::vector<SentMessage> Sent() {
    std::lock_guard lock(lock_);
    std::vector<SentMessage> out;
    for (auto& m : sent_) out.push_back({m.to, m.call.Copy()});
    return out;
  }
  std::vector<std::string> GroupCalls() {
    std::lock_guard lock(lock_);
    return group_calls_;
  }
  void Clear() {
    std::lock_guard lock(lock_);
    sent_.clear();
    group_calls_.clear();
  }
  // Calls to LockSender minus calls to UnLockSender. Nonzero marks a departure as " locked" in the
  // record, and a return to 0 shows that the pairs balanced.
  int sender_locks = 0;

  bool Active() const override { return true; }
  void SetActive(bool) override {}
  void SetLoginUserName(const std::string& value) override { name_ = value; }
  std::string LoginUserName() const override { return name_; }
  bool GParamsLoaded() const override { return false; }
  void SetGParamsLoaded(bool) override {}
  bool UserVisible() const override { return false; }
  void SetUserVisible(bool) override {}
  bool UserNotify() const override { return false; }
  void SetUserNotify(bool) override {}
  bool CanSendNext() override { return false; }
  void ParamSet(pack::Connection*, const std::string&, pack::Value) override {}
  void ParamAdd(pack::Connection*, const std::string&, pack::Value) override {}
  void ParamDel(pack::Connection*, const std::string&, pack::Value) override {}
  void LockSender() override { ++sender_locks; }
  void UnLockSender(pack::Connection*) override { --sender_locks; }
  void SendPing(pack::Connection*) override {}
  void SendToUser(pack::Connection*, const std::string& username, pack::FunctionCall data) override {
    std::lock_guard lock(lock_);
    sent_.push_back({username, std::move(data)});
  }
  void SendToMyGroup(pack::Connection*, const std::string&, pack::FunctionCall) override {}
  void AddUserToMyGroup(pack::Connection*, const std::string&, const std::string&) override {}
  void RemoveUserFromMyGroup(pack::Connection*, const std::string&, const std::string&) override {}
  void DisbandMyGroup(pack::Connection*, const std::string&) override {}
  // With the sender locked the entry reads "leave:host/desk locked". The suffix is how a test sees
  // that several departures were sent as one batch.
  void LeaveUserGroup(pack::Connection*, const std::string& username, const std::string& group) override {
    std::lock_guard lock(lock_);
    group_calls_.push_back("leave:" + username + "/" + group + (sender_locks ? " locked" : ""));
  }
  void ChangePassword(pack::Connection*, const std::string&, const std::string&,
                      const std::string&) override {}
  using portal::client::PortalClientBase::CallEvent;
  void CallEvent(pack::Connection*, const std::string&, bool docall,
                 const std::function<void(pack::Value&)>& event, pack::Value& data,
                 portal::client::PortalModule*) override {
    // Runs even when docall is false, so a test can change state at this point whether or not the
    // event is then delivered.
    if (before_event) before_event();
    if (docall && event) event(data);
  }

  // Runs between an event's raising and its delivery, as another thread would.
  std::function<void()> before_event;

 protected:
  void PingTick() override {}

 private:
  std::mutex lock_;
  std::vector<SentMessage> sent_;
  std::vector<std::string> group_calls_;
  std::string name_ = "viewer";
};

// A message as "name k=v k=v", parameters in their order; integers in hex.
inline std::string Describe(const pack::FunctionCall& f) {
  std::string out = f.FunctionName();
  for (const auto& field : f.Fields()) {
    out += " " + field.name + "=";
    switch (field.value.Kind()) {
      case pack::ValueKind::kInteger: {
        char buf[16];
        // The cast to unsigned makes a negative number print as its 32-bit two's complement: -120
        // becomes FFFFFF88. Eight digits and the terminator fit easily in buf.
        std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(field.value.AsInteger()));
        out += buf;
        break;
      }
      case pack::ValueKind::kBoolean:
        out += field.value.AsBoolean() ? "true" : "false";
        break;
      default:
        out += field.value.AsString();
    }
  }
  return out;
}

}  // namespace konvero::desktop::viewer::testing
