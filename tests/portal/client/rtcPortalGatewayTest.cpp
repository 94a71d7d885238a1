// Portal clients against the real gateway on loopback: batches on the wire,
// the module protocol end to end, stored parameters and transport errors.
#include "tests/portal/client/PortalClientTestSupport.h"

namespace konvero::testing {
namespace {

using namespace std::chrono_literals;

// The number lets the receiving side check which calls arrived and in what order.
TRtcFunctionInfo Say(int n) {
  TRtcFunctionInfo f("say");
  f.setInteger("n", n);
  return f;
}

// Collects data rows over at most 20 receives. Items that are not strings, such as login and group
// notices, are skipped. The result can be shorter than wanted when the tries run out, or longer
// when one answer brings several rows, so callers must check its size before indexing.
template <class RawClient>
std::vector<TRtcValue> ReceiveRows(RawClient& receiver, const std::string& sender, size_t wanted) {
  std::vector<TRtcValue> rows;
  for (int tries = 0; tries < 20 && rows.size() < wanted; ++tries) {
    TRtcValue got = receiver.Receive();
    for (const TRtcValue& item : From(got, sender).items())
      if (item.kind() == ValueKind::String) rows.push_back(Inflate(item));
  }
  return rows;
}

// Every data row a raw receiver got from one sender, each inflated. The
// main loop keeps running meanwhile: the portal clients' events need it.
template <class RawClient>
std::vector<TRtcValue> RowsFrom(EventLoopDispatcher& loop, RawClient& receiver, const std::string& sender,
                                size_t wanted) {
  // Receive holds up its caller, so it runs on a thread of its own while this thread keeps the
  // loop turning. The references it captures stay valid because get() below does not return before
  // that thread has finished.
  auto rows = std::async(std::launch::async, [&] { return ReceiveRows(receiver, sender, wanted); });
  loop.RunUntil([&] { return rows.wait_for(0s) == std::future_status::ready; }, 60s);
  // After a timeout of the wait above, get() still waits for the thread; it also rethrows whatever
  // the receiver threw.
  return rows.get();
}


// While the sender is locked, calls pile up and are merged per user when it is unlocked. Ann's
// three calls become one row holding an array, and bob's single call becomes a row holding a bare
// function.
TEST_F(PortalClientTest, CallsForOneUserShareOneCompressedRow) {
  auto ann = NewClient("ann"), bob = NewClient("bob");
  ASSERT_EQ(ann->Login(), "");
  ASSERT_EQ(bob->Login(), "");
  auto carl = NewPortalClient("carl");
  ASSERT_TRUE(StartAndWait(*carl));
  carl->client->LockSender();  // as while a "Put" is in flight
  for (int n : {1, 2, 3}) carl->client->SendToUser(nullptr, "ann", Say(n));
  carl->client->SendToUser(nullptr, "bob", Say(4));
  // Releasing the lock lets the collected calls go out; until then neither receiver has anything
  // from carl to read.
  carl->client->UnLockSender(nullptr);

  std::vector<TRtcValue> forAnn = RowsFrom(loop, *ann, "carl", 1), forBob = RowsFrom(loop, *bob, "carl", 1);
  // A size of 1 is what proves the merging: calls sent one by one would come as separate rows. It
  // also guards the indexing that follows.
  ASSERT_EQ(forAnn.size(), 1u);
  ASSERT_EQ(forAnn[0].kind(), ValueKind::Array);
  ASSERT_EQ(forAnn[0].asArray().count(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(forAnn[0].asArray()[i].asFunction().asInteger("n"), i + 1);
  ASSERT_EQ(forBob.size(), 1u);
  ASSERT_EQ(forBob[0].kind(), ValueKind::Function);
  EXPECT_EQ(forBob[0].asFunction().asInteger("n"), 4);
}

TEST_F(PortalClientTest, EveryGroupSendIsARowOfItsOwn) {
  auto member = NewClient("mem");
  ASSERT_EQ(member->Login(), "");
  auto host = NewPortalClient("host");
  ASSERT_TRUE(StartAndWait(*host));
  host->client->AddUserToMyGroup(nullptr, "mem", "g");
  // The membership must be confirmed before anything is sent to the group, since the test relies
  // on mem being in it for both sends.
  ASSERT_TRUE(RunUntil([&] { return host->events.Has("UserJoinedMyGroup:g/mem"); }));
  // The same lock merges calls to one user, as in the test above; here it shows that group sends
  // stay apart even when they wait together.
  host->client->LockSender();
  host->client->SendToMyGroup(nullptr, "g", Say(1));
  host->client->SendToMyGroup(nullptr, "g", Say(2));
  host->client->UnLockSender(nullptr);
  std::vector<TRtcValue> rows = RowsFrom(loop, *member, "host", 2);
  // Had the two sends been merged, there would be one row with an array, and this check would stop
  // the test before rows[1] is read.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].asFunction().asInteger("n"), 1);
  EXPECT_EQ(rows[1].asFunction().asInteger("n"), 2);
}

// A small feature on both sides of the module protocol: a viewer asks a host
// to join; the host admits it to its group "tv" and sends a numbered call
// every pass while it has subscribers; the viewer echoes each back.
struct ServingModule : TRtcPModule {
  EventRecord seen;
  // ExecuteSend raises it and WantsToSend reads it; being atomic, it stays sound whichever threads
  // make those calls.
  std::atomic<int> sent{0};
  using TRtcPModule::FOnNewUser;
  using TRtcPModule::FOnOldUser;
  using TRtcPModule::FOnQueryAccess;
  ~ServingModule() override { setClient(nullptr); }

  void HandleUserData(TRtcConnection* Sender, const std::string& User, const TRtcFunctionInfo& Data) override {
    // The order of the conditions matters. A refused user is never marked as a subscriber, and
    // SetSubscriberActive returns false for one already marked, so a repeated "join" neither adds
    // the user to the group again nor fires a second new-user event.
    if (Data.FunctionName() == "join" && FireQueryAccess(Sender, User) && SetSubscriberActive(User, true)) {
      Client()->AddUserToMyGroup(Sender, User, "tv");
      FireNewUser(Sender, User);
    } else if (Data.FunctionName() == "echo") {
      seen.Add("echo:" + User + ":" + std::to_string(Data.asInteger("n")));
    }
  }
  void HandleUserLeftMyGroup(TRtcConnection* Sender, const std::string& Group, const std::string& User) override {
    // Fires only if the user was still marked, so leaving twice, or leaving without having been
    // admitted, reports nothing.
    if (Group == "tv" && SetSubscriberActive(User, false)) FireOldUser(Sender, User);
  }
  // Ends the stream after five frames. Without a subscriber nothing is sent, so the numbering
  // cannot start before the viewer has been admitted.
  bool WantsToSend(TRtcConnection*) override { return HasActiveSubscribers() && sent < 5; }
  void ExecuteSend(TRtcConnection* Sender) override {
    TRtcFunctionInfo f("frame");
    // Incremented before use: the first frame carries 1 and the last one 5.
    f.setInteger("n", ++sent);
    Client()->SendToMyGroup(Sender, "tv", std::move(f));
  }
};

struct WatchingModule : TRtcPModule {
  EventRecord seen;
  std::string host;
  ~WatchingModule() override { setClient(nullptr); }
  // The viewer starts the exchange as soon as it hears that the host is online. The host name must
  // therefore be set before the viewer's client starts.
  void HandleUserLoggedIn(TRtcConnection* Sender, const std::string& User) override {
    if (User == host) Client()->SendToUser(Sender, User, TRtcFunctionInfo("join"));
  }
  void HandleJoinedUsersGroup(TRtcConnection*, const std::string& Group, const std::string& User) override {
    seen.Add("joined:" + Group + "/" + User);
  }
  void HandleLeftUsersGroup(TRtcConnection*, const std::string& Group, const std::string& User) override {
    seen.Add("left:" + Group + "/" + User);
  }
  void HandleUserData(TRtcConnection* Sender, const std::string& User, const TRtcFunctionInfo& Data) override {
    if (Data.FunctionName() != "frame") return;
    seen.Add("frame:" + std::to_string(Data.asInteger("n")));
    TRtcFunctionInfo echo("echo");
    // Returns the frame's own number, so "echo:viewer:5" at the host proves that frame 5 made the
    // whole round trip.
    echo.setInteger("n", Data.asInteger("n"));
    Client()->SendToUser(Sender, User, std::move(echo));
  }
};

TEST_F(PortalClientTest, ModulesServeAGroupBothWaysThroughTheGateway) {
  auto host = NewPortalClient("presenter");
  auto viewer = NewPortalClient("viewer");
  // Declared after the clients, so both modules are destroyed first and detach while their clients
  // still exist.
  ServingModule serving;
  WatchingModule watching;
  watching.host = "presenter";
  EventRecord moduleEvents;
  serving.FOnQueryAccess = [&](TRtcPModule&, const std::string& user, bool& allow) {
    allow = true;
    // Notes the calling thread too, because the access question has to be put on the main thread.
    // The expected list further down contains "on main".
    moduleEvents.Add(std::string("query:") + user + (loop.IsMainThread() ? " on main" : " elsewhere"));
  };
  serving.FOnNewUser = [&](TRtcPModule&, const std::string& user) { moduleEvents.Add("new:" + user); };
  serving.FOnOldUser = [&](TRtcPModule&, const std::string& user) { moduleEvents.Add("old:" + user); };
  serving.setClient(host->client.get());
  watching.setClient(viewer->client.get());
  (*host)->setUserVisible(true);
  (*viewer)->setUserNotify(true);
  ASSERT_TRUE(StartAndWait(*host));
  ASSERT_TRUE(StartAndWait(*viewer));

  // The fifth echo is the end of the chain: login notice, join, admission, five frames, five
  // echoes. What came before it can be checked afterwards without waiting.
  ASSERT_TRUE(RunUntil([&] { return serving.seen.Has("echo:viewer:5"); }));
  EXPECT_EQ(viewer->events.Count("UserLoggedIn:presenter"), 1);
  EXPECT_TRUE((*viewer)->UserInfos().contains("presenter"));
  EXPECT_EQ((*viewer)->UserInfos()["presenter"].asRecord().asText("info_IP"), TRtcPortalCli::LocalIPField());
  EXPECT_TRUE(watching.seen.Has("joined:tv/presenter"));
  EXPECT_TRUE(host->events.Has("UserJoinedMyGroup:tv/viewer"));
  EXPECT_TRUE((*host)->SubscriberInfos().contains("viewer"));
  // Counts instead of mere presence, so a frame delivered twice fails as well as a lost one.
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(watching.seen.Count("frame:" + std::to_string(n)), 1) << n;
  EXPECT_EQ(moduleEvents.Lines(), (std::vector<std::string>{"query:viewer on main", "new:viewer"}));

  (*viewer)->LeaveUserGroup(nullptr, "presenter", "tv");
  // The viewer's leaving reaches the host as a group notice, where HandleUserLeftMyGroup clears
  // the mark and fires the old-user event.
  ASSERT_TRUE(RunUntil([&] { return moduleEvents.Has("old:viewer"); }));
  EXPECT_FALSE(serving.HasActiveSubscribers());
  EXPECT_TRUE(RunUntil([&] { return watching.seen.Has("left:tv/presenter"); }));

  (*host)->setActive(false);
  EXPECT_TRUE(RunUntil([&] { return viewer->events.Has("UserLoggedOut:presenter"); }));
  EXPECT_TRUE(host->events.Has("LogOut"));
}

TEST_F(PortalClientTest, StoredUserListsGoToTheGatewayAndComeBackOnTheNextStart) {
  {
    // The inner scope destroys the first client before the second logs in under the same user
    // name.
    auto first = NewPortalClient("keeper");
    (*first)->GwStoreParams = true;
    ASSERT_TRUE(StartAndWait(*first));
    // Both connections must be up before the lists are changed, so that the changes have a way to
    // reach the gateway.
    ASSERT_TRUE(RunUntil([&] { return (*first)->Connected() && (*first)->ConnectionForPut().isConnected(); }));
    (*first)->setGUsers({"bob", "ann"});
    (*first)->setGUsers({"bob"});
    (*first)->setGRestrictAccess(true);
    ASSERT_TRUE(RunUntil([&] {
      TRtcValue stored = gateway.UserGet(nullptr, "keeper");
      const TRtcRecord& r = stored.asRecord();
      // Early passes may find no list stored yet, so the kind is tested before the field is read
      // as a record. Ann was in the first list but not in the second; her entry has to read as
      // null and as not allowed.
      return r.asBoolean("RestrictAccess") && r.kindOf("AllowUsers") == ValueKind::Record &&
             r["AllowUsers"].asRecord().contains("bob") && r["AllowUsers"].asRecord().isNull("ann") &&
             !r["AllowUsers"].asRecord().asBoolean("ann");
    }));
    (*first)->setActive(false);
  }
  auto second = NewPortalClient("keeper");
  (*second)->GwStoreParams = true;
  ASSERT_TRUE(StartAndWait(*second));
  // The second client sets none of these values itself, so whatever it reports below came from the
  // gateway during its start.
  EXPECT_TRUE(second->events.Has("Params"));
  EXPECT_TRUE((*second)->GParamsLoaded());
  EXPECT_TRUE((*second)->GRestrictAccess());
  EXPECT_EQ((*second)->GUsers(), std::vector<std::string>{"bob"});
  EXPECT_TRUE((*second)->UserAllowed("bob"));
  EXPECT_FALSE((*second)->UserAllowed("ann"));
}

TEST_F(PortalClientTest, TransportFailuresAreReportedWithTheirMessages) {
  uint16_t closedPort;
  {
    TRtcHttpServer probe;
    probe.ServerAddr = "127.0.0.1";
    // Port 0 lets the system pick a free port. Its number is read while the server listens; once
    // the probe stops, connecting there is expected to fail.
    probe.ServerPort = "0";
    ASSERT_TRUE(probe.Listen());
    closedPort = probe.LocalPort();
    probe.StopListen();
  }
  struct Case {
    const char* what;
    bool gatewayDown;
    int encrypt;
    bool force;
    const char* key;
    const char* message;
  } cases[] = {
      {"gateway down", true, 16, true, "", "Error:Unable to connect to the Gateway."},
      {"plain client", false, 0, false, "", "Error:Gateway requires Encryption."},
      {"other secure key", false, 16, true, "not the gateway's", "Error:Invalid Encryption/Secure Key."},
  };
  for (const Case& c : cases) {
    // Port 0 here selects the fixture's running gateway. Each case logs in under its own user
    // name, so no case can meet a login left by another.
    auto client = NewPortalClient(std::string("u-") + c.what, c.gatewayDown ? closedPort : 0);
    (*client)->setDataEncrypt(c.encrypt);
    (*client)->setDataForceEncrypt(c.force);
    (*client)->setDataSecureKey(c.key);
    (*client)->setActive(true);
    EXPECT_TRUE(RunUntil([&] { return client->events.Has(c.message); })) << c.what;
    EXPECT_FALSE((*client)->Active()) << c.what;
    (*client)->setActive(false);
  }
}

TEST_F(PortalClientTest, AClientThatForcesEncryptionRefusesAPlainGateway) {
  // The gateway is taken down to change its encryption settings and listens again before the
  // client is created. With the fixture's usual settings it would refuse plain clients itself, and
  // the client's own refusal would never be tested.
  gateway.StopListen();
  gateway.setSmForceEncryption(false);
  gateway.setSmEncryptionKey(0);
  ASSERT_TRUE(gateway.Listen());
  auto client = NewPortalClient("strict");
  (*client)->setDataEncrypt(16);
  (*client)->setDataForceEncrypt(true);
  (*client)->setActive(true);
  EXPECT_TRUE(RunUntil([&] { return client->events.Has("Error:Gateway does NOT support Encryption."); }));
}

TEST_F(PortalClientTest, StatusEventsFollowEachConnectionAndInactiveClientsClose) {
  EventRecord statuses;  // outlives the client, whose closing reports statuses too
  auto client = NewPortalClient("watcher");
  (*client)->OnStatusGet = [&](TAbsPortalClient&, TRtcPHttpConnStatus s) { statuses.Add("get" + std::to_string(s)); };
  (*client)->OnStatusPut = [&](TAbsPortalClient&, TRtcPHttpConnStatus s) { statuses.Add("put" + std::to_string(s)); };
  ASSERT_TRUE(StartAndWait(*client));
  // The ping gives the sending connection something to carry, so that its statuses show up beside
  // those of the receiving one.
  client->client->SendPing(nullptr);
  ASSERT_TRUE(RunUntil([&] { return statuses.Has("put3") && statuses.Has("get2"); }));
  EXPECT_TRUE(statuses.Has("get1"));
  (*client)->setGateAddr("127.0.0.1");  // unchanged: stays connected
  // Read at once, without running the loop: setting the same address must not drop the connection
  // even briefly.
  EXPECT_TRUE((*client)->Connected());
  (*client)->setActive(false);
  EXPECT_TRUE(RunUntil([&] { return !(*client)->Connected(); }));
  EXPECT_TRUE(statuses.Has("get0"));
  (*client)->setConnected(true);
  // Connecting does not need an active client, which sets up the case below, where
  // setActive(false) changes no state and yet has to close what is open.
  ASSERT_TRUE(RunUntil([&] { return (*client)->Connected(); }));
  (*client)->setActive(false);  // inactive already: still closes both connections
  EXPECT_TRUE(RunUntil([&] { return !(*client)->Connected(); }));
}

}  // namespace
}  // namespace konvero::testing
