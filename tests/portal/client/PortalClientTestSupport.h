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
#include "portal/client/rtcPortalHttpCli.h"
#include "tests/pack/remote_test_support.h"
#include "tests/portal/gateway/GatewayTestSupport.h"

namespace konvero::testing {

// What a client reported, in order, readable from any thread.
class EventRecord {
 public:
  void Add(std::string line) {
    std::lock_guard lock(lock_);
    lines_.push_back(std::move(line));
  }
  // Hands out a copy, so a test can walk the lines while other threads go on adding.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(lock_);
    return lines_;
  }
  int Count(const std::string& line) const {
    std::lock_guard lock(lock_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  bool Has(const std::string& line) const { return Count(line) > 0; }

 private:
  // Mutable, because the const readers must take the lock too.
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// A portal client with every event recorded as "Event" or "Event:arg".
struct RecordedClient {
  std::unique_ptr<TRtcHttpPortalClient> client;
  EventRecord events;

  // The handlers capture this. The mutex in EventRecord makes the struct neither copyable nor
  // movable, so that pointer stays right for as long as the object lives.
  RecordedClient(MainThreadDispatcher* dispatcher, uint16_t port, const std::string& user) {
    client = std::make_unique<TRtcHttpPortalClient>(dispatcher, nullptr);
    TRtcHttpPortalClient& c = *client;
    c.setGateAddr("127.0.0.1");
    c.setGatePort(std::to_string(port));
    c.setLoginUserName(user);
    c.LogoutWait = std::chrono::milliseconds(3000);
    c.AutoSyncEvents = true;
    c.OnLogIn = [this](TAbsPortalClient&) { events.Add("LogIn"); };
    c.OnLogOut = [this](TAbsPortalClient&) { events.Add("LogOut"); };
    c.OnStart = [this](TAbsPortalClient&, const TRtcValue&) { events.Add("Start"); };
    c.OnParams = [this](TAbsPortalClient&, const TRtcValue&) { events.Add("Params"); };
    // The message is part of the recorded line, so a test has to match it in full.
    c.OnError = [this](TAbsPortalClient&, const std::string& m) { events.Add("Error:" + m); };
    c.OnFatalError = [this](TAbsPortalClient&, const std::string& m) { events.Add("FatalError:" + m); };
    c.OnInformationMessage = [this](TAbsPortalClient&, const std::string& m) { events.Add("Info:" + m); };
    c.OnUserLoggedIn = [this](TAbsPortalClient&, const std::string& u) { events.Add("UserLoggedIn:" + u); };
    c.OnUserLoggedOut = [this](TAbsPortalClient&, const std::string& u) { events.Add("UserLoggedOut:" + u); };
    // Group and user are joined by a slash: user mem in group g gives "UserJoinedMyGroup:g/mem".
    c.On_UserJoinedMyGroup = [this](TAbsPortalClient&, const std::string& g, const std::string& u) {
      events.Add("UserJoinedMyGroup:" + g + "/" + u);
    };
    c.On_UserLeftMyGroup = [this](TAbsPortalClient&, const std::string& g, const std::string& u) {
      events.Add("UserLeftMyGroup:" + g + "/" + u);
    };
    c.On_JoinedUsersGroup = [this](TAbsPortalClient&, const std::string& g, const std::string& u) {
      events.Add("JoinedUsersGroup:" + g + "/" + u);
    };
    c.On_LeftUsersGroup = [this](TAbsPortalClient&, const std::string& g, const std::string& u) {
      events.Add("LeftUsersGroup:" + g + "/" + u);
    };
  }
  // Reaches the client through the struct; a test holding a unique_ptr to a RecordedClient
  // therefore writes (*c)->.
  TRtcHttpPortalClient* operator->() { return client.get(); }
};

// The main thread's loop runs on the test thread; waits poll with a deadline.
class PortalClientTest : public GatewayTest {
 protected:
  // A fixture member, so it outlives the clients that a test body creates as locals and that keep
  // a pointer to it.
  EventLoopDispatcher loop;

  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return loop.RunUntil(done, timeout);
  }
  // Encrypted, as the gateway requires.
  std::unique_ptr<RecordedClient> NewPortalClient(const std::string& user, uint16_t port = 0) {
    // Port 0 stands for the fixture's own gateway; another value sends the client elsewhere, for
    // instance to a port where nobody listens.
    auto c = std::make_unique<RecordedClient>(&loop, port ? port : Port(), user);
    (*c)->setDataEncrypt(16);
    (*c)->setDataForceEncrypt(true);
    return c;
  }
  // Activates the client and waits for "Start". A client that is neither visible nor asks for user
  // notices counts as ready at "LogIn" already; with either flag set, "LogIn" alone does not end
  // the wait. The flags must therefore be set before this call.
  bool StartAndWait(RecordedClient& c) {
    c->setActive(true);
    return RunUntil([&] { return c.events.Has("Start") || (c.events.Has("LogIn") && !c->UserVisible() && !c->UserNotify()); });
  }
};

// Inflates one data row as the client sent it.
inline TRtcValue Inflate(const TRtcValue& row) { return Unpack(ZDecompress(row.bytes(), 1u << 24)); }

// A gateway whose answers the test decides: logins answered with `loginAnswer`
// (null: accepted), "Get" answered from a queue (null after a short pause when
// empty), every call recorded.
class ScriptedGateway {
 public:
  struct Call {
    std::string name;
    int x = 0;
    TRtcValue param;
  };

  ScriptedGateway() {
    // Takes the lock itself and releases it on return. Handlers call it before locking, since the
    // mutex is not recursive and a second lock on the same thread would hang. The call is stored
    // as a copy, independent of the request.
    auto record = [this](TRtcFunctionInfo& p) {
      std::lock_guard lock(lock_);
      calls_.push_back(Call{p.FunctionName(), p.asInteger("x"), TRtcValue::FromFunction(p.copy())});
    };
    for (const char* login : {"Login", "ReLogin"}) {
      // `record` is captured by value because the handlers outlive the constructor in which it is
      // a local.
      server.group.RegisterFunction(login, [this, record](TRtcServerConnection&, TRtcFunctionInfo& p, TRtcValue& r) {
        record(p);
        std::lock_guard lock(lock_);
        // A copy, so one configured answer serves each later login as well.
        r = loginAnswer.copy();
      });
    }
    // These handlers only record and leave the result untouched.
    for (const char* plain : {"Host", "Control", "Put", "User.Get", "User.Set", "User.Add", "User.Del", "ChangePwd"}) {
      server.group.RegisterFunction(plain, [record](TRtcServerConnection&, TRtcFunctionInfo& p, TRtcValue&) {
        record(p);
      });
    }
    server.group.RegisterFunction("Logout", [this, record](TRtcServerConnection&, TRtcFunctionInfo& p, TRtcValue&) {
      record(p);
      std::unique_lock lock(lock_);
      // The call is recorded before this wait, so a test can see that a logout has arrived while
      // it is still held. Waiting gives up the lock, which lets ReleaseLogout and the other
      // handlers in. Without a hold the condition is true at once; a hold that is never released
      // ends after 10 seconds.
      released_.wait_for(lock, std::chrono::seconds(10), [this] { return !holdLogout; });
    });
    server.group.RegisterFunction("Get", [this, record](TRtcServerConnection&, TRtcFunctionInfo& p, TRtcValue& r) {
      record(p);
      {
        std::lock_guard lock(lock_);
        // Each queued answer is moved out and served once, oldest first.
        if (!answers_.empty()) {
          r = std::move(answers_.front());
          answers_.pop_front();
          return;
        }
      }
      // Sleeps after the inner block has released the lock, so the pause slows down a client that
      // keeps asking without blocking other handlers or the test.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    // Listening comes after all registrations, so no client can call a function that is not there
    // yet.
    if (!server.server.Listen()) throw std::runtime_error("the scripted gateway cannot listen");
  }
  // A logout handler may still be held when a test ends; this wakes it instead of letting it sit
  // out its 10 seconds.
  ~ScriptedGateway() { ReleaseLogout(); }

  uint16_t Port() const { return server.Port(); }
  void SetLoginAnswer(TRtcValue answer) {
    std::lock_guard lock(lock_);
    loginAnswer = std::move(answer);
  }
  void QueueGetAnswer(TRtcValue answer) {
    std::lock_guard lock(lock_);
    answers_.push_back(std::move(answer));
  }
  // True means that the queue is empty, also when nothing was ever queued. The client may not have
  // handled the last answer yet.
  bool GetAnswersTaken() {
    std::lock_guard lock(lock_);
    return answers_.empty();
  }
  // Affects logouts that arrive after it as well as none before: call it before the client logs
  // out.
  void HoldLogout() {
    std::lock_guard lock(lock_);
    holdLogout = true;
  }
  void ReleaseLogout() {
    std::lock_guard lock(lock_);
    holdLogout = false;
    released_.notify_all();
  }
  // Returns the matching calls in order of arrival, copied so that the test can read them without
  // the lock.
  std::vector<Call> Calls(const std::string& name) {
    std::lock_guard lock(lock_);
    std::vector<Call> out;
    for (auto& c : calls_)
      if (c.name == name) out.push_back(Call{c.name, c.x, c.param.copy()});
    return out;
  }
  size_t CountOf(const std::string& name) { return Calls(name).size(); }

  LoopbackServer server;

 private:
  std::mutex lock_;
  std::condition_variable released_;
  std::vector<Call> calls_;
  std::deque<TRtcValue> answers_;
  TRtcValue loginAnswer;
  bool holdLogout = false;
};

}  // namespace konvero::testing
