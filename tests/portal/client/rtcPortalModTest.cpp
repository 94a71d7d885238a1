// The module base, the module list and event delivery, without a gateway.
#include <gtest/gtest.h>

#include "portal/client/rtcPortalHttpCli.h"
#include "portal/client/rtcPortalMod.h"

namespace konvero {
namespace {

class PlainModule : public TRtcPModule {
 public:
  using TRtcPModule::FOnQueryAccess;
  // Leaves the client before the base part is destroyed, so a client that outlives the module
  // keeps no pointer to it.
  ~PlainModule() override { setClient(nullptr); }
};

// SetSubscriberActive returns whether the mark changed. Marking ann twice gives true, then false,
// and the count stays at one for her.
TEST(TRtcPModuleTest, SubscriberMarksCountEachUserOnceAndForgetAllWithTheLast) {
  PlainModule m;
  EXPECT_TRUE(m.SetSubscriberActive("ann", true));
  EXPECT_FALSE(m.SetSubscriberActive("ann", true));
  EXPECT_TRUE(m.SetSubscriberActive("bob", true));
  EXPECT_EQ(m.ActiveSubscriberCount(), 2);
  EXPECT_TRUE(m.SetSubscriberActive("ann", false));
  EXPECT_EQ(m.ActiveSubscriberCount(), 1);
  EXPECT_FALSE(m.SubscriberActive("ann"));
  // Names are compared without regard to letter case: the mark was set for "bob".
  EXPECT_TRUE(m.SubscriberActive("BOB"));
  EXPECT_FALSE(m.SetSubscriberActive("ann", false));
  EXPECT_TRUE(m.SetSubscriberActive("bob", false));
  EXPECT_FALSE(m.HasActiveSubscribers());
  // Everything forgotten: marking again counts from zero.
  EXPECT_TRUE(m.SetSubscriberActive("bob", true));
  // A count of 1 shows that no earlier mark of ann or bob survived the removal of the last one.
  EXPECT_EQ(m.ActiveSubscriberCount(), 1);
  m.ResetSubscribers();
  EXPECT_EQ(m.ActiveSubscriberCount(), 0);
}

// Adding a, b and a again leaves b, a: the repeated module moves to the end and is not listed
// twice.
TEST(TRtcPModuleTest, ModuleListMovesReaddedModulesToTheEndAndRefusesBadIndexes) {
  PlainModule a, b;
  TRtcPModuleList list;
  list.Add(&a);
  list.Add(&b);
  list.Add(&a);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Get(0), &b);
  EXPECT_EQ(list.Get(1), &a);
  // The two nearest indexes outside a list of two, one on each side.
  for (int bad : {-1, 2}) {
    try {
      list.Get(bad);
      // Reached only if Get returned instead of throwing.
      ADD_FAILURE() << bad;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "TRtcPModuleList.Get returned NIL");
    }
  }
}

TEST(TRtcPModuleTest, ClientAssignmentMovesTheModuleBetweenClients) {
  // Declared before the modules, so the clients outlive them and the modules' destructors can
  // still detach.
  TRtcHttpPortalClient one(nullptr, nullptr), two(nullptr, nullptr);
  PlainModule m, n;
  m.setClient(&one);
  n.setClient(&one);
  m.setClient(&one);  // the same client again changes nothing
  // The order is the evidence: had the repeated call removed and added m again, the list would
  // read n, m.
  EXPECT_EQ(one.Modules(), (std::vector<TRtcPModule*>{&m, &n}));
  // Moving needs no detaching first; setClient takes the module off the old client's list itself.
  m.setClient(&two);
  EXPECT_EQ(one.Modules(), (std::vector<TRtcPModule*>{&n}));
  EXPECT_EQ(two.Modules(), (std::vector<TRtcPModule*>{&m}));
  m.setClient(nullptr);
  EXPECT_TRUE(two.Modules().empty());
}

TEST(TRtcPModuleTest, QueryAccessAllowsWithoutHandlerAndAsksTheHandlerOtherwise) {
  TRtcHttpPortalClient client(nullptr, nullptr);
  PlainModule m;
  // With nobody to ask, the answer is yes. The same holds for a client without a handler, so
  // access is limited only once a handler says no.
  EXPECT_TRUE(m.FireQueryAccess(nullptr, "ann"));  // no client
  m.setClient(&client);
  EXPECT_TRUE(m.FireQueryAccess(nullptr, "ann"));
  m.FOnQueryAccess = [](TRtcPModule&, const std::string& user, bool& allow) { allow = user != "eve"; };
  EXPECT_TRUE(m.FireQueryAccess(nullptr, "ann"));
  EXPECT_FALSE(m.FireQueryAccess(nullptr, "eve"));
}

TEST(TRtcPModuleTest, DestroyingAModuleUnlinksItFromItsLinkedModules) {
  // Unlinks the dying module when told about it, as a cooperating module does, and counts how
  // often it was told.
  struct Linked : PlainModule {
    int removed = 0;
    void ModuleRemoved(TRtcPModule& Module) override {
      ++removed;
      RemModule(&Module);
    }
  } keeper;
  // Ignores the notice, so the dying module's destructor must get to its end without relying on
  // the other side to unlink.
  struct Forgetful : PlainModule {
    void ModuleRemoved(TRtcPModule&) override {}  // never unlinks
  } forgetful;
  {
    PlainModule doomed;
    doomed.AddModule(&keeper);
    doomed.AddModule(&forgetful);
    // Linked from this side too, yet keeper must be told just once and end up with no links.
    keeper.AddModule(&doomed);
  }
  EXPECT_EQ(keeper.removed, 1);
  EXPECT_EQ(keeper.LinkedModuleCount(), 0);
}

TEST(PortalEventDeliveryTest, NotificationHandlersSeeEveryEventBeforeAndAfterAndMayOnlySkipTheClientsObserver) {
  TRtcHttpPortalClient client(nullptr, nullptr);
  client.setLoginUserName("ann");
  std::vector<std::string> seen;
  struct Observer {
    std::vector<std::string>* seen;
    void Note(TRtcConnection*, bool before, const std::string& Event, const std::string& uname, TRtcPModule*,
              const TRtcValue&, bool& callEvent) {
      seen->push_back((before ? "before " : "after ") + Event + " " + uname);
      // Asks to skip the client's own OnEventNotification. Since the flag is cleared both before
      // and after the event, observed stays at 0, while the event's handler still runs.
      callEvent = false;
    }
  } observer{&seen};
  TPortalEventNotification byMethod(&observer, &Observer::Note);
  client.AddNotificationHandler(byMethod);
  int observed = 0;
  client.OnEventNotification = TPortalEventNotification(
      &observed, [&](TRtcConnection*, bool, const std::string&, const std::string&, TRtcPModule*, const TRtcValue&,
                     bool&) { ++observed; });
  int handled = 0;
  client.CallEvent(nullptr, "Custom", true, [&] { ++handled; });
  // Checked straight after CallEvent: with no dispatcher given to the client, the handler has run
  // by the time the call returns.
  EXPECT_EQ(handled, 1);  // callEvent never cancels the event itself
  EXPECT_EQ(observed, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"before Custom ann", "after Custom ann"}));

  // A newly built notification with the same object and method is enough to remove the first one,
  // so callers need not keep the original.
  client.RemoveNotificationHandler(TPortalEventNotification(&observer, &Observer::Note));
  client.CallEvent(nullptr, "Custom", true, [&] { ++handled; });
  EXPECT_EQ(seen.size(), 2u);
  // Without the handler that cleared callEvent, the client's observer sees the one event twice,
  // before and after it.
  EXPECT_EQ(observed, 2);
}

TEST(PortalClientSettingsTest, StoredUserListsAreSortedCaseInsensitiveAndDecideAccess) {
  TRtcHttpPortalClient client(nullptr, nullptr);
  EXPECT_TRUE(client.UserAllowed("anyone"));
  client.setGUsers({"bob", "Ann", "ann", "carl"});
  // "Ann" and "ann" count as the same user and the spelling given first is kept; sorting then puts
  // Ann ahead of bob.
  EXPECT_EQ(client.GUsers(), (std::vector<std::string>{"Ann", "bob", "carl"}));
  // The list alone shuts nobody out; it takes effect only with setGRestrictAccess(true).
  EXPECT_TRUE(client.UserAllowed("eve"));  // not restricted yet
  client.setGRestrictAccess(true);
  EXPECT_TRUE(client.UserAllowed("BOB"));
  EXPECT_FALSE(client.UserAllowed("eve"));
  client.setGSuperUsers({"carl"});
  EXPECT_TRUE(client.UserIsSuper("Carl"));
  EXPECT_FALSE(client.UserIsSuper("bob"));
}

TEST(PortalClientSettingsTest, LoginIdsAreFreshLowerCaseHex) {
  std::string a = TRtcPortalCli::NewLoginID(), b = TRtcPortalCli::NewLoginID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string ip = TRtcPortalCli::LocalIPField();
  // Either the fixed text for no address, or a list ending in a comma that does not begin with a
  // loopback address.
  EXPECT_TRUE(ip == "No. IP Address" || (ip.back() == ',' && ip.rfind("127.", 0) != 0)) << ip;
}

// Blanks and tabs are trimmed before storing, and a prefix that is empty after that falls back to
// "/$rdgate". One client serves all cases, so each set must fully replace the one before.
TEST(PortalClientSettingsTest, GatewayPathFollowsTheTrimmedIsapiPrefix) {
  struct Case {
    std::string set, stored, path;
  } cases[] = {
      {"  /web/portal \t", "/web/portal", "/web/portal/gate"},
      {"   ", "", "/$rdgate"},
      {"/x", "/x", "/x/gate"},
      {"", "", "/$rdgate"},
  };
  TRtcHttpPortalClient client(nullptr, nullptr);
  for (const Case& c : cases) {
    client.setGate_ISAPI(c.set);
    EXPECT_EQ(client.Gate_ISAPI(), c.stored) << c.set;
    EXPECT_EQ(client.GatewayPath(), c.path) << c.set;
  }
}

TEST(PortalClientSettingsTest, StopOnAClientThatIsNotConnectedReturnsAtOnce) {
  TRtcHttpPortalClient client(nullptr, nullptr);
  // Nothing was ever connected, so a Stop that waited for a connection to close would hang here.
  // Both connections must still have AutoConnect on afterwards.
  client.Stop();
  EXPECT_TRUE(client.ConnectionForGet().AutoConnect);
  EXPECT_TRUE(client.ConnectionForPut().AutoConnect);
  EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace konvero
