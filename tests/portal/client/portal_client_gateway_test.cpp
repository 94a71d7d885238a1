// Portal clients against the real gateway on loopback: batches on the wire,
// the module protocol end to end, stored parameters and transport errors.
#include "pack/identity_key.h"
#include "tests/portal/client/portal_client_test_support.h"

namespace konvero::portal::client::testing {
namespace {

using namespace std::chrono_literals;

// Drives portal clients with numbered calls and checks what comes out at the far end. In the row
// tests the receiver is a raw client, whose rows are fetched and inflated on a second thread while
// the test thread runs the event loop. In the module test both ends are portal clients with a
// module attached, and the modules answer each other. Results are gathered in EventRecords, and
// tests wait for a line to appear before they check what must have led to it.
pack::FunctionCall Say(int n) {
  pack::FunctionCall f("say");
  f.SetInteger("n", n);
  return f;
}

// Makes at most 20 Receive calls. One call may bring several rows or none, so the result can hold
// more or fewer than `wanted`, and callers check the size. Items from the sender that are not
// strings carry no data row and are skipped.
template <class RawClient>
std::vector<pack::Value> ReceiveRows(RawClient& receiver, const std::string& sender, size_t wanted) {
  std::vector<pack::Value> rows;
  for (int tries = 0; tries < 20 && rows.size() < wanted; ++tries) {
    pack::Value got = receiver.Receive();
    for (const pack::Value& item : gateway::testing::From(got, sender).Items())
      if (item.Kind() == pack::ValueKind::kString) rows.push_back(Inflate(item));
  }
  return rows;
}

// Every data row a raw receiver got from one sender, each inflated. The
// main loop keeps running meanwhile: the portal clients' events need it.
template <class RawClient>
std::vector<pack::Value> RowsFrom(platform::EventLoopDispatcher& loop, RawClient& receiver,
                                  const std::string& sender, size_t wanted) {
  // The lambda uses the caller's objects by reference. Even if the loop gives up after 60 seconds,
  // get() below still waits for the thread, so those references stay valid while it runs.
  auto rows = std::async(std::launch::async, [&] { return ReceiveRows(receiver, sender, wanted); });
  loop.RunUntil([&] { return rows.wait_for(0s) == std::future_status::ready; }, 60s);
  return rows.get();
}

TEST_F(PortalClientTest, CallsForOneUserShareOneCompressedRow) {
  // Both receivers log in before anything is sent to them.
  auto ann = NewClient("ann"), bob = NewClient("bob");
  ASSERT_EQ(ann->Login(), "");
  ASSERT_EQ(bob->Login(), "");
  auto carl = NewPortalClient("carl");
  ASSERT_TRUE(StartAndWait(*carl));
  carl->client->LockSender();  // as while a "Put" is in flight
  // The calls pile up behind the locked sender. The three for ann travel as one array with n = 1,
  // 2, 3; the single one for bob travels as a bare function, not as an array of one.
  for (int n : {1, 2, 3}) carl->client->SendToUser(nullptr, "ann", Say(n));
  carl->client->SendToUser(nullptr, "bob", Say(4));
  carl->client->UnLockSender(nullptr);

  std::vector<pack::Value> for_ann = RowsFrom(loop_, *ann, "carl", 1),
                           for_bob = RowsFrom(loop_, *bob, "carl", 1);
  ASSERT_EQ(for_ann.size(), 1u);
  // ReceiveRows was asked for one row and may stop at the first of several, so the row count alone
  // proves little. The array kind and its count of 3 show that the calls were joined.
  ASSERT_EQ(for_ann[0].Kind(), pack::ValueKind::kArray);
  ASSERT_EQ(for_ann[0].AsArray().Count(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(for_ann[0].AsArray()[i].AsFunction().AsInteger("n"), i + 1);
  ASSERT_EQ(for_bob.size(), 1u);
  ASSERT_EQ(for_bob[0].Kind(), pack::ValueKind::kFunction);
  EXPECT_EQ(for_bob[0].AsFunction().AsInteger("n"), 4);
}

TEST_F(PortalClientTest, EveryGroupSendIsARowOfItsOwn) {
  auto member = NewClient("mem");
  ASSERT_EQ(member->Login(), "");
  auto host = NewPortalClient("host");
  ASSERT_TRUE(StartAndWait(*host));
  host->client->AddUserToMyGroup(nullptr, "mem", "g");
  // The sends below address the group, so the test waits until the gateway has confirmed its
  // member.
  ASSERT_TRUE(RunUntil([&] { return host->events.Has("UserJoinedMyGroup:g/mem"); }));
  host->client->LockSender();
  // Both sends wait behind the lock, just as calls to one user would, yet they must arrive as two
  // rows, in the order sent, and not as one array.
  host->client->SendToMyGroup(nullptr, "g", Say(1));
  host->client->SendToMyGroup(nullptr, "g", Say(2));
  host->client->UnLockSender(nullptr);
  std::vector<pack::Value> rows = RowsFrom(loop_, *member, "host", 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].AsFunction().AsInteger("n"), 1);
  EXPECT_EQ(rows[1].AsFunction().AsInteger("n"), 2);
}

// A small feature on both sides of the module protocol: a viewer asks a host
// to join; the host admits it to its group "tv" and sends a numbered call
// every pass while it has subscribers; the viewer echoes each back.
struct ServingModule : PortalModule {
  EventRecord seen;
  std::atomic<int> sent{0};
  using PortalModule::on_new_user_;
  using PortalModule::on_old_user_;
  using PortalModule::on_query_access_;
  // Detaches here and not in the base class: by the time a base destructor runs, the overrides and
  // members of this struct are gone, and a client still attached could call into them.
  ~ServingModule() override { SetClient(nullptr); }

  // The conditions for "join" run from left to right, and the order matters: a user refused by
  // FireQueryAccess is never made active, and if SetSubscriberActive returns false there is no
  // group entry and no new-user event. An "echo" with n = 3 from viewer is recorded as
  // "echo:viewer:3".
  void HandleUserData(pack::Connection* sender, const std::string& user,
                      const pack::FunctionCall& data) override {
    if (data.FunctionName() == "join" && FireQueryAccess(sender, user) && SetSubscriberActive(user, true)) {
      Client()->AddUserToMyGroup(sender, user, "tv");
      FireNewUser(sender, user);
    } else if (data.FunctionName() == "echo") {
      seen.Add("echo:" + user + ":" + std::to_string(data.AsInteger("n")));
    }
  }
  // Counterpart of "join": the old-user event fires only for group "tv" and only if
  // SetSubscriberActive returns true.
  void HandleUserLeftMyGroup(pack::Connection* sender, const std::string& group,
                             const std::string& user) override {
    if (group == "tv" && SetSubscriberActive(user, false)) FireOldUser(sender, user);
  }
  // The counter bounds the stream. ExecuteSend raises it before use, so the frames carry n = 1 to
  // 5, and at 5 this turns false even with subscribers left.
  bool WantsToSend(pack::Connection*) override { return HasActiveSubscribers() && sent < 5; }
  void ExecuteSend(pack::Connection* sender) override {
    pack::FunctionCall f("frame");
    f.SetInteger("n", ++sent);
    Client()->SendToMyGroup(sender, "tv", std::move(f));
  }
};

// The asking side. The login notice of `host` sets off "join", and each "frame" that follows is
// recorded and answered by an "echo" with the same n. `host` must be set before the client starts,
// or the notice would match nobody.
struct WatchingModule : PortalModule {
  EventRecord seen;
  std::string host;
  ~WatchingModule() override { SetClient(nullptr); }
  void HandleUserLoggedIn(pack::Connection* sender, const std::string& user) override {
    if (user == host) Client()->SendToUser(sender, user, pack::FunctionCall("join"));
  }
  void HandleJoinedUsersGroup(pack::Connection*, const std::string& group, const std::string& user) override {
    seen.Add("joined:" + group + "/" + user);
  }
  void HandleLeftUsersGroup(pack::Connection*, const std::string& group, const std::string& user) override {
    seen.Add("left:" + group + "/" + user);
  }
  void HandleUserData(pack::Connection* sender, const std::string& user,
                      const pack::FunctionCall& data) override {
    // Anything but a frame is dropped without an answer.
    if (data.FunctionName() != "frame") return;
    seen.Add("frame:" + std::to_string(data.AsInteger("n")));
    pack::FunctionCall echo("echo");
    echo.SetInteger("n", data.AsInteger("n"));
    Client()->SendToUser(sender, user, std::move(echo));
  }
};

TEST_F(PortalClientTest, ModulesServeAGroupBothWaysThroughTheGateway) {
  auto host = NewPortalClient("presenter");
  auto viewer = NewPortalClient("viewer");
  // Declared after the clients and so destroyed before them: each module detaches from a client
  // that still exists.
  ServingModule serving;
  WatchingModule watching;
  watching.host = "presenter";
  EventRecord module_events;
  // The thread goes into the recorded line, because the list expected below requires the question
  // to be asked on the main thread.
  serving.on_query_access_ = [&](PortalModule&, const std::string& user, bool& allow) {
    allow = true;
    module_events.Add(std::string("query:") + user + (loop_.IsMainThread() ? " on main" : " elsewhere"));
  };
  serving.on_new_user_ = [&](PortalModule&, const std::string& user) { module_events.Add("new:" + user); };
  serving.on_old_user_ = [&](PortalModule&, const std::string& user) { module_events.Add("old:" + user); };
  // Handlers are in place before the modules are attached, and the modules before either client
  // starts, so no early event is missed.
  serving.SetClient(host->client.get());
  watching.SetClient(viewer->client.get());
  (*host)->SetUserVisible(true);
  (*viewer)->SetUserNotify(true);
  // The host is visible and the viewer wants notices, so for both of them StartAndWait holds out
  // for "Start" and does not settle for "LogIn".
  ASSERT_TRUE(StartAndWait(*host));
  ASSERT_TRUE(StartAndWait(*viewer));

  // The fifth echo is the end of the chain: login notice, join, admission, frames 1 to 5 and an
  // echo for each.
  ASSERT_TRUE(RunUntil([&] { return serving.seen.Has("echo:viewer:5"); }));
  EXPECT_EQ(viewer->events.Count("UserLoggedIn:presenter"), 1);
  EXPECT_TRUE((*viewer)->UserInfos().Contains("presenter"));
  EXPECT_EQ((*viewer)->UserInfos()["presenter"].AsRecord().AsText("info_IP"), PortalClient::LocalIPField());
  EXPECT_TRUE(watching.seen.Has("joined:tv/presenter"));
  EXPECT_TRUE(host->events.Has("UserJoinedMyGroup:tv/viewer"));
  EXPECT_TRUE((*host)->SubscriberInfos().Contains("viewer"));
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(watching.seen.Count("frame:" + std::to_string(n)), 1) << n;
  // Comparing the whole list proves the order, one question and one admission, and that nobody has
  // left yet.
  EXPECT_EQ(module_events.Lines(), (std::vector<std::string>{"query:viewer on main", "new:viewer"}));

  (*viewer)->LeaveUserGroup(nullptr, "presenter", "tv");
  ASSERT_TRUE(RunUntil([&] { return module_events.Has("old:viewer"); }));
  // Without active subscribers WantsToSend is false whatever the counter says.
  EXPECT_FALSE(serving.HasActiveSubscribers());
  EXPECT_TRUE(RunUntil([&] { return watching.seen.Has("left:tv/presenter"); }));

  (*host)->SetActive(false);
  EXPECT_TRUE(RunUntil([&] { return viewer->events.Has("UserLoggedOut:presenter"); }));
  EXPECT_TRUE(host->events.Has("LogOut"));
}

// A module with news now and then that sends nothing while it has none, so that its client's
// sender rests between news; `after_empty_pass` runs once inside a pass that found no news.
struct NewsModule : PortalModule {
  std::atomic<int> news{0};
  ~NewsModule() override { SetClient(nullptr); }
  // Set the action before asking for the pass that should run it; a pass without news takes
  // whatever is stored at that moment.
  void AfterEmptyPass(std::function<void()> action) {
    std::lock_guard lock(action_lock_);
    after_empty_pass_ = std::move(action);
  }
  // Always true, so that a pass gets as far as ExecuteSend, which finds out for itself whether
  // there is news.
  bool WantsToSend(pack::Connection*) override { return true; }
  void ExecuteSend(pack::Connection* sender) override {
    // Reads and clears in one step. News stored at the same moment is either sent now or left for
    // the next pass, never wiped unseen. Zero means no news.
    if (const int n = news.exchange(0)) return Client()->SendToMyGroup(sender, "g", Say(n));
    std::function<void()> action;
    {
      std::lock_guard lock(action_lock_);
      // Taken out under the lock but run after it is released: it runs once, and it could call
      // AfterEmptyPass again without hanging.
      action = std::exchange(after_empty_pass_, {});
    }
    if (action) action();
  }

 private:
  std::mutex action_lock_;  // guards after_empty_pass_
  std::function<void()> after_empty_pass_;
};

TEST_F(PortalClientTest, ARestingSenderRunsAPassWhenAskedEvenWhileOneRuns) {
  auto member = NewClient("mem");
  ASSERT_EQ(member->Login(), "");
  auto host = NewPortalClient("host");
  (*host)->SetPingGatewayIntervalInSec(0);  // no ping may start a pass behind the test's back
  NewsModule module;
  module.SetClient(host->client.get());
  ASSERT_TRUE(StartAndWait(*host));
  host->client->AddUserToMyGroup(nullptr, "mem", "g");
  ASSERT_TRUE(RunUntil([&] { return host->events.Has("UserJoinedMyGroup:g/mem"); }));

  // Passes without news sent nothing, and the sender rests; asked, it runs a pass again.
  module.news = 1;
  // The news is stored before the request; the other way round, the pass could look too early and
  // find nothing.
  host->client->RequestSend(nullptr);
  std::vector<pack::Value> rows = RowsFrom(loop_, *member, "host", 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].AsFunction().AsInteger("n"), 1);

  // News that comes while a pass runs, after the module looked (a change during a capture): the
  // request made then is not lost, a second pass follows at once.
  module.AfterEmptyPass([&] {
    module.news = 2;
    host->client->RequestSend(nullptr);
  });
  // This pass finds news 0 and runs the action, which stores 2 and asks again from inside the
  // pass. If that second request were swallowed, no row with n = 2 would come and the size check
  // below would fail.
  host->client->RequestSend(nullptr);
  rows = RowsFrom(loop_, *member, "host", 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].AsFunction().AsInteger("n"), 2);
}

TEST_F(PortalClientTest, StoredUserListsGoToTheGatewayAndComeBackOnTheNextStart) {
  {
    // The inner block destroys this client before a second one logs in under the same name.
    auto first = NewPortalClient("keeper");
    (*first)->gw_store_params = true;
    ASSERT_TRUE(StartAndWait(*first));
    // The put connection may open later than the login, so the changes wait until both connections
    // are up.
    ASSERT_TRUE(
        RunUntil([&] { return (*first)->Connected() && (*first)->ConnectionForPut().IsConnected(); }));
    (*first)->SetGUsers({"bob", "ann"});
    (*first)->SetGUsers({"bob"});
    (*first)->SetGRestrictAccess(true);
    // Reads the gateway's own record, so the wait ends only when the changes have arrived there.
    // The list went from bob and ann to bob alone: bob must be present, while ann must read as
    // null and false.
    ASSERT_TRUE(RunUntil([&] {
      pack::Value stored = gateway_.UserGet(nullptr, "keeper");
      const pack::Record& r = stored.AsRecord();
      return r.AsBoolean("RestrictAccess") && r.KindOf("AllowUsers") == pack::ValueKind::kRecord &&
             r["AllowUsers"].AsRecord().Contains("bob") && r["AllowUsers"].AsRecord().IsNull("ann") &&
             !r["AllowUsers"].AsRecord().AsBoolean("ann");
    }));
    (*first)->SetActive(false);
  }
  auto second = NewPortalClient("keeper");
  (*second)->gw_store_params = true;
  // No list is set on this client, so whatever it reports below came from the gateway. The storing
  // flag is switched on before the start, in time for the parameters to load.
  ASSERT_TRUE(StartAndWait(*second));
  EXPECT_TRUE(second->events.Has("Params"));
  EXPECT_TRUE((*second)->GParamsLoaded());
  EXPECT_TRUE((*second)->GRestrictAccess());
  EXPECT_EQ((*second)->GUsers(), std::vector<std::string>{"bob"});
  EXPECT_TRUE((*second)->UserAllowed("bob"));
  EXPECT_FALSE((*second)->UserAllowed("ann"));
}

TEST_F(PortalClientTest, TransportFailuresAreReportedWithTheirMessages) {
  uint16_t closed_port;
  {
    // Listening on port 0 makes the system choose a free port. Once the probe stops, the number
    // belongs to a port that nobody serves, which gives a connection failure without a fixed
    // number.
    pack::HttpServer probe;
    probe.server_addr = "127.0.0.1";
    probe.server_port = "0";
    ASSERT_TRUE(probe.Listen());
    closed_port = probe.LocalPort();
    probe.StopListen();
  }
  struct Case {
    const char* what;
    bool gateway_down;
    int encrypt;
    bool force;
    const char* key;
    const char* message;
    std::string identity = {};  // a meeting link's fingerprint the gateway must prove
  } cases[] = {
      {"gateway down", true, 16, true, "", "Error:Unable to connect to the Gateway."},
      {"plain client", false, 0, false, "", "Error:Gateway requires Encryption."},
      {"other secure key", false, 16, true, "not the gateway's", "Error:Invalid Encryption/Secure Key."},
      {"another presenter's link", false, 16, true, "",
       "Error:The presenter's identity does not match: someone may be intercepting this connection",
       pack::IdentityKey::Generate().Fingerprint()},
  };
  for (const Case& c : cases) {
    // Each case has a user name of its own, such as "u-plain client", so it cannot meet a login of
    // another case. The setters below replace the encryption that NewPortalClient switched on.
    auto client = NewPortalClient(std::string("u-") + c.what, c.gateway_down ? closed_port : 0);
    (*client)->SetDataEncrypt(c.encrypt);
    (*client)->SetDataForceEncrypt(c.force);
    (*client)->SetDataSecureKey(c.key);
    if (!c.identity.empty()) (*client)->SetPresenterIdentity(c.identity);
    (*client)->SetActive(true);
    EXPECT_TRUE(RunUntil([&] { return client->events.Has(c.message); })) << c.what;
    // The failure itself must have made the client inactive; the explicit SetActive(false) comes
    // only after this check.
    EXPECT_FALSE((*client)->Active()) << c.what;
    (*client)->SetActive(false);
  }
}

TEST_F(PortalClientTest, AClientThatForcesEncryptionRefusesAPlainGateway) {
  gateway_.StopListen();
  gateway_.SetSmForceEncryption(false);
  gateway_.SetSmEncryptionKey(0);
  // The gateway changes its settings while stopped. The client is created after this call because
  // NewPortalClient reads the port at once, and listening anew may bring a different one.
  ASSERT_TRUE(gateway_.Listen());
  auto client = NewPortalClient("strict");
  (*client)->SetDataEncrypt(16);
  (*client)->SetDataForceEncrypt(true);
  (*client)->SetActive(true);
  EXPECT_TRUE(RunUntil([&] { return client->events.Has("Error:Gateway does NOT support Encryption."); }));
}

TEST_F(PortalClientTest, StatusEventsFollowEachConnectionAndInactiveClientsClose) {
  EventRecord statuses;  // outlives the client, whose closing reports statuses too
  auto client = NewPortalClient("watcher");
  (*client)->on_status_get = [&](PortalClientBase&, HttpConnectionStatus s) {
    // The status is recorded by its number behind the connection's name, so status 2 on the get
    // connection reads "get2".
    statuses.Add("get" + std::to_string(static_cast<int>(s)));
  };
  (*client)->on_status_put = [&](PortalClientBase&, HttpConnectionStatus s) {
    statuses.Add("put" + std::to_string(static_cast<int>(s)));
  };
  ASSERT_TRUE(StartAndWait(*client));
  // Gives the put connection something to send; a client that only receives may never open it, and
  // "put3" would not come.
  client->client->SendPing(nullptr);
  ASSERT_TRUE(RunUntil([&] { return statuses.Has("put3") && statuses.Has("get2"); }));
  EXPECT_TRUE(statuses.Has("get1"));
  (*client)->SetGateAddr("127.0.0.1");  // unchanged: stays connected
  EXPECT_TRUE((*client)->Connected());
  (*client)->SetActive(false);
  // The closed status reaches the main thread after the connection reads as closed.
  EXPECT_TRUE(RunUntil([&] { return !(*client)->Connected() && statuses.Has("get0"); }));
  (*client)->SetConnected(true);
  // Connected again while still inactive, which sets up the last step.
  ASSERT_TRUE(RunUntil([&] { return (*client)->Connected(); }));
  (*client)->SetActive(false);  // inactive already: still closes both connections
  EXPECT_TRUE(RunUntil([&] { return !(*client)->Connected(); }));
}

// Stop returns once both connections are closed, while their status events
// still wait for the main thread, and leaves them able to reopen.
TEST_F(PortalClientTest, StopClosesBothConnectionsAndLeavesThemAbleToReopen) {
  EventRecord statuses;
  auto client = NewPortalClient("stopper");
  (*client)->on_status_get = [&](PortalClientBase&, HttpConnectionStatus s) {
    statuses.Add("get" + std::to_string(static_cast<int>(s)));
  };
  (*client)->on_status_put = [&](PortalClientBase&, HttpConnectionStatus s) {
    statuses.Add("put" + std::to_string(static_cast<int>(s)));
  };
  ASSERT_TRUE(StartAndWait(*client));
  client->client->SendPing(nullptr);
  // Both connections must be open first, or the checks after Stop would pass without Stop having
  // closed anything.
  ASSERT_TRUE(RunUntil([&] {
    return (*client)->ConnectionForGet().IsConnected() && (*client)->ConnectionForPut().IsConnected();
  }));
  (*client)->Stop();
  // Checked before the loop runs again, so Stop has to close the connections without help from the
  // main thread.
  EXPECT_FALSE((*client)->Connected());
  EXPECT_TRUE((*client)->ConnectionForGet().auto_connect);
  EXPECT_TRUE((*client)->ConnectionForPut().auto_connect);
  EXPECT_TRUE(RunUntil([&] { return statuses.Has("get0") && statuses.Has("put0"); }));
  (*client)->SetConnected(true);
  EXPECT_TRUE(RunUntil([&] { return (*client)->Connected(); }));
}

// A client that has only received so far (its put connection never opened a session) still ends
// its login when it stops, so the same name gets in again at once.
TEST_F(PortalClientTest, LeavingBeforeSendingAnythingLetsTheSameNameInAgainAtOnce) {
  // Unlike the tests above, this one sends no ping, so the put connection is still unused when the
  // client leaves.
  auto first = NewPortalClient("carol");
  ASSERT_TRUE(StartAndWait(*first));
  (*first)->SetActive(false);
  (*first)->Stop();
  EXPECT_TRUE(RunUntil([&] { return first->events.Has("LogOut"); }));
  for (const std::string& line : first->events.Lines())
    EXPECT_EQ(line.find("Error"), std::string::npos) << line;

  // The first client object still exists here, so its login must have been ended by leaving and
  // stopping, not by its destructor.
  auto second = NewPortalClient("carol");
  // On failure the last recorded event is printed, which would name the gateway's refusal if there
  // was one.
  EXPECT_TRUE(StartAndWait(*second)) << (second->events.Lines().empty() ? "" : second->events.Lines().back());
}

}  // namespace
}  // namespace konvero::portal::client::testing
