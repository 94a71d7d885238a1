/*
 * Runs the gateway over loopback with portal-like clients that log in, put messages and get them,
 * and tests the relay group and the portal log directly without a network. A Put queues its rows
 * for the receivers and may be held until they fetch; a Get that finds nothing is held until a
 * message arrives or ResponseTimeout passes. Tests therefore shorten that time where they expect
 * empty answers, and run a call on a second thread where it has to wait for another. The gateway's
 * UserInfos holds the logins that all sessions share, so the order of logins, switches and logouts
 * matters throughout.
 */
#include "portal/gateway/rtcpGateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "portal/gateway/nxPortalBaseLog.h"
#include "tests/portal/gateway/GatewayTestSupport.h"

namespace konvero::testing {
namespace {

using namespace std::chrono_literals;

// ------------------------------------------------------------------ logins

TEST_F(GatewayTest, LoginNamesAndClients) {
  // Atomic because the event can be raised on a server thread while the test's thread reads the
  // count.
  std::atomic<int> logins{0};
  gateway.OnUserLogin = [&](const std::string&) { ++logins; };

  struct Case {
    std::string name;
    std::string error;
  };
  // A colon, an equals sign and a double quote are refused, while a blank and a non-ASCII letter
  // pass. The empty name has an error text of its own.
  Case cases[] = {{"joe:1", "Not a valid username. Use only A-Z and 0-9."},
                  {"a=b", "Not a valid username. Use only A-Z and 0-9."},
                  {"q\"x", "Not a valid username. Use only A-Z and 0-9."},
                  {"", "Username undefined."},
                  {"Joe Smith", ""},
                  {"Zoë", ""}};
  for (const Case& c : cases) {
    auto client = NewClient(c.name);
    EXPECT_EQ(client->Login(), c.error) << c.name;
  }
  // Only the two accepted names raise the event; the four refused logins must not.
  EXPECT_EQ(logins, 2);

  auto ann = NewClient("ann");
  ASSERT_EQ(ann->Login("p"), "");
  std::string loginTime = gateway.UserInfos()["ann"].asRecord().asText("LoginTime");
  // Copied so that the checks below read one snapshot instead of the gateway's live entry.
  const TRtcRecord entry = gateway.UserInfos()["ann"].asRecord().copy();
  EXPECT_EQ(entry.asString("ID"), "id-ann");
  EXPECT_EQ(entry.asInteger("count"), 1);
  EXPECT_EQ(entry.asText("info_IP"), "10.1.2.3,");
  EXPECT_EQ(entry.asText("info_ComputerName"), "pc-ann");
  // Login parameters are kept with an "info_" prefix, and such fields are passed to other users as
  // "userinfo". The password and the id must not get in among them.
  EXPECT_FALSE(entry.contains("info_pwd"));
  EXPECT_FALSE(entry.contains("info_id"));

  // The same client again: no error, no second event, entry unchanged.
  auto annAgain = NewClient("ANN", "id-ann");
  EXPECT_EQ(annAgain->Login("whatever"), "");
  // Two logins from the table and ann's first one make three; the repeated login adds none.
  EXPECT_EQ(logins, 3);
  EXPECT_EQ(gateway.UserInfos()["ann"].asRecord().asText("LoginTime"), loginTime);

  // Another client under the same name is refused; the first is not disturbed.
  auto intruder = NewClient("ann", "id-other");
  // The password is right here, but the id differs from the one in ann's entry, and that decides
  // whether it is the same client.
  EXPECT_EQ(intruder->Login("p"), "A client with this username is already logged in");
  EXPECT_EQ(ann->Switch("Host", true), "");
}

// Logging out clears the gateway's entry but not the provider's user, so the password given at the
// first login still counts afterwards. With the entry gone, a client with a new id may take the
// name.
TEST_F(GatewayTest, PasswordsAfterLogoutAndCanLogin) {
  auto ann = NewClient("ann");
  ASSERT_EQ(ann->Login("secret"), "");
  TRtcFunctionInfo logout("Logout");
  logout.setText("user", "ann");
  EXPECT_EQ(ann->Error(std::move(logout)), "");
  EXPECT_TRUE(gateway.UserInfos().isNull("ann"));

  auto again = NewClient("ann", "id-2");
  EXPECT_EQ(again->Login("wrong"), "Authentication failed: ann");
  EXPECT_EQ(again->Login("secret"), "");

  // OnCanLogin: a reason fails the login; false accepts the call but registers nobody.
  gateway.OnCanLogin = [](TRtcConnection*, const std::string& user, const std::string&, TRtcRecord& infos,
                          TRtcValue& result) {
    // The handler sees the call's other parameters, with the password removed from the record.
    EXPECT_FALSE(infos.contains("pwd"));
    EXPECT_TRUE(infos.contains("UserName"));
    if (user == "barred") result = TRtcValue::Exception("Not today");
    if (user == "ghost") result = TRtcValue::Boolean(false);
  };
  EXPECT_EQ(NewClient("barred")->Login(), "Not today");
  auto ghost = NewClient("ghost");
  EXPECT_EQ(ghost->Login(), "");
  EXPECT_TRUE(gateway.UserInfos().isNull("ghost"));
  // This session did call Login, so its Get is answered with "Logged out"; a session that never
  // logged in is told "Not logged in" instead.
  TRtcValue get = ghost->Get();
  ASSERT_EQ(get.kind(), ValueKind::Exception);
  EXPECT_EQ(get.asException(), "Logged out");
  // Nor may such a session act for the name.
  EXPECT_EQ(ghost->Error(TRtcFunctionInfo("User.Get")), "Not logged in");
}

TEST_F(GatewayTest, OnlyTheLoginHolderCanLogItOut) {
  auto ann = NewClient("ann");
  auto eve = NewClient("eve");
  ASSERT_EQ(ann->Login(), "");
  ASSERT_EQ(eve->Login(), "");
  std::vector<std::string> loggedOut;
  // Guards the list because the logout event can run on a server thread.
  std::mutex lock;
  gateway.OnUserLogout = [&](const std::string& u) {
    std::lock_guard g(lock);
    loggedOut.push_back(u);
  };
  TRtcFunctionInfo logout("Logout");
  logout.setText("user", "ann");
  // Eve's call is answered without an error but leaves ann's entry alone. A copy is sent because
  // the same call is needed again for ann.
  EXPECT_EQ(eve->Error(logout.copy()), "");
  EXPECT_FALSE(gateway.UserInfos().isNull("ann"));  // ann is still there
  EXPECT_EQ(ann->Error(logout.copy()), "");
  EXPECT_TRUE(gateway.UserInfos().isNull("ann"));
  TRtcFunctionInfo nobody("Logout");
  nobody.setText("user", "nobody");
  EXPECT_EQ(ann->Error(std::move(nobody)), "");
  // The event is raised for each Logout call with the name that was asked for, even when no login
  // ended: once for eve's attempt, once for ann's own, and once for a name nobody used.
  EXPECT_EQ(loggedOut, (std::vector<std::string>{"ann", "ann", "nobody"}));
}

// Two sessions share one login through the same id. When either expires the name is logged out,
// although the other session is still calling.
TEST_F(GatewayTest, SessionExpiryLogsOutAndLeavesAReason) {
  gateway.setSmAutoSessionsLive(1);
  gateway.DataSendTimeout = 1;
  // A promise can be set only once, so the test also relies on the logout event being raised a
  // single time.
  std::promise<std::string> expired;
  gateway.OnUserLogout = [&](const std::string& u) { expired.set_value(u); };
  auto first = NewClient("ann", "id-ann");
  auto second = NewClient("ann", "id-ann");  // the same client's other connection
  ASSERT_EQ(first->Login(), "");
  ASSERT_EQ(second->Login(), "");
  // Only the second session keeps calling; the first one expires.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::future<std::string> done = expired.get_future();
  // Each round waits up to 100 ms for the event and then makes a call on the second session, which
  // keeps that one from expiring as well.
  while (done.wait_for(100ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
    second->Switch("Control", true);
  ASSERT_EQ(done.get(), "ann");
  // The entry turns from a record into a plain string that holds the reason. Get appends it to its
  // own text: "Logged out" and ": Session expired." give the message expected below.
  EXPECT_EQ(gateway.UserInfos()["ann"].asString(), ": Session expired.");
  TRtcValue get = second->Get();
  ASSERT_EQ(get.kind(), ValueKind::Exception);
  EXPECT_EQ(get.asException(), "Logged out: Session expired.");
  EXPECT_EQ(NewClient("ann", "id-new")->Login(), "");
  // A leftover reason does not count as a login, so a client with a new id gets in and the string
  // is replaced by a record.
  EXPECT_EQ(gateway.UserInfos()["ann"].kind(), ValueKind::Record);
}

// ------------------------------------------------------------------ hosts, controls, groups

TEST_F(GatewayTest, RestrictedHostIsLinkedToAllowedControlsInEitherOrder) {
  // Each round uses its own user names, so the logins and stored restrictions of the first can't
  // affect the second.
  for (bool controlFirst : {true, false}) {
    SCOPED_TRACE(controlFirst ? "control first" : "host first");
    std::string h = controlFirst ? "h1" : "h2", bob = controlFirst ? "bob1" : "bob2";
    auto host = NewClient(h);
    auto allowed = NewClient(bob);
    auto other = NewClient(controlFirst ? "carol1" : "carol2");
    ASSERT_EQ(host->Login(), "");
    ASSERT_EQ(allowed->Login(), "");
    ASSERT_EQ(other->Login(), "");
    // The restriction has to be stored before anyone switches on, because the switches are what
    // link a host to its controls. AllowUsers has the permitted names as its keys.
    TRtcFunctionInfo set("User.Set");
    set.setBoolean("RestrictAccess", true);
    set.newRecord("AllowUsers").setBoolean(bob, true);
    ASSERT_EQ(host->Error(std::move(set)), "");

    if (controlFirst) {
      allowed->Switch("Control", true);
      other->Switch("Control", true);
      host->Switch("Host", true);
    } else {
      host->Switch("Host", true);
      allowed->Switch("Control", true);
      other->Switch("Control", true);
    }
    // Shortened only after the setup, for the Gets below that are expected to come back empty.
    gateway.ResponseTimeout = 200;
    // Kept in a variable because From returns a reference into the answer; a temporary would be
    // gone before the notices are read.
    TRtcValue got = allowed->Receive();
    const TRtcArray& notices = From(got, h);
    // The host's coming online gives the control two messages with the host as sender: a record
    // that describes the host, then a plain true.
    ASSERT_EQ(notices.count(), 2u);
    const TRtcRecord& online = notices[0].asRecord();
    EXPECT_TRUE(online.asBoolean("isLogin"));
    EXPECT_TRUE(online.asBoolean("on"));
    EXPECT_EQ(online.asText("control"), bob);
    EXPECT_EQ(online["userinfo"].asRecord().asText("info_ComputerName"), "pc-" + h);
    // The id is what a login is matched by, so it is not handed to other users.
    EXPECT_FALSE(online["userinfo"].asRecord().contains("ID"));
    EXPECT_TRUE(notices[1].asBoolean());
    // This user also switched to control but is not in AllowUsers, so the Get runs into the
    // time-out and returns null.
    EXPECT_TRUE(other->Get().isNull());

    host->Switch("Host", true);  // again: nothing new
    EXPECT_TRUE(allowed->Get().isNull());
    host->Switch("Host", false);
    ASSERT_EQ(From(allowed->Receive(), h).count(), 1u);
    // Back to the fixture's value before the next round logs in its clients.
    gateway.ResponseTimeout = 2000;
  }
}

TEST_F(GatewayTest, GroupsNoticesAndGroupMessages) {
  gateway.ResponseTimeout = 300;
  auto host = NewClient("host");
  auto bob = NewClient("bob");
  auto carol = NewClient("carol");
  for (auto* c : {host.get(), bob.get(), carol.get()}) ASSERT_EQ(c->Login(), "");
  // A row with "s" adds one user to the host's group. The host receives a notice for each new
  // member, and each member receives one that names the host.
  EXPECT_TRUE(host->Put(GroupRow("s", "desk", "bob"), GroupRow("s", "desk", "carol")).isNull());

  TRtcValue mine = host->Receive();
  const TRtcArray& toHost = From(mine, "host");
  ASSERT_EQ(toHost.count(), 2u);
  EXPECT_TRUE(toHost[0].asRecord().asBoolean("on"));
  EXPECT_EQ(toHost[0].asRecord().asText("fn"), "desk");
  EXPECT_EQ(toHost[0].asRecord().asText("user"), "bob");
  EXPECT_EQ(toHost[0].asRecord()["userinfo"].asRecord().asText("info_ComputerName"), "pc-bob");
  TRtcValue bobGot = bob->Receive();
  const TRtcArray& toBob = From(bobGot, "host");
  ASSERT_EQ(toBob.count(), 1u);
  EXPECT_EQ(toBob[0].asRecord().asText("user"), "host");
  // Fetches carol's own joining notice so that her next answer starts with the group message.
  carol->Receive();

  // A group message reaches every member once, not the host.
  std::thread fetch([&] {
    EXPECT_EQ(From(bob->Receive(), "host")[0].asText(), "frame 1");
  });
  // The Put can be held until its receivers fetch, so bob receives on another thread meanwhile.
  // Carol's copy stays queued and is fetched after the Put has returned.
  EXPECT_TRUE(host->Put(DataToGroup("desk", TRtcValue::String("frame 1"))).isNull());
  fetch.join();
  EXPECT_EQ(From(carol->Receive(), "host")[0].asText(), "frame 1");
  EXPECT_TRUE(host->Get().isNull());

  // A member that leaves is told so, with the host, and receives no more.
  carol->Put(GroupRow("t", "desk", "host"));
  TRtcValue hostGot = host->Receive();
  const TRtcArray& left = From(hostGot, "host");
  ASSERT_EQ(left.count(), 1u);
  EXPECT_TRUE(left[0].asRecord().asBoolean("off"));
  EXPECT_EQ(left[0].asRecord().asText("user"), "carol");
  EXPECT_TRUE(From(carol->Receive(), "host")[0].asRecord().asBoolean("off"));
  host->Put(DataToGroup("desk", TRtcValue::String("frame 2")));
  EXPECT_EQ(From(bob->Receive(), "host")[0].asText(), "frame 2");
  // Two tries are enough here, as each one waits for the full time-out before it gives null.
  EXPECT_TRUE(carol->Receive(2).isNull());

  // Disbanding ends the group for the remaining member.
  host->Put(GroupRow("uf", "desk", ""));
  TRtcValue bobEnded = bob->Receive();
  const TRtcArray& ended = From(bobEnded, "host");
  ASSERT_EQ(ended.count(), 2u);
  EXPECT_TRUE(ended[1].asRecord().asBoolean("off"));
  EXPECT_EQ(ended[1].asRecord().asText("user"), "host");

  // A Put without rows is not an error.
  EXPECT_EQ(host->Error(TRtcFunctionInfo("Put")), "");
  TRtcRecord unknown;
  unknown.setText("s", "desk");
  unknown.setText("user", "nobody");
  TRtcValue r = host->Put(std::move(unknown));
  // The exception text is read only when the answer is an exception, so another kind of answer
  // shows up as a mismatch with "".
  EXPECT_EQ(r.kind() == ValueKind::Exception ? r.asException() : "", "User \"nobody\" does not exist.");
}

// ------------------------------------------------------------------ stored data and passwords

TEST_F(GatewayTest, StoredDataMergeRemoveAndNoPasswordOut) {
  auto ann = NewClient("ann");
  ASSERT_EQ(ann->Login("pw"), "");
  TRtcFunctionInfo set("User.Set");
  set.newRecord("AllowUsers").setBoolean("ann", true);
  set.newArray("list").append(TRtcValue::Integer(1));
  // This field must be ignored: the password check at the end of the test still expects "pw".
  set.setText("pwd", "overwritten?");
  ASSERT_EQ(ann->Error(std::move(set)), "");

  // Add merges into what is stored: records key by key, so ann and bob are both allowed, and
  // arrays by appending, so [1] and [2] give two elements.
  TRtcFunctionInfo add("User.Add");
  add.newRecord("AllowUsers").setBoolean("bob", true);
  add.newArray("list").append(TRtcValue::Integer(2));
  add.setBoolean("RestrictAccess", true);
  ASSERT_EQ(ann->Error(std::move(add)), "");
  TRtcValue stored = ann->Call(TRtcFunctionInfo("User.Get"));
  ASSERT_EQ(stored.kind(), ValueKind::Record);
  EXPECT_FALSE(stored.asRecord().contains("pwd"));
  EXPECT_TRUE(stored.asRecord()["AllowUsers"].asRecord().asBoolean("ann"));
  EXPECT_TRUE(stored.asRecord()["AllowUsers"].asRecord().asBoolean("bob"));
  EXPECT_EQ(stored.asRecord()["list"].asArray().count(), 2u);

  // Del removes the named keys from a record, but in an array it sets the matching element to
  // null. [1, 2] without 1 becomes [null, 2], and the 2 keeps its index.
  TRtcFunctionInfo del("User.Del");
  del.newRecord("AllowUsers").setBoolean("ann", true);
  del.newArray("list").append(TRtcValue::Integer(1));
  ASSERT_EQ(ann->Error(std::move(del)), "");
  stored = ann->Call(TRtcFunctionInfo("User.Get"));
  EXPECT_FALSE(stored.asRecord()["AllowUsers"].asRecord().contains("ann"));
  EXPECT_TRUE(stored.asRecord()["AllowUsers"].asRecord().asBoolean("bob"));
  EXPECT_TRUE(stored.asRecord()["list"].asArray()[0].isNull());
  EXPECT_EQ(stored.asRecord()["list"].asArray()[1].asInteger(), 2);

  // A simple value replaces an array; a record where an array is stored is refused,
  // and the fields handled before it (from the last one back) stay merged.
  TRtcFunctionInfo mixed("User.Add");
  mixed.newRecord("list").setInteger("x", 1);
  // Set last and therefore handled first, so the note is stored before "list" raises the error.
  mixed.setText("note", "kept");
  EXPECT_EQ(ann->Error(std::move(mixed)), "Incompatible Data Type");
  stored = ann->Call(TRtcFunctionInfo("User.Get"));
  EXPECT_EQ(stored.asRecord().asText("note"), "kept");
  TRtcFunctionInfo simple("User.Add");
  simple.setBoolean("list", true);
  ann->Error(std::move(simple));
  EXPECT_TRUE(ann->Call(TRtcFunctionInfo("User.Get")).asRecord().asBoolean("list"));

  // The password is only changed by ChangePwd.
  EXPECT_TRUE(gateway.InternalProvider().PasswordMatches("ann", "pw"));
  TRtcFunctionInfo change("ChangePwd");
  change.setText("UserName", "ann");
  change.setText("OldPassword", "nope");
  change.setText("NewPassword", "new");
  // Sends a copy so that the same call can go out again with only the old password changed.
  EXPECT_EQ(ann->Error(change.copy()), "Error changing password");
  change.setText("OldPassword", "pw");
  // Error returns text only for an exception, so this message of success also reaches the client
  // as one.
  EXPECT_EQ(ann->Error(change.copy()), "Password for \"ann\" changed.");
  EXPECT_TRUE(gateway.InternalProvider().PasswordMatches("ann", "new"));
}

// ------------------------------------------------------------------ relay

TEST_F(GatewayTest, HeldGetIsAnsweredByALaterPutOrAfterTheTimeout) {
  gateway.ResponseTimeout = 400;
  auto a = NewClient("a");
  auto b = NewClient("b");
  ASSERT_EQ(a->Login(), "");
  ASSERT_EQ(b->Login(), "");

  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(b->Get().isNull());  // nothing arrives: null after the time-out
  // The margin of 50 ms below the time-out allows for timer inaccuracy; an answer given at once
  // would still fail the check.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 350ms);

  // Long enough that only the Put can end the next Get within the test's short waits.
  gateway.ResponseTimeout = 10000;
  std::future<TRtcValue> held = std::async(std::launch::async, [&] { return b->Get(); });
  // Makes sure the Get is already waiting before the Put is sent; otherwise it might simply find
  // the messages queued.
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);  // held by the gateway
  std::future<TRtcValue> put = std::async(std::launch::async, [&] {
    return a->Put(DataTo("b", TRtcValue::Text("m1")), DataTo("b", TRtcValue::Text("m2")));
  });
  TRtcValue batch = held.get();
  // Both rows of the Put arrive in one answer, in the order they were given.
  ASSERT_EQ(From(batch, "a").count(), 2u);
  EXPECT_EQ(From(batch, "a")[1].asText(), "m2");
  EXPECT_TRUE(put.get().isNull());  // the put returns once its data was fetched
}

TEST_F(GatewayTest, TicksResendsAndRepeatedPuts) {
  // Nobody fetches while the Puts below run, so a short time-out keeps their wait brief.
  gateway.ResponseTimeout = 200;
  auto a = NewClient("a");
  auto b = NewClient("b");
  auto c = NewClient("c");
  for (auto* x : {a.get(), b.get(), c.get()}) ASSERT_EQ(x->Login(), "");
  a->PutAt(7, DataTo("c", TRtcValue::Text("m1")), DataTo("c", TRtcValue::Text("m2")));
  a->PutAt(7, DataTo("c", TRtcValue::Text("m1")), DataTo("c", TRtcValue::Text("m2")));  // repeated: skipped
  // The tick is compared per sender: 7 was already used by a, but from b it is new.
  b->PutAt(7, DataTo("c", TRtcValue::Text("m3")));

  // The answer is a record with one array for each sender, in the order in which the senders first
  // put something: a with m1 and m2, then b with m3.
  TRtcValue first = c->Get(5);
  ASSERT_EQ(first.kind(), ValueKind::Record);
  EXPECT_EQ(first.asRecord().fieldName(0), "a");
  EXPECT_EQ(From(first, "a").count(), 2u);
  EXPECT_EQ(From(first, "b").count(), 1u);
  TRtcValue again = c->Get(5);  // a lost answer asked for again
  EXPECT_TRUE(again.equals(first));
  a->PutAt(8, DataTo("c", TRtcValue::Text("m4")));
  // A new tick confirms that the previous answer arrived, so only m4 is left; m1 to m3 are not
  // sent again and b has no field.
  TRtcValue next = c->Get(6);
  ASSERT_EQ(From(next, "a").count(), 1u);
  EXPECT_EQ(From(next, "a")[0].asText(), "m4");
  EXPECT_TRUE(next.asRecord().isNull("b"));
}

TEST_F(GatewayTest, PutIsHeldUntilItsReceiverFetches) {
  gateway.ResponseTimeout = 5000;
  auto a = NewClient("a");
  auto b = NewClient("b");
  ASSERT_EQ(a->Login(), "");
  ASSERT_EQ(b->Login(), "");
  std::future<TRtcValue> put =
      std::async(std::launch::async, [&] { return a->Put(DataTo("b", TRtcValue::Text("x"))); });
  EXPECT_EQ(put.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(From(b->Receive(), "a").count(), 1u);
  // Three seconds is well below the time-out of five, so the Put can only have returned because b
  // fetched its message.
  EXPECT_EQ(put.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(put.get().isNull());
}

TEST_F(GatewayTest, RowsThatCannotBeDelivered) {
  gateway.ResponseTimeout = 200;
  auto a = NewClient("a");
  auto b = NewClient("b");
  ASSERT_EQ(a->Login(), "");
  ASSERT_EQ(b->Login(), "");
  TRtcRecord noDestination;
  noDestination.set("d", TRtcValue::Text("lost"));
  // Rows are applied in order, and the error in the second does not undo the first, whose message
  // b receives further down.
  TRtcValue r = a->Put(DataTo("b", TRtcValue::Text("before")), std::move(noDestination));
  ASSERT_EQ(r.kind(), ValueKind::Exception);
  EXPECT_EQ(r.asException(), "Message destination undefined");
  TRtcRecord empty;
  empty.setInteger("x", 1);
  r = a->Put(std::move(empty));
  EXPECT_EQ(r.kind() == ValueKind::Exception ? r.asException() : "", "Message not recognized");
  EXPECT_EQ(From(b->Receive(), "a")[0].asText(), "before");  // the earlier row stays applied

  EXPECT_TRUE(a->Put(DataTo("nobody", TRtcValue::Text("dropped"))).isNull());
  // B's queue was emptied by the Receive above, so zero shows that nothing was kept for the user
  // who isn't logged in. The sender gets no error for it.
  EXPECT_EQ(gateway.QueuedMessageCount(), 0u);

  // A Put whose "put" field is a text is taken for an older client and refused, whereas one
  // without fields is accepted.
  TRtcFunctionInfo old("Put");
  old.setInteger("x", 50);
  old.setText("put", "old style");
  EXPECT_EQ(a->Error(std::move(old)), "Your client is not compatible with this Gateway.");
  EXPECT_EQ(NewClient("stranger")->Error(TRtcFunctionInfo("Get")), "Not logged in");
}

// A group message is one value shared by its members' queues, not a copy each.
TEST(GatewayRelayTest, GroupFanOutSharesOneValue) {
  // Works on the relay group directly, since a message sent over the network would reach each
  // client as a copy and hide whether the queues share it.
  LogWriter log(std::filesystem::temp_directory_path() / "konvero-fanout-logs");
  TRtcPGateFunctionGroup group(&log, "default-key-15c");
  group.InternalProvider().HashCost = {1, 8192};
  TRtcRecord param;
  for (const char* user : {"host", "m1", "m2", "m3"})
    ASSERT_TRUE(group.UserLogin(nullptr, user, "", std::string("id-") + user, param));
  for (const char* member : {"m1", "m2", "m3"}) group.SubscribeUser(nullptr, "host", "desk", member, true);

  // One mebibyte is far too long to be stored inside a string object, so the addresses compared
  // below are those of the message data itself.
  group.MsgPutFn("host", "desk", TRtcValue::String(std::string(1 << 20, 'f')), true);
  std::vector<const char*> payloads;
  for (const char* member : {"m1", "m2", "m3"}) {
    std::optional<TRtcRecord> batch = group.MsgGet(member, 1);
    ASSERT_TRUE(batch);
    // The payload is the first entry because SubscribeUser, called directly, queued no notice for
    // the member.
    const TRtcValue& message = (*batch)["host"].asArray()[0];
    EXPECT_EQ(message.asString().size(), 1u << 20);
    payloads.push_back(message.bytes().data());
  }
  // Equal addresses mean that the three queues refer to one value; a copy for each member would
  // have its own.
  EXPECT_EQ(payloads[0], payloads[1]);
  EXPECT_EQ(payloads[1], payloads[2]);
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "konvero-fanout-logs");
}

// ------------------------------------------------------------------ components

TEST_F(GatewayTest, StatusPageAndRestart) {
  RawAnswer page = SendRaw(Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("Portal Gateway is now ready to be used."), std::string::npos);
  // Only the root path gives the status page.
  EXPECT_EQ(SendRaw(Port(), "GET /other HTTP/1.1\r\nHost: x\r\n\r\n").status, 404u);

  auto cwd = std::filesystem::current_path();
  std::filesystem::create_directories(dir / "cwd");
  std::filesystem::current_path(dir / "cwd");
  // The page file is looked up in the working directory at the time of the request, so the running
  // gateway picks it up without a restart. The request also shows that a full URL is accepted as
  // the target.
  std::ofstream(kStatusPageFile) << "<p>our own page</p>";
  EXPECT_EQ(SendRaw(Port(), "GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n\r\n").body, "<p>our own page</p>");
  // The working directory belongs to the whole process, so it is restored before the other checks
  // and before TearDown deletes the directory.
  std::filesystem::current_path(cwd);

  EXPECT_THROW(gateway.BindToServer(nullptr), std::runtime_error) << "rebinding a listening server";
  gateway.StopListen();
  EXPECT_FALSE(gateway.InternalHttpServer().isListening());
  // The fixture asks for port 0, so the system may choose another port this time; NewClient reads
  // the current one when it connects.
  ASSERT_TRUE(gateway.Listen());
  auto ann = NewClient("ann");
  EXPECT_EQ(ann->Login(), "");

  // The names of the inner components are derived from the gateway's name and change with it.
  gateway.setName("nxPortalHTTPGateway1");
  EXPECT_EQ(gateway.InternalProviderName(), "nxPortalHTTPGateway1_InternalProvider");
  EXPECT_EQ(gateway.ServerProviderName(), "nxPortalHTTPGateway1_ServerProvider");
  EXPECT_EQ(gateway.ServerModuleName(), "nxPortalHTTPGateway1_ServerModule");
  EXPECT_EQ(gateway.InternalHTTPServerName(), "nxPortalHTTPGateway1_InternalHTTPServer");
}

// Collects entries in memory. DoWriteLog is called only for entries that passed the filter and the
// phase check, so the list shows what would have been logged.
struct CapturedLog : TnxPortalBaseLog {
  std::vector<Entry> entries;
  void DoWriteLog(const Entry& e) override { entries.push_back(e); }
};

// Entries are counted across the whole test, so each step builds on the ones before it and on the
// switches set so far.
TEST(PortalLogTest, FilterPhasesAndDetails) {
  CapturedLog log;
  EXPECT_EQ(log.Filter.size(), 22u);
  EXPECT_TRUE(log.Filtered("Put"));
  EXPECT_TRUE(log.Filtered("fileread"));
  EXPECT_FALSE(log.Filtered("Login"));
  TRtcFunctionInfo put("Put");
  put.setInteger("x", 3);
  TRtcFunctionInfo login("Login");
  login.setText("user", "ann");
  login.setText("pwd", "secret");
  TRtcValue result = TRtcValue::Boolean(true);
  log.WriteLog(nullptr, "", put, &result, false);
  log.WriteLog(nullptr, "", login, &result, true);  // before: off by default
  log.WriteLog(nullptr, "", login, &result, false);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].Command, "Login");
  // Each parameter is written as name=[value] with a comma after it, then a semicolon and the
  // result. The password is left out entirely.
  EXPECT_EQ(log.entries[0].Details, "user=[ann],;True");
  log.Active = false;  // nothing is filtered now
  log.WriteLog(nullptr, "", put, nullptr, false);
  ASSERT_EQ(log.entries.size(), 2u);
  // Without a result the semicolon is missing too.
  EXPECT_EQ(log.entries[1].Details, "x=[3],");

  TRtcRecord chat;
  chat.setText("room", "r");
  chat.setText("user", "bob");
  chat.setText("msg", "hello");
  log.WriteLog(true, "ChatMessage", nullptr, "", TRtcValue::FromRecord(chat.copy()));
  log.LogBefore = true;
  log.WriteLog(true, "ChatMessage", nullptr, "", TRtcValue::FromRecord(chat.copy()));
  // The escape ends before the "t", which is no hex digit, so the text starts with the single byte
  // 1.
  chat.setText("msg", "\x01typing");
  log.WriteLog(true, "ChatMessage", nullptr, "", TRtcValue::FromRecord(chat.copy()));
  log.WriteLog(true, "SomethingElse", nullptr, "", TRtcValue::FromRecord(chat.copy()));
  // Of the four calls above only the second adds an entry. The first came before LogBefore was on,
  // the third has the leading byte 1 in its text, and the last uses another message name with that
  // same text.
  ASSERT_EQ(log.entries.size(), 3u);
  EXPECT_EQ(log.entries[2].Command, "\"ChatMessage\"");
  EXPECT_EQ(log.entries[2].Details, "Room = r;User = bob;Msg = hello;");
}

}  // namespace
}  // namespace konvero::testing
