// A portal client that records what modules send instead of sending it, and
// runs events at once on the calling thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "portal/client/portal_client.h"

namespace konvero::testing {

struct SentMessage {
  std::string to;
  FunctionCall call;
};

class RecordingClient final : public PortalClientBase {
 public:
  RecordingClient() : PortalClientBase(nullptr, nullptr) {}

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
  void ParamSet(Connection*, const std::string&, Value) override {}
  void ParamAdd(Connection*, const std::string&, Value) override {}
  void ParamDel(Connection*, const std::string&, Value) override {}
  void LockSender() override { ++sender_locks; }
  void UnLockSender(Connection*) override { --sender_locks; }
  void SendPing(Connection*) override {}
  void SendToUser(Connection*, const std::string& username, FunctionCall data) override {
    std::lock_guard lock(lock_);
    sent_.push_back({username, std::move(data)});
  }
  void SendToMyGroup(Connection*, const std::string&, FunctionCall) override {}
  void AddUserToMyGroup(Connection*, const std::string&, const std::string&) override {}
  void RemoveUserFromMyGroup(Connection*, const std::string&, const std::string&) override {}
  void DisbandMyGroup(Connection*, const std::string&) override {}
  void LeaveUserGroup(Connection*, const std::string& username, const std::string& group) override {
    std::lock_guard lock(lock_);
    group_calls_.push_back("leave:" + username + "/" + group + (sender_locks ? " locked" : ""));
  }
  void ChangePassword(Connection*, const std::string&, const std::string&, const std::string&) override {}
  using PortalClientBase::CallEvent;
  void CallEvent(Connection*, const std::string&, bool docall, const std::function<void(Value&)>& event,
                 Value& data, PortalModule*) override {
    if (docall && event) event(data);
  }

 protected:
  void PingTick() override {}

 private:
  std::mutex lock_;
  std::vector<SentMessage> sent_;
  std::vector<std::string> group_calls_;
  std::string name_ = "viewer";
};

// A message as "name k=v k=v", parameters in their order; integers in hex.
inline std::string Describe(const FunctionCall& f) {
  std::string out = f.FunctionName();
  for (const auto& field : f.Fields()) {
    out += " " + field.name + "=";
    switch (field.value.Kind()) {
      case ValueKind::kInteger: {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(field.value.AsInteger()));
        out += buf;
        break;
      }
      case ValueKind::kBoolean:
        out += field.value.AsBoolean() ? "true" : "false";
        break;
      default:
        out += field.value.AsString();
    }
  }
  return out;
}

}  // namespace konvero::testing
