// A portal client that records what modules send instead of sending it, and
// runs events at once on the calling thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "portal/client/rtcPortalCli.h"

namespace konvero::testing {

// Stands in for the portal connection in module tests. Messages to users and requests to leave a
// group are kept in lists that a test reads back through Sent and GroupCalls, while the other
// sending calls do nothing. One mutex guards both lists, so recording and reading may happen on
// different threads. Events run inside CallEvent before it returns, which means their effects can
// be checked right after the call.
struct SentMessage {
  std::string to;
  TRtcFunctionInfo call;
};

class RecordingClient final : public TAbsPortalClient {
 public:
  RecordingClient() : TAbsPortalClient(nullptr, nullptr) {}

  // Returns duplicates made with copy() under the lock, so the record stays in place and can be
  // read again.
  std::vector<SentMessage> Sent() {
    std::lock_guard lock(lock_);
    std::vector<SentMessage> out;
    for (auto& m : sent_) out.push_back({m.to, m.call.copy()});
    return out;
  }
  std::vector<std::string> GroupCalls() {
    std::lock_guard lock(lock_);
    return groupCalls_;
  }
  // Empties both lists but leaves senderLocks alone, so a lock held across a Clear still counts.
  void Clear() {
    std::lock_guard lock(lock_);
    sent_.clear();
    groupCalls_.clear();
  }
  // Goes up with LockSender and down with UnLockSender, so 0 after a test means that the calls
  // were balanced.
  int senderLocks = 0;

  bool Active() const override { return true; }
  void setActive(bool) override {}
  void setLoginUserName(const std::string& value) override { name_ = value; }
  std::string LoginUserName() const override { return name_; }
  bool GParamsLoaded() const override { return false; }
  void setGParamsLoaded(bool) override {}
  bool UserVisible() const override { return false; }
  void setUserVisible(bool) override {}
  bool UserNotify() const override { return false; }
  void setUserNotify(bool) override {}
  bool canSendNext() override { return false; }
  void ParamSet(TRtcConnection*, const std::string&, TRtcValue) override {}
  void ParamAdd(TRtcConnection*, const std::string&, TRtcValue) override {}
  void ParamDel(TRtcConnection*, const std::string&, TRtcValue) override {}
  void LockSender() override { ++senderLocks; }
  void UnLockSender(TRtcConnection*) override { --senderLocks; }
  void SendPing(TRtcConnection*) override {}
  void SendToUser(TRtcConnection*, const std::string& username, TRtcFunctionInfo Data) override {
    std::lock_guard lock(lock_);
    // The parameters are moved into the record, which keeps the message after the sender's call
    // has ended.
    sent_.push_back({username, std::move(Data)});
  }
  void SendToMyGroup(TRtcConnection*, const std::string&, TRtcFunctionInfo) override {}
  void AddUserToMyGroup(TRtcConnection*, const std::string&, const std::string&) override {}
  void RemoveUserFromMyGroup(TRtcConnection*, const std::string&, const std::string&) override {}
  void DisbandMyGroup(TRtcConnection*, const std::string&) override {}
  void LeaveUserGroup(TRtcConnection*, const std::string& username, const std::string& Group) override {
    std::lock_guard lock(lock_);
    // The ending " locked" shows that the call came between LockSender and UnLockSender, for
    // example "leave:ann/team locked".
    groupCalls_.push_back("leave:" + username + "/" + Group + (senderLocks ? " locked" : ""));
  }
  void ChangePassword(TRtcConnection*, const std::string&, const std::string&, const std::string&) override {}
  using TAbsPortalClient::CallEvent;
  void CallEvent(TRtcConnection*, const std::string&, bool docall, const std::function<void(TRtcValue&)>& Event,
                 TRtcValue& Data, TRtcPModule*) override {
    // An empty function is skipped, since calling one would throw. Data is passed by reference, so
    // the caller sees what the event changes in it.
    if (docall && Event) Event(Data);
  }

 protected:
  void PingTick() override {}

 private:
  std::mutex lock_;
  std::vector<SentMessage> sent_;
  std::vector<std::string> groupCalls_;
  std::string name_ = "viewer";
};

// A message as "name k=v k=v", parameters in their order; integers in hex.
inline std::string Describe(const TRtcFunctionInfo& f) {
  // An integer 31 under the name x appears as " x=1F". The cast to unsigned prints negative
  // numbers in two's complement, so -1 becomes FFFFFFFF.
  std::string out = f.FunctionName();
  for (const auto& field : f.fields()) {
    out += " " + field.name + "=";
    switch (field.value.kind()) {
      case ValueKind::Integer: {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(field.value.asInteger()));
        out += buf;
        break;
      }
      case ValueKind::Boolean: out += field.value.asBoolean() ? "true" : "false"; break;
      // Kinds other than integer and boolean are written as their string value.
      default: out += field.value.asString();
    }
  }
  return out;
}

}  // namespace konvero::testing
