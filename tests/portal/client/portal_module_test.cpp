// The module base, the module list and event delivery, without a gateway.
#include "portal/client/portal_module.h"

#include <gtest/gtest.h>

#include "portal/client/http_portal_client.h"

namespace konvero::portal::client {
namespace {

// Checks modules, their list, event delivery and client settings on clients that are never
// started, so each result is there as soon as the call returns. PlainModule is the module these
// tests use: it opens the access handler to them and detaches itself when destroyed. Where a
// module is attached, the client is declared first, so the module is destroyed and detached while
// its client still exists.
class PlainModule : public PortalModule {
 public:
  using PortalModule::on_query_access_;
  ~PlainModule() override { SetClient(nullptr); }
};

TEST(PortalModuleTest, SubscriberMarksCountEachUserOnceAndForgetAllWithTheLast) {
  PlainModule m;
  EXPECT_TRUE(m.SetSubscriberActive("ann", true));
  // The result tells whether the mark changed. Ann is already marked, so this is false and she
  // still counts once, which gives 2 together with bob.
  EXPECT_FALSE(m.SetSubscriberActive("ann", true));
  EXPECT_TRUE(m.SetSubscriberActive("bob", true));
  EXPECT_EQ(m.ActiveSubscriberCount(), 2);
  EXPECT_TRUE(m.SetSubscriberActive("ann", false));
  EXPECT_EQ(m.ActiveSubscriberCount(), 1);
  EXPECT_FALSE(m.SubscriberActive("ann"));
  // Names are compared without regard to letter case.
  EXPECT_TRUE(m.SubscriberActive("BOB"));
  EXPECT_FALSE(m.SetSubscriberActive("ann", false));
  EXPECT_TRUE(m.SetSubscriberActive("bob", false));
  EXPECT_FALSE(m.HasActiveSubscribers());
  // Everything forgotten: marking again counts from zero.
  EXPECT_TRUE(m.SetSubscriberActive("bob", true));
  EXPECT_EQ(m.ActiveSubscriberCount(), 1);
  m.ResetSubscribers();
  EXPECT_EQ(m.ActiveSubscriberCount(), 0);
}

TEST(PortalModuleTest, ModuleListMovesReaddedModulesToTheEndAndRefusesBadIndexes) {
  PlainModule a, b;
  PortalModuleList list;
  list.Add(&a);
  list.Add(&b);
  // Adding a again turns the order a, b into b, a and leaves the count at 2.
  list.Add(&a);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Get(0), &b);
  EXPECT_EQ(list.Get(1), &a);
  // The two nearest bad indexes: one below the first entry and one past the last of two.
  for (int bad : {-1, 2}) {
    try {
      list.Get(bad);
      // Reached only if Get did not throw. It notes the failure and lets the loop try the other
      // index.
      ADD_FAILURE() << bad;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "PortalModuleList.Get returned NIL");
    }
  }
}

TEST(PortalModuleTest, ClientAssignmentMovesTheModuleBetweenClients) {
  HttpPortalClient one(nullptr, nullptr), two(nullptr, nullptr);
  PlainModule m, n;
  m.SetClient(&one);
  n.SetClient(&one);
  m.SetClient(&one);  // the same client again changes nothing
  // m keeps its first place, whereas adding it to a module list again would have moved it behind
  // n.
  EXPECT_EQ(one.Modules(), (std::vector<PortalModule*>{&m, &n}));
  // One call does both halves: m leaves the first client and joins the second.
  m.SetClient(&two);
  EXPECT_EQ(one.Modules(), (std::vector<PortalModule*>{&n}));
  EXPECT_EQ(two.Modules(), (std::vector<PortalModule*>{&m}));
  m.SetClient(nullptr);
  EXPECT_TRUE(two.Modules().empty());
}

TEST(PortalModuleTest, QueryAccessAllowsWithoutHandlerAndAsksTheHandlerOtherwise) {
  HttpPortalClient client(nullptr, nullptr);
  PlainModule m;
  EXPECT_TRUE(m.FireQueryAccess(nullptr, "ann"));  // no client
  m.SetClient(&client);
  EXPECT_TRUE(m.FireQueryAccess(nullptr, "ann"));
  m.on_query_access_ = [](PortalModule&, const std::string& user, bool& allow) { allow = user != "eve"; };
  EXPECT_TRUE(m.FireQueryAccess(nullptr, "ann"));
  EXPECT_FALSE(m.FireQueryAccess(nullptr, "eve"));
}

TEST(PortalModuleTest, DestroyingAModuleUnlinksItFromItsLinkedModules) {
  struct Linked : PlainModule {
    int removed = 0;
    void ModuleRemoved(PortalModule& module) override {
      ++removed;
      // Unlinks from inside the notice, while the dying module is still busy with its links, so
      // that walk must cope with the change.
      RemModule(&module);
    }
  } keeper;
  struct Forgetful : PlainModule {
    // A destructor that waited for its links to empty themselves would never finish with this
    // module.
    void ModuleRemoved(PortalModule&) override {}  // never unlinks
  } forgetful;
  {
    PlainModule doomed;
    doomed.AddModule(&keeper);
    doomed.AddModule(&forgetful);
    keeper.AddModule(&doomed);
  }
  // Linked in both directions, keeper is still told only once.
  EXPECT_EQ(keeper.removed, 1);
  EXPECT_EQ(keeper.LinkedModuleCount(), 0);
}

TEST(PortalEventDeliveryTest,
     NotificationHandlersSeeEveryEventBeforeAndAfterAndMayOnlySkipTheClientsObserver) {
  HttpPortalClient client(nullptr, nullptr);
  client.SetLoginUserName("ann");
  std::vector<std::string> seen;
  struct Observer {
    std::vector<std::string>* seen;
    void Note(pack::Connection*, bool before, const std::string& event, const std::string& uname,
              PortalModule*, const pack::Value&, bool& call_event) {
      seen->push_back((before ? "before " : "after ") + event + " " + uname);
      // Refuses on both calls, before and after. That silences the client's own observer, so
      // observed stays 0, but the event's handler still runs.
      call_event = false;
    }
  } observer{&seen};
  PortalEventNotification by_method(&observer, &Observer::Note);
  client.AddNotificationHandler(by_method);
  int observed = 0;
  client.on_event_notification =
      PortalEventNotification(&observed, [&](pack::Connection*, bool, const std::string&, const std::string&,
                                             PortalModule*, const pack::Value&, bool&) { ++observed; });
  int handled = 0;
  client.CallEvent(nullptr, "Custom", true, [&] { ++handled; });
  EXPECT_EQ(handled, 1);  // call_event never cancels the event itself
  EXPECT_EQ(observed, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"before Custom ann", "after Custom ann"}));

  // Built anew from the same object and method, so removal goes by these two and not by the
  // instance that was added.
  client.RemoveNotificationHandler(PortalEventNotification(&observer, &Observer::Note));
  client.CallEvent(nullptr, "Custom", true, [&] { ++handled; });
  EXPECT_EQ(seen.size(), 2u);
  // The client's observer is heard again, once before and once after the event.
  EXPECT_EQ(observed, 2);
}

TEST(PortalClientSettingsTest, StoredUserListsAreSortedCaseInsensitiveAndDecideAccess) {
  HttpPortalClient client(nullptr, nullptr);
  EXPECT_TRUE(client.UserAllowed("anyone"));
  client.SetGUsers({"bob", "Ann", "ann", "carl"});
  // "Ann" and "ann" count as one user, and the spelling that came first is kept.
  EXPECT_EQ(client.GUsers(), (std::vector<std::string>{"Ann", "bob", "carl"}));
  EXPECT_TRUE(client.UserAllowed("eve"));  // not restricted yet
  client.SetGRestrictAccess(true);
  EXPECT_TRUE(client.UserAllowed("BOB"));
  EXPECT_FALSE(client.UserAllowed("eve"));
  client.SetGSuperUsers({"carl"});
  EXPECT_TRUE(client.UserIsSuper("Carl"));
  EXPECT_FALSE(client.UserIsSuper("bob"));
}

TEST(PortalClientSettingsTest, LoginIdsAreFreshLowerCaseHex) {
  std::string a = PortalClient::NewLoginID(), b = PortalClient::NewLoginID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string ip = PortalClient::LocalIPField();
  // The outcome depends on the machine, so both forms pass: the fixed text, or a value that ends
  // in a comma and does not begin with a loopback address.
  EXPECT_TRUE(ip == "No. IP Address" || (ip.back() == ',' && ip.rfind("127.", 0) != 0)) << ip;
}

TEST(PortalClientSettingsTest, GatewayPathFollowsTheTrimmedIsapiPrefix) {
  struct Case {
    std::string set, stored, path;
  } cases[] = {
      {"  /web/portal \t", "/web/portal", "/web/portal/gate"},
      {"   ", "", "/$rdgate"},
      {"/x", "/x", "/x/gate"},
      {"", "", "/$rdgate"},
  };
  HttpPortalClient client(nullptr, nullptr);
  // One client goes through all cases in turn, so the empty prefix after "/x" must also drop the
  // earlier one and bring back the default path.
  for (const Case& c : cases) {
    client.SetGateIsapi(c.set);
    EXPECT_EQ(client.GateIsapi(), c.stored) << c.set;
    EXPECT_EQ(client.GatewayPath(), c.path) << c.set;
  }
}

TEST(PortalClientSettingsTest, StopOnAClientThatIsNotConnectedReturnsAtOnce) {
  HttpPortalClient client(nullptr, nullptr);
  client.Stop();
  // Stopping with nothing connected must leave auto_connect on for both connections.
  EXPECT_TRUE(client.ConnectionForGet().auto_connect);
  EXPECT_TRUE(client.ConnectionForPut().auto_connect);
  EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace konvero::portal::client
