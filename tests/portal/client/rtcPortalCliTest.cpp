// The client core against a scripted gateway: login answers, the receive
// loop's notices and data, ticks, pings, logout and auto close.
#include <set>

#include "tests/portal/client/PortalClientTestSupport.h"

namespace konvero::testing {
namespace {

using namespace std::chrono_literals;

// Members are destroyed in reverse order, so the client goes first, while the gate it talks to and
// the loop it was given still exist. Keep that order when adding members.
class ScriptedClientTest : public ::testing::Test {
 protected:
  EventLoopDispatcher loop;
  ScriptedGateway gate;
  RecordedClient me{&loop, gate.Port(), "me"};

  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return loop.RunUntil(done, timeout);
  }
  // Waits for the first "Get" as well as the login, so a test that passes this point knows the
  // receive loop is running. False means the wait timed out, which callers turn into a failed
  // assertion.
  bool Started() {
    me->setActive(true);
    return RunUntil([&] { return me->LoggedIn() && gate.CountOf("Get") > 0; });
  }
};

// Records what modules see.
struct RecordingModule : TRtcPModule {
  EventRecord seen;
  // Detaches while the object is still a whole RecordingModule. Once the base destructor runs, the
  // override below is out of reach and the record is gone.
  ~RecordingModule() override { setClient(nullptr); }
  void HandleUserData(TRtcConnection*, const std::string& User, const TRtcFunctionInfo& Data) override {
    seen.Add("data:" + User + ":" + Data.FunctionName() + ":" + std::to_string(Data.asInteger("n")));
  }
};

// Builds one "Get" answer: a record whose single field is named after the sender and holds that
// sender's items in order. An item can be a notice record, a Boolean or a compressed data row.
TRtcValue Answer(const std::string& sender, TRtcArray items) {
  TRtcValue v;
  v.newRecord().set(sender, TRtcValue::FromArray(std::move(items)));
  return v;
}

TRtcValue Notice(std::initializer_list<std::pair<const char*, std::string>> texts, const char* flag) {
  TRtcValue v;
  TRtcRecord& r = v.newRecord();
  r.setBoolean(flag, true);
  for (auto& [k, t] : texts) r.setText(k, t);
  return v;
}

// One number packs as a bare function, several as an array of functions: {3} gives say(3), while
// {1, 2} gives [say(1), say(2)]. Either form is packed, compressed and carried as a string, so
// tests can cover both shapes a receiver must accept.
TRtcValue DataRow(std::vector<int> ns) {
  TRtcValue calls;
  if (ns.size() == 1) {
    calls.newFunction("say").setInteger("n", ns[0]);
  } else {
    TRtcArray& list = calls.newArray();
    for (int n : ns) {
      TRtcFunctionInfo f("say");
      f.setInteger("n", n);
      list.append(TRtcValue::FromFunction(std::move(f)));
    }
  }
  return TRtcValue::String(ZCompress(Pack(calls)));
}

TEST_F(ScriptedClientTest, LoginSendsTheCallTableFieldsAndCustomData) {
  // The blanks around the password are deliberate: the call is expected to carry "secret" without
  // them.
  me->setLoginPassword("  secret ");
  // The hook writes straight into the login call's function, so its field travels beside the
  // built-in ones.
  me->OnCustomLoginData = [](TRtcConnection&, TRtcValue& Data) { Data.asFunction().setText("RealName", "Me Myself"); };
  ASSERT_TRUE(Started());
  auto logins = gate.Calls("Login");
  ASSERT_FALSE(logins.empty());
  const TRtcFunctionInfo& call = logins[0].param.asFunction();
  EXPECT_EQ(call.asText("user"), "me");
  EXPECT_EQ(call.asText("pwd"), "secret");
  EXPECT_EQ(call.asString("id"), me->LoginID());
  EXPECT_EQ(call.asText("IP"), TRtcPortalCli::LocalIPField());
  EXPECT_EQ(call.asText("ClientVersion"), "3.70");
  EXPECT_EQ(call.asText("RealName"), "Me Myself");
  EXPECT_TRUE(call.contains("ComputerName"));
  EXPECT_TRUE(call.contains("UserName"));
  EXPECT_EQ(me.events.Lines().front(), "LogIn");
}

// The bare text "logged out" is reported as a plain error, while a longer text that starts with
// the same words in other letter case is fatal. Both kinds must leave the client inactive without
// a "LogIn" event.
TEST_F(ScriptedClientTest, RefusedLoginsTellErrorFromFatalErrorAndEndTheRun) {
  struct Case {
    std::string answer, event;
  } cases[] = {
      {"logged out", "Error:logged out"},
      {"Logged out: Session expired.", "FatalError:Logged out: Session expired."},
      {"A client with this username is already logged in",
       "FatalError:A client with this username is already logged in"},
  };
  for (const Case& c : cases) {
    gate.SetLoginAnswer(TRtcValue::Exception(c.answer));
    RecordedClient client(&loop, gate.Port(), "x");
    client->setActive(true);
    EXPECT_TRUE(RunUntil([&] { return client.events.Has(c.event); })) << c.answer;
    // Checked without a further wait, so the client has to be inactive by the time the error event
    // is seen.
    EXPECT_FALSE(client->Active());
    EXPECT_FALSE(client.events.Has("LogIn"));
  }
}

TEST_F(ScriptedClientTest, NoticesBecomeUserAndGroupEventsOnce) {
  RecordingModule module;
  module.setClient(me.client.get());
  ASSERT_TRUE(Started());
  TRtcArray annItems;
  // Ann's login is announced twice in one answer, by an "isLogin" record and by a bare true. The
  // count of 1 below requires the second to be absorbed.
  TRtcValue login = Notice({}, "isLogin");
  login.asRecord().newRecord("userinfo").setText("info_IP", "10.0.0.7,");
  annItems.append(std::move(login));
  annItems.append(TRtcValue::Boolean(true));
  gate.QueueGetAnswer(Answer("ann", std::move(annItems)));
  TRtcArray own;
  // Filed under the client's own name, "on" means bob joined this client's group. The same notice
  // filed under ann means this client joined hers.
  own.append(Notice({{"fn", "desk"}, {"user", "bob"}}, "on"));
  gate.QueueGetAnswer(Answer("ME", std::move(own)));  // my own name in other letter case
  TRtcArray theirs;
  theirs.append(Notice({{"fn", "desk"}, {"user", "ann"}}, "on"));
  theirs.append(Notice({{"fn", "desk"}, {"user", "ann"}}, "off"));
  gate.QueueGetAnswer(Answer("ann", std::move(theirs)));
  TRtcArray gone;
  // A bare false announces that the sender logged out. It is queued last, so once its event
  // arrives the earlier notices have been handled and need no waits of their own.
  gone.append(TRtcValue::Boolean(false));
  gate.QueueGetAnswer(Answer("ann", std::move(gone)));

  ASSERT_TRUE(RunUntil([&] { return me.events.Has("UserLoggedOut:ann"); }));
  EXPECT_EQ(me.events.Count("UserLoggedIn:ann"), 1);
  EXPECT_TRUE(me.events.Has("UserJoinedMyGroup:desk/bob"));
  EXPECT_TRUE(me.events.Has("JoinedUsersGroup:desk/ann"));
  EXPECT_TRUE(me.events.Has("LeftUsersGroup:desk/ann"));
  EXPECT_FALSE(me->UserInfos().contains("ann"));
  EXPECT_TRUE(me->SubscriberInfos().contains("bob"));
}

TEST_F(ScriptedClientTest, DataReachesEveryModuleInOrderAndABadRowLosesNothingElse) {
  RecordingModule first, second;
  first.setClient(me.client.get());
  second.setClient(me.client.get());
  ASSERT_TRUE(Started());
  TRtcArray items;
  items.append(DataRow({1, 2}));
  // This row cannot be inflated. It sits between two good ones to show that only it is dropped,
  // and that 3 still arrives after 1 and 2.
  items.append(TRtcValue::String("not a zlib stream"));
  items.append(DataRow({3}));
  gate.QueueGetAnswer(Answer("ann", std::move(items)));
  // Waits on the module attached last; the first one is then compared without a wait of its own.
  ASSERT_TRUE(RunUntil([&] { return second.seen.Lines().size() == 3; }));
  std::vector<std::string> expected{"data:ann:say:1", "data:ann:say:2", "data:ann:say:3"};
  EXPECT_EQ(first.seen.Lines(), expected);
  EXPECT_EQ(second.seen.Lines(), expected);
}

TEST_F(ScriptedClientTest, TicksCountOneToNinetyNineAndStartOverAfterARestart) {
  me->setPingGatewayIntervalInSec(0);
  ASSERT_TRUE(Started());
  ASSERT_TRUE(RunUntil([&] { return gate.CountOf("Get") >= 101; }, 30s));
  auto gets = gate.Calls("Get");
  // Ticks run from 1 to 99 and never reach 0 or 100: index 0 gives 1, index 98 gives 99, index 99
  // gives 1 again and index 100 gives 2. Hence the wait for 101 calls.
  for (size_t i = 0; i < 101; ++i) EXPECT_EQ(gets[i].x, static_cast<int>(i % 99 + 1)) << i;

  me->setActive(false);
  size_t before = gate.CountOf("Get");
  me->setActive(true);
  // Two more calls are needed because one of them may be the old run's late "Get"; the other then
  // belongs to the new run.
  ASSERT_TRUE(RunUntil([&] { return gate.CountOf("Get") > before + 1; }));
  gets = gate.Calls("Get");
  // The restart's first "Get" carries 1 (a last "Get" of the old run may still come in first).
  bool restartedAtOne = false;
  for (size_t i = before; i < gets.size(); ++i) restartedAtOne |= gets[i].x == 1;
  EXPECT_TRUE(restartedAtOne);
}

TEST_F(ScriptedClientTest, AnIdleClientSendsAnEmptyPutEveryPingInterval) {
  me->setPingGatewayIntervalInSec(1);
  ASSERT_TRUE(Started());
  ASSERT_TRUE(RunUntil([&] { return gate.CountOf("Put") >= 2; }));
  for (auto& put : gate.Calls("Put")) {
    const TRtcFunctionInfo& call = put.param.asFunction();
    // A ping is an ordinary "Put" whose data set has no rows, so the field must still be present
    // and of the right kind.
    ASSERT_EQ(call.kindOf("p"), ValueKind::DataSet);
    EXPECT_EQ(call["p"].asDataSet().RowCount(), 0u);
  }
}

TEST_F(ScriptedClientTest, LogoutIsBoundedWhenTheGatewayStopsAnswering) {
  me->LogoutWait = 300ms;
  ASSERT_TRUE(Started());
  gate.HoldLogout();
  auto begun = std::chrono::steady_clock::now();
  me->setActive(false);
  // The bound is far above the 300 ms wait, leaving room for a slow machine while still catching a
  // logout that waits for the held answer.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_FALSE(me->Active());
  EXPECT_EQ(gate.CountOf("Logout"), 1u);
  // Lets the held call finish before the fixture is torn down.
  gate.ReleaseLogout();
}

TEST_F(ScriptedClientTest, AutoCloseLogsOutAnIdleClientAfterItsTime) {
  // Shortens the client's minute to 50 ms, so setAutoCloseAfter(1) means 50 ms idle, looked at
  // every 100 ms.
  me->AutoCloseMinute = 50ms;
  me->AutoCloseCheckInterval = 100ms;
  me->setAutoCloseAfter(1);
  ASSERT_TRUE(Started());
  ASSERT_TRUE(RunUntil([&] { return !me->Active(); }));
  EXPECT_TRUE(RunUntil([&] { return gate.CountOf("Logout") == 1; }));
}

TEST_F(ScriptedClientTest, AutoCloseWaitsWhileAModuleServesSomeone) {
  RecordingModule serving;
  serving.setClient(me.client.get());
  me->AutoCloseMinute = 20ms;
  me->AutoCloseCheckInterval = 50ms;
  me->setAutoCloseAfter(1);
  ASSERT_TRUE(Started());
  ASSERT_TRUE(RunUntil([&] { return me.events.Has("LogIn"); }));
  // With ann marked as served the client counts as in use, although its idle limit of 20 ms passes
  // many times over. Removing the mark must let the next checks close it.
  serving.SetSubscriberActive("ann", true);
  // Several checks pass while ann is served; then she leaves.
  ASSERT_TRUE(RunUntil([&] { return gate.CountOf("Get") > 30; }));
  EXPECT_TRUE(me->Active());
  serving.SetSubscriberActive("ann", false);
  EXPECT_TRUE(RunUntil([&] { return !me->Active(); }));
}

TEST_F(ScriptedClientTest, SettingTheUserNameToItsValueKeepsTheLoginAndAnotherLogsOut) {
  ASSERT_TRUE(Started());
  std::string id = me->LoginID();
  me->setLoginUserName("me");
  EXPECT_TRUE(me->Active());
  EXPECT_EQ(me->LoginID(), id);
  EXPECT_EQ(gate.CountOf("Logout"), 0u);
  me->setLoginUserName("someone");
  EXPECT_FALSE(me->Active());
  EXPECT_NE(me->LoginID(), id);
  // Counted right after the setter, so the logout call must have reached the gateway before
  // setLoginUserName returns. The "LogOut" event below still needs the loop to run.
  EXPECT_EQ(gate.CountOf("Logout"), 1u);
  EXPECT_TRUE(RunUntil([&] { return me.events.Has("LogOut"); }));
}

TEST_F(ScriptedClientTest, UserVisibleAndUserNotifyTogetherSwitchControlThenHost) {
  me->setUserVisible(true);
  me->setUserNotify(true);
  me->setActive(true);
  ASSERT_TRUE(RunUntil([&] { return me.events.Has("Start") && gate.CountOf("Get") > 0; }));
  // Both flags are set before the start, and the counts are exact: together they cost one
  // "Control" and one "Host" call.
  EXPECT_EQ(gate.CountOf("Control"), 1u);
  EXPECT_EQ(gate.CountOf("Host"), 1u);
}

}  // namespace
}  // namespace konvero::testing
