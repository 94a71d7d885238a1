// Portal clients on loopback: against the real gateway (GatewayTest) or
// against a scripted gateway whose answers a test decides, with the main
// thread's loop on the test thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pack/packed_form.h"
#include "pack/zlib_stream.h"
#include "platform/main_thread.h"
#include "portal/client/http_portal_client.h"
#include "tests/pack/remote_test_support.h"
#include "tests/portal/gateway/gateway_test_support.h"

namespace konvero::portal::client::testing {

// What a client reported, in order, readable from any thread.
class EventRecord {
 public:
  void Add(std::string line) {
    std::lock_guard lock(lock_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy, so a test can compare or index it while other threads go on adding.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(lock_);
    return lines_;
  }
  // Compares whole lines, so "Error:" alone does not match "Error:logged out".
  int Count(const std::string& line) const {
    std::lock_guard lock(lock_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  bool Has(const std::string& line) const { return Count(line) > 0; }

 private:
  // Mutable because the const readers must lock it too.
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// A portal client with every event recorded as "Event" or "Event:arg".
struct RecordedClient {
  std::unique_ptr<HttpPortalClient> client;
  EventRecord events;

  // The handlers capture this, so the object must stay at one address for as long as the client
  // can report. Its mutex already rules out copying and moving. The client is only set up here; a
  // test starts it with SetActive.
  RecordedClient(platform::MainThreadDispatcher* dispatcher, uint16_t port, const std::string& user) {
    client = std::make_unique<HttpPortalClient>(dispatcher, nullptr);
    HttpPortalClient& c = *client;
    c.SetGateAddr("127.0.0.1");
    c.SetGatePort(std::to_string(port));
    c.SetLoginUserName(user);
    // Bounds how long a logout waits for its answer. Tests that hold the logout set a shorter
    // time.
    c.logout_wait = std::chrono::milliseconds(3000);
    c.auto_sync_events = true;
    c.on_log_in = [this](PortalClientBase&) { events.Add("LogIn"); };
    c.on_log_out = [this](PortalClientBase&) { events.Add("LogOut"); };
    c.on_start = [this](PortalClientBase&, const pack::Value&) { events.Add("Start"); };
    c.on_params = [this](PortalClientBase&, const pack::Value&) { events.Add("Params"); };
    c.on_error = [this](PortalClientBase&, const std::string& m) { events.Add("Error:" + m); };
    c.on_fatal_error = [this](PortalClientBase&, const std::string& m) { events.Add("FatalError:" + m); };
    c.on_information_message = [this](PortalClientBase&, const std::string& m) { events.Add("Info:" + m); };
    c.on_user_logged_in = [this](PortalClientBase&, const std::string& u) {
      events.Add("UserLoggedIn:" + u);
    };
    c.on_user_logged_out = [this](PortalClientBase&, const std::string& u) {
      events.Add("UserLoggedOut:" + u);
    };
    // The group comes before the user, as in "UserJoinedMyGroup:desk/bob".
    c.on_user_joined_my_group = [this](PortalClientBase&, const std::string& g, const std::string& u) {
      events.Add("UserJoinedMyGroup:" + g + "/" + u);
    };
    c.on_user_left_my_group = [this](PortalClientBase&, const std::string& g, const std::string& u) {
      events.Add("UserLeftMyGroup:" + g + "/" + u);
    };
    c.on_joined_users_group = [this](PortalClientBase&, const std::string& g, const std::string& u) {
      events.Add("JoinedUsersGroup:" + g + "/" + u);
    };
    c.on_left_users_group = [this](PortalClientBase&, const std::string& g, const std::string& u) {
      events.Add("LeftUsersGroup:" + g + "/" + u);
    };
  }
  // Lets a test write me_->SetActive(true) for the client and me_.events for its record.
  HttpPortalClient* operator->() { return client.get(); }
};

// The main thread's loop runs on the test thread; waits poll with a deadline.
class PortalClientTest : public gateway::testing::GatewayTest {
 protected:
  platform::EventLoopDispatcher loop_;

  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return loop_.RunUntil(done, timeout);
  }
  // Encrypted, as the gateway requires.
  std::unique_ptr<RecordedClient> NewPortalClient(const std::string& user, uint16_t port = 0) {
    // Port 0 stands for the fixture's own gateway. The heap object keeps its address when the
    // pointer is returned, which the captured this needs.
    auto c = std::make_unique<RecordedClient>(&loop_, port ? port : Port(), user);
    (*c)->SetDataEncrypt(16);
    (*c)->SetDataForceEncrypt(true);
    return c;
  }
  // A visible or notifying client is ready only at "Start", so "LogIn" counts only when both
  // settings are off. Returns false if neither comes within 10 seconds. Events are not cleared, so
  // on a second start of the same client an old line already ends the wait.
  bool StartAndWait(RecordedClient& c) {
    c->SetActive(true);
    return RunUntil([&] {
      return c.events.Has("Start") || (c.events.Has("LogIn") && !c->UserVisible() && !c->UserNotify());
    });
  }
};

// Inflates one data row as the client sent it.
inline pack::Value Inflate(const pack::Value& row) {
  // Undoes the two steps in the opposite order: first the compression, then the packing.
  return pack::Unpack(pack::ZDecompress(row.Bytes(), 1u << 24));
}

// A gateway whose answers the test decides: logins answered with `login_answer_`
// (null: accepted), "Get" answered from a queue (null after a short pause when
// empty), every call recorded.
class ScriptedGateway {
 public:
  struct Call {
    std::string name;
    int x = 0;
    pack::Value param;
  };

  ScriptedGateway() {
    // Takes lock_ itself. The mutex is not recursive, so a handler must call this before it locks,
    // or it would block itself. The parameters are copied because the call being served still owns
    // them.
    auto record = [this](pack::FunctionCall& p) {
      std::lock_guard lock(lock_);
      calls_.push_back(Call{p.FunctionName(), p.AsInteger("x"), pack::Value::FromFunction(p.Copy())});
    };
    for (const char* login : {"Login", "ReLogin"}) {
      // Each handler keeps its own copy of record, which is a local of this constructor and gone
      // once it returns.
      server.group.RegisterFunction(
          login, [this, record](pack::ServerConnection&, pack::FunctionCall& p, pack::Value& r) {
            record(p);
            std::lock_guard lock(lock_);
            // Copied, not moved, because the same answer serves each later login until a test sets
            // another.
            r = login_answer_.Copy();
          });
    }
    for (const char* plain : {"Host", "Control", "Put", "User.Set", "User.Add", "User.Del", "ChangePwd"}) {
      server.group.RegisterFunction(
          plain, [record](pack::ServerConnection&, pack::FunctionCall& p, pack::Value&) { record(p); });
    }
    server.group.RegisterFunction("User.Get",
                                  [record](pack::ServerConnection&, pack::FunctionCall& p, pack::Value& r) {
                                    record(p);
                                    r.NewRecord();  // nothing stored
                                  });
    server.group.RegisterFunction(
        "Logout", [this, record](pack::ServerConnection&, pack::FunctionCall& p, pack::Value&) {
          // Recorded before the wait, so a test can count the logout while its answer is still
          // held.
          record(p);
          std::unique_lock lock(lock_);
          // The wait gives up the lock, so other calls are still recorded and answered meanwhile.
          // After 10 seconds the logout is answered even without a release.
          released_.wait_for(lock, std::chrono::seconds(10), [this] { return !hold_logout_; });
        });
    server.group.RegisterFunction(
        "Get", [this, record](pack::ServerConnection&, pack::FunctionCall& p, pack::Value& r) {
          record(p);
          {
            std::lock_guard lock(lock_);
            // Each "Get" takes one answer, oldest first, and leaves at once. Only a "Get" that
            // finds the queue empty goes on to the pause.
            if (!answers_.empty()) {
              r = std::move(answers_.front());
              answers_.pop_front();
              return;
            }
          }
          // The lock is already released here, so a pausing "Get" holds up no other call. The
          // pause keeps an idle client from asking in a tight loop.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    // Listens only after the functions are registered, so no early call can miss its handler.
    if (!server.server.Listen()) throw std::runtime_error("the scripted gateway cannot listen");
  }
  // A test may end early, for example on a failed ASSERT after HoldLogout. This wakes the held
  // handler instead of leaving it to its 10 seconds.
  ~ScriptedGateway() { ReleaseLogout(); }

  uint16_t Port() const { return server.Port(); }
  void SetLoginAnswer(pack::Value answer) {
    std::lock_guard lock(lock_);
    login_answer_ = std::move(answer);
  }
  void QueueGetAnswer(pack::Value answer) {
    std::lock_guard lock(lock_);
    answers_.push_back(std::move(answer));
  }
  // True once the last queued answer has been handed to a "Get", which does not yet mean that the
  // client has handled it.
  bool GetAnswersTaken() {
    std::lock_guard lock(lock_);
    return answers_.empty();
  }
  void HoldLogout() {
    std::lock_guard lock(lock_);
    hold_logout_ = true;
  }
  void ReleaseLogout() {
    std::lock_guard lock(lock_);
    hold_logout_ = false;
    // Wakes all waiters, since logouts of several runs may be held at the same time.
    released_.notify_all();
  }
  // Returns deep copies taken under the lock. A reference into a parameter is valid only while the
  // caller keeps the returned vector.
  std::vector<Call> Calls(const std::string& name) {
    std::lock_guard lock(lock_);
    std::vector<Call> out;
    for (auto& c : calls_)
      if (c.name == name) out.push_back(Call{c.name, c.x, c.param.Copy()});
    return out;
  }
  size_t CountOf(const std::string& name) { return Calls(name).size(); }

  pack::testing::LoopbackServer server;

 private:
  std::mutex lock_;
  std::condition_variable released_;
  std::vector<Call> calls_;
  std::deque<pack::Value> answers_;
  pack::Value login_answer_;
  bool hold_logout_ = false;
};

}  // namespace konvero::portal::client::testing
