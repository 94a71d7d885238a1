// The client core against a scripted gateway: login answers, the receive
// loop's notices and data, ticks, pings, logout and auto close.
#include <set>

#include "tests/portal/client/portal_client_test_support.h"

namespace konvero::portal::client::testing {
namespace {

using namespace std::chrono_literals;

// Runs a real client over loopback against a gateway that answers as each test tells it to. A test
// sets up or queues answers in gate_, starts the client, then turns loop_ on the test thread with
// RunUntil until the wanted event or call has been recorded. What the client reported is read from
// its event record, and what it sent is read from the gateway's list of calls. me_ is declared
// last, so it is destroyed before the gateway and the loop it was built on.
class ScriptedClientTest : public ::testing::Test {
 protected:
  platform::EventLoopDispatcher loop_;
  ScriptedGateway gate_;
  RecordedClient me_{&loop_, gate_.Port(), "me"};

  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return loop_.RunUntil(done, timeout);
  }
  bool Started() {
    me_->SetActive(true);
    // LoggedIn alone is not enough: a recorded "Get" proves that the receive loop has reached the
    // gateway too.
    return RunUntil([&] { return me_->LoggedIn() && gate_.CountOf("Get") > 0; });
  }
};

// Records what modules see.
struct RecordingModule : PortalModule {
  EventRecord seen;
  // Detaches while this object is still a RecordingModule, before its record is destroyed, so the
  // client keeps no pointer to it.
  ~RecordingModule() override { SetClient(nullptr); }
  void HandleUserData(pack::Connection*, const std::string& user, const pack::FunctionCall& data) override {
    // A call say with n = 1 from ann is kept as "data:ann:say:1", so one text comparison checks
    // sender, function, value and order.
    seen.Add("data:" + user + ":" + data.FunctionName() + ":" + std::to_string(data.AsInteger("n")));
  }
};

// Builds one "Get" answer: a record with a single field, named after the sender, that holds the
// array of items. Items may be notices, bare booleans or data rows.
pack::Value Answer(const std::string& sender, pack::Array items) {
  pack::Value v;
  v.NewRecord().Set(sender, pack::Value::FromArray(std::move(items)));
  return v;
}

// The flag becomes a true boolean beside the text fields: fn "desk" and user "bob" with flag "on"
// give a record with on = true, fn = "desk" and user = "bob".
pack::Value Notice(std::initializer_list<std::pair<const char*, std::string>> texts, const char* flag) {
  pack::Value v;
  pack::Record& r = v.NewRecord();
  r.SetBoolean(flag, true);
  for (auto& [k, t] : texts) r.SetText(k, t);
  return v;
}

// Builds a packed and compressed row in one of two shapes. {3} becomes a bare call with n = 3,
// while {1, 2} becomes an array of two calls, so the tests cover both forms a receiver must
// unpack.
pack::Value DataRow(std::vector<int> ns) {
  pack::Value calls;
  if (ns.size() == 1) {
    calls.NewFunction("say").SetInteger("n", ns[0]);
  } else {
    pack::Array& list = calls.NewArray();
    for (int n : ns) {
      pack::FunctionCall f("say");
      f.SetInteger("n", n);
      list.Append(pack::Value::FromFunction(std::move(f)));
    }
  }
  return pack::Value::String(pack::ZCompress(pack::Pack(calls)));
}

TEST_F(ScriptedClientTest, LoginSendsTheCallTableFieldsAndCustomData) {
  me_->SetLoginPassword("  secret ");
  // The hook gets the login call itself, so what it sets travels beside the client's own fields.
  me_->on_custom_login_data = [](pack::Connection&, pack::Value& data) {
    data.AsFunction().SetText("RealName", "Me Myself");
  };
  ASSERT_TRUE(Started());
  auto logins = gate_.Calls("Login");
  ASSERT_FALSE(logins.empty());
  const pack::FunctionCall& call = logins[0].param.AsFunction();
  EXPECT_EQ(call.AsText("user"), "me");
  // The blanks around the password set above must be gone when it is sent.
  EXPECT_EQ(call.AsText("pwd"), "secret");
  EXPECT_EQ(call.AsString("id"), me_->LoginID());
  EXPECT_EQ(call.AsText("IP"), PortalClient::LocalIPField());
  EXPECT_EQ(call.AsText("ClientVersion"), "3.70");
  EXPECT_EQ(call.AsText("RealName"), "Me Myself");
  EXPECT_TRUE(call.Contains("ComputerName"));
  EXPECT_TRUE(call.Contains("UserName"));
  EXPECT_EQ(me_.events.Lines().front(), "LogIn");
}

TEST_F(ScriptedClientTest, RefusedLoginsTellErrorFromFatalErrorAndEndTheRun) {
  // The first two answers both speak of a logout, yet the short one is a plain error and the
  // longer one is fatal. Together they pin down that difference, and the event text must repeat
  // the answer unchanged.
  struct Case {
    std::string answer, event;
  } cases[] = {
      {"logged out", "Error:logged out"},
      {"Logged out: Session expired.", "FatalError:Logged out: Session expired."},
      {"A client with this username is already logged in",
       "FatalError:A client with this username is already logged in"},
  };
  for (const Case& c : cases) {
    gate_.SetLoginAnswer(pack::Value::Exception(c.answer));
    // Each case gets its own client, so an event left from an earlier case cannot satisfy the
    // wait.
    RecordedClient client(&loop_, gate_.Port(), "x");
    client->SetActive(true);
    EXPECT_TRUE(RunUntil([&] { return client.events.Has(c.event); })) << c.answer;
    // Nobody switched the client off: the refusal alone must end the run.
    EXPECT_FALSE(client->Active());
    EXPECT_FALSE(client.events.Has("LogIn"));
  }
}

TEST_F(ScriptedClientTest, NoticesBecomeUserAndGroupEventsOnce) {
  RecordingModule module;
  module.SetClient(me_.client.get());
  ASSERT_TRUE(Started());
  pack::Array ann_items;
  pack::Value login = Notice({}, "isLogin");
  login.AsRecord().NewRecord("userinfo").SetText("info_IP", "10.0.0.7,");
  ann_items.Append(std::move(login));
  // A second sign of ann's login, now as a bare true. The count of 1 below shows that it raises no
  // second event.
  ann_items.Append(pack::Value::Boolean(true));
  gate_.QueueGetAnswer(Answer("ann", std::move(ann_items)));
  pack::Array own;
  own.Append(Notice({{"fn", "desk"}, {"user", "bob"}}, "on"));
  gate_.QueueGetAnswer(Answer("ME", std::move(own)));  // my own name in other letter case
  pack::Array theirs;
  theirs.Append(Notice({{"fn", "desk"}, {"user", "ann"}}, "on"));
  theirs.Append(Notice({{"fn", "desk"}, {"user", "ann"}}, "off"));
  gate_.QueueGetAnswer(Answer("ann", std::move(theirs)));
  pack::Array gone;
  // A bare false from a user is her logout.
  gone.Append(pack::Value::Boolean(false));
  gate_.QueueGetAnswer(Answer("ann", std::move(gone)));

  // Answers go out one per "Get" in the order queued, and the logout is in the last one. Once it
  // is recorded the earlier notices have been handled, so the checks below need no waits.
  ASSERT_TRUE(RunUntil([&] { return me_.events.Has("UserLoggedOut:ann"); }));
  EXPECT_EQ(me_.events.Count("UserLoggedIn:ann"), 1);
  EXPECT_TRUE(me_.events.Has("UserJoinedMyGroup:desk/bob"));
  EXPECT_TRUE(me_.events.Has("JoinedUsersGroup:desk/ann"));
  EXPECT_TRUE(me_.events.Has("LeftUsersGroup:desk/ann"));
  EXPECT_FALSE(me_->UserInfos().Contains("ann"));
  // No "off" notice came for bob, so he is still a subscriber, while ann's details went with her
  // logout.
  EXPECT_TRUE(me_->SubscriberInfos().Contains("bob"));
}

TEST_F(ScriptedClientTest, DataReachesEveryModuleInOrderAndABadRowLosesNothingElse) {
  RecordingModule first, second;
  first.SetClient(me_.client.get());
  second.SetClient(me_.client.get());
  ASSERT_TRUE(Started());
  pack::Array items;
  items.Append(DataRow({1, 2}));
  // The bad row stands between two good ones in the same answer, so row {3} arrives only if the
  // loop goes on after the failure.
  items.Append(pack::Value::String("not a zlib stream"));
  items.Append(DataRow({3}));
  gate_.QueueGetAnswer(Answer("ann", std::move(items)));
  // The second module was attached last and is served after the first, so its third message means
  // that the first has had its third as well.
  ASSERT_TRUE(RunUntil([&] { return second.seen.Lines().size() == 3; }));
  std::vector<std::string> expected{"data:ann:say:1", "data:ann:say:2", "data:ann:say:3"};
  EXPECT_EQ(first.seen.Lines(), expected);
  EXPECT_EQ(second.seen.Lines(), expected);
}

// Fails on some of the messages it gets, with and without a standard exception.
struct ThrowingModule : RecordingModule {
  void HandleUserData(pack::Connection* sender, const std::string& user,
                      const pack::FunctionCall& data) override {
    // Throws before the base class records anything, so a failed message leaves a gap: of 1 to 5,
    // this module keeps 1, 3 and 5.
    if (data.AsInteger("n") == 2) throw std::runtime_error("bad picture");
    // An int is no std::exception, so only a catch-all handler in the caller stops it.
    if (data.AsInteger("n") == 4) throw 4;
    RecordingModule::HandleUserData(sender, user, data);
  }
};

TEST_F(ScriptedClientTest, AModuleThatThrowsLosesThatMessageOnly) {
  ThrowingModule first;
  RecordingModule second;
  first.SetClient(me_.client.get());
  second.SetClient(me_.client.get());
  ASSERT_TRUE(Started());
  pack::Array items;
  // Here the failing 2 sits inside an array, so 3 must still follow it to this module. The 4 below
  // fails alone in its row.
  items.Append(DataRow({1, 2, 3}));
  items.Append(DataRow({4}));
  gate_.QueueGetAnswer(Answer("ann", std::move(items)));
  ASSERT_TRUE(RunUntil([&] { return second.seen.Lines().size() == 4; }));
  // A separate answer, queued after both failures, shows that the receive loop itself survived
  // them.
  pack::Array later;
  later.Append(DataRow({5}));
  gate_.QueueGetAnswer(Answer("ann", std::move(later)));
  ASSERT_TRUE(RunUntil([&] { return second.seen.Lines().size() == 5; }));
  EXPECT_EQ(first.seen.Lines(),
            (std::vector<std::string>{"data:ann:say:1", "data:ann:say:3", "data:ann:say:5"}));
  EXPECT_EQ(second.seen.Lines(),
            (std::vector<std::string>{"data:ann:say:1", "data:ann:say:2", "data:ann:say:3", "data:ann:say:4",
                                      "data:ann:say:5"}));
  EXPECT_TRUE(me_->LoggedIn());
}

TEST_F(ScriptedClientTest, TicksCountOneToNinetyNineAndStartOverAfterARestart) {
  me_->SetPingGatewayIntervalInSec(0);
  ASSERT_TRUE(Started());
  ASSERT_TRUE(RunUntil([&] { return gate_.CountOf("Get") >= 101; }, 30s));
  auto gets = gate_.Calls("Get");
  // 101 calls reach just past the turn: index 98 gives 99, index 99 gives 1 again and index 100
  // gives 2.
  for (size_t i = 0; i < 101; ++i) EXPECT_EQ(gets[i].x, static_cast<int>(i % 99 + 1)) << i;

  me_->SetActive(false);
  size_t before = gate_.CountOf("Get");
  me_->SetActive(true);
  // Waits for two more calls, because one of them may be left over from the old run.
  ASSERT_TRUE(RunUntil([&] { return gate_.CountOf("Get") > before + 1; }));
  gets = gate_.Calls("Get");
  // The restart's first "Get" carries 1 (a last "Get" of the old run may still come in first).
  bool restarted_at_one = false;
  for (size_t i = before; i < gets.size(); ++i) restarted_at_one |= gets[i].x == 1;
  EXPECT_TRUE(restarted_at_one);
}

TEST_F(ScriptedClientTest, AnIdleClientSendsAnEmptyPutEveryPingInterval) {
  me_->SetPingGatewayIntervalInSec(1);
  ASSERT_TRUE(Started());
  ASSERT_TRUE(RunUntil([&] { return gate_.CountOf("Put") >= 2; }));
  for (auto& put : gate_.Calls("Put")) {
    const pack::FunctionCall& call = put.param.AsFunction();
    // A ping is an ordinary "Put" without rows. The kind is asserted first, so that rows are
    // counted only on a data set.
    ASSERT_EQ(call.KindOf("p"), pack::ValueKind::kDataSet);
    EXPECT_EQ(call["p"].AsDataSet().RowCount(), 0u);
  }
}

TEST_F(ScriptedClientTest, LogoutIsBoundedWhenTheGatewayStopsAnswering) {
  // Shortens the 3000 ms that RecordedClient sets, to keep the test quick.
  me_->logout_wait = 300ms;
  ASSERT_TRUE(Started());
  gate_.HoldLogout();
  auto begun = std::chrono::steady_clock::now();
  me_->SetActive(false);
  // The gateway may hold the answer for 10 s, so a client that waited for it would break this
  // limit, while one that gives up after 300 ms stays far below it.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_FALSE(me_->Active());
  EXPECT_EQ(gate_.CountOf("Logout"), 1u);
  gate_.ReleaseLogout();
}

TEST_F(ScriptedClientTest, AutoCloseLogsOutAnIdleClientAfterItsTime) {
  // With the minute shrunk to 50 ms, a close time of 1 has passed by the first check at 100 ms.
  me_->auto_close_minute = 50ms;
  me_->auto_close_check_interval = 100ms;
  me_->SetAutoCloseAfter(1);
  ASSERT_TRUE(Started());
  ASSERT_TRUE(RunUntil([&] { return !me_->Active(); }));
  // Waited for separately, since the client can turn inactive before the gateway has recorded the
  // call.
  EXPECT_TRUE(RunUntil([&] { return gate_.CountOf("Logout") == 1; }));
}

TEST_F(ScriptedClientTest, AutoCloseWaitsWhileAModuleServesSomeone) {
  RecordingModule serving;
  serving.SetClient(me_.client.get());
  me_->auto_close_minute = 20ms;
  me_->auto_close_check_interval = 50ms;
  me_->SetAutoCloseAfter(1);
  ASSERT_TRUE(Started());
  ASSERT_TRUE(RunUntil([&] { return me_.events.Has("LogIn"); }));
  serving.SetSubscriberActive("ann", true);
  // Several checks pass while ann is served; then she leaves.
  ASSERT_TRUE(RunUntil([&] { return gate_.CountOf("Get") > 30; }));
  // More than thirty "Get" calls with a pause of at least 5 ms each take some 150 ms, well past
  // the 20 ms close time and enough for about three checks.
  EXPECT_TRUE(me_->Active());
  serving.SetSubscriberActive("ann", false);
  EXPECT_TRUE(RunUntil([&] { return !me_->Active(); }));
}

TEST_F(ScriptedClientTest, SettingTheUserNameToItsValueKeepsTheLoginAndAnotherLogsOut) {
  ASSERT_TRUE(Started());
  std::string id = me_->LoginID();
  me_->SetLoginUserName("me");
  EXPECT_TRUE(me_->Active());
  EXPECT_EQ(me_->LoginID(), id);
  EXPECT_EQ(gate_.CountOf("Logout"), 0u);
  me_->SetLoginUserName("someone");
  // Checked without turning the loop: the setter itself must log out and take a new login ID
  // before it returns.
  EXPECT_FALSE(me_->Active());
  EXPECT_NE(me_->LoginID(), id);
  EXPECT_EQ(gate_.CountOf("Logout"), 1u);
  // Unlike the state, the event is delivered through the loop, so this one needs a wait.
  EXPECT_TRUE(RunUntil([&] { return me_.events.Has("LogOut"); }));
}

// There is no default label, so a compiler that checks enum switches can point out a state added
// later.
std::string StateName(PortalClientState state) {
  switch (state) {
    case PortalClientState::kLoggedOut:
      return "logged out";
    case PortalClientState::kLoadingParams:
      return "loading params";
    case PortalClientState::kLoggingIn:
      return "logging in";
    case PortalClientState::kLoggedIn:
      return "logged in";
    case PortalClientState::kClosing:
      return "closing";
  }
  return "?";
}

TEST_F(ScriptedClientTest, TheStateFollowsARunThatLoadsItsStoredParametersFirst) {
  EventRecord states;
  // Reads the state while the handler runs. Read after the wait, it would show only where the run
  // ended up.
  auto note = [&](const char* event) { states.Add(std::string(event) + ": " + StateName(me_->State())); };
  me_->gw_store_params = true;
  // These three replace the handlers of RecordedClient, so me_.events gets no such lines in this
  // test.
  me_->on_params = [&](PortalClientBase&, const pack::Value&) { note("Params"); };
  me_->on_log_in = [&](PortalClientBase&) { note("LogIn"); };
  me_->on_log_out = [&](PortalClientBase&) { note("LogOut"); };
  EXPECT_EQ(me_->State(), PortalClientState::kLoggedOut);
  me_->SetActive(true);
  // How far the run has come by now depends on timing, so only the start itself is checked.
  EXPECT_NE(me_->State(), PortalClientState::kLoggedOut);
  ASSERT_TRUE(RunUntil([&] { return states.Has("LogIn: logged in") && gate_.CountOf("Get") > 0; }));
  me_->SetActive(false);
  EXPECT_EQ(me_->State(), PortalClientState::kLoggedOut);
  EXPECT_TRUE(RunUntil([&] { return states.Has("LogOut: logged out"); }));
  EXPECT_EQ(states.Lines(),
            (std::vector<std::string>{"Params: logging in", "LogIn: logged in", "LogOut: logged out"}));
}

// A logout whose answer comes late (the gateway held it past the wait) ends
// only its own run: the run started since stays logged in and keeps receiving.
TEST_F(ScriptedClientTest, ALateLogoutAnswerLeavesTheNextRunLoggedIn) {
  me_->logout_wait = 200ms;
  ASSERT_TRUE(Started());
  gate_.HoldLogout();
  me_->SetLoginUserName("me2");  // logs out without closing the connections
  EXPECT_EQ(gate_.CountOf("Logout"), 1u);
  me_->SetActive(true);
  // The second login must succeed while the first run's logout is still held.
  ASSERT_TRUE(RunUntil([&] { return me_.events.Count("LogIn") == 2; }));
  gate_.ReleaseLogout();
  ASSERT_TRUE(RunUntil([&] { return me_.events.Has("LogOut"); }));
  size_t gets = gate_.CountOf("Get");
  // Asks for three new calls, since a single one could have been on its way already.
  EXPECT_TRUE(RunUntil([&] { return gate_.CountOf("Get") > gets + 2; }));
  EXPECT_EQ(me_->State(), PortalClientState::kLoggedIn);
}

TEST_F(ScriptedClientTest, UserVisibleAndUserNotifyTogetherSwitchControlThenHost) {
  // Both are set before the client starts, so the two calls checked below belong to its start.
  me_->SetUserVisible(true);
  me_->SetUserNotify(true);
  me_->SetActive(true);
  ASSERT_TRUE(RunUntil([&] { return me_.events.Has("Start") && gate_.CountOf("Get") > 0; }));
  EXPECT_EQ(gate_.CountOf("Control"), 1u);
  EXPECT_EQ(gate_.CountOf("Host"), 1u);
}

}  // namespace
}  // namespace konvero::portal::client::testing
