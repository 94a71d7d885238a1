#include "portal/gateway/gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "pack/text_form.h"
#include "portal/protocol/participant_name.h"
#include "portal/protocol/portal_log.h"
#include "tests/portal/gateway/gateway_test_support.h"

namespace konvero::portal::gateway::testing {
namespace {

using namespace std::chrono_literals;

// ------------------------------------------------------------------ logins

TEST_F(GatewayTest, LoginNamesAndClients) {
  std::atomic<int> logins{0};
  gateway_.on_user_login = [&](const std::string&) { ++logins; };

  // One rule, said in the words of its refusal: letters of any script, digits, spaces and
  // punctuation other than " : ; =; 1 to 40 characters; no space at either end.
  const std::string refused(kInvalidNameMessage);
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"", "Username undefined."},
      {"ZentavoQMR", ""},  // the presenter's own host
      {"Joe Smith", ""},
      {"Zoë", ""},
      {"Ünal O'Brien-Smith (room 2.14)", ""},
      {"李小龙", ""},
      {"Мария", ""},
      {"محمد", ""},
      {"अनिल कुमार", ""},      // combining vowel signs
      {"می\u200Cخواهم", ""},  // a zero-width non-joiner inside a Persian word
      {"a_b.c,d!e?f@g#h&i+j/k<l>[m]", ""},
      {"«Ж» ¿qué?", ""},
      {std::string(40, 'x'), ""},
      {"É" + std::string(39, 'e'), ""},  // 40 characters in 41 bytes
      {std::string(41, 'x'), refused},
      {"joe:1", refused},
      {"a=b", refused},
      {"q\"x", refused},
      {"a;b", refused},
      {" ann", refused},
      {"ann ", refused},
      {"T\x1b[2J\x1b[H\x1b[31mPWNED", refused},
      {"a\nJoined  the-boss (10.9.9.9)", refused},
      {"ann\rJoined: eve", refused},
      {"a\tb", refused},
      {"del\x7f", refused},
      {"c1\u0085", refused},
      {"evil\u202Egpj.exe", refused},
      {"\u2066ann\u2069", refused},
      {"zero\u200Bwidth", refused},
      {"no\u00A0break", refused},
      {"coffee \u2615", refused},  // a symbol, not a letter or punctuation
      {"bad\xff", refused},
      {"\xc0\xaf", refused},
      {"\xed\xa0\x80", refused},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    auto client = NewClient(c.name);
    EXPECT_EQ(client->Login(), c.error) << c.name;
    if (c.error.empty()) ++accepted;
  }
  EXPECT_EQ(logins, accepted);

  auto ann = NewClient("ann");
  ASSERT_EQ(ann->Login("p"), "");
  std::string login_time = gateway_.UserInfos()["ann"].AsRecord().AsText("LoginTime");
  const pack::Record entry = gateway_.UserInfos()["ann"].AsRecord().Copy();
  EXPECT_EQ(entry.AsString("ID"), "id-ann");
  EXPECT_EQ(entry.AsInteger("count"), 1);
  EXPECT_EQ(entry.AsText("info_IP"), "10.1.2.3,");
  EXPECT_EQ(entry.AsText("info_ComputerName"), "pc-ann");
  EXPECT_FALSE(entry.Contains("info_pwd"));
  EXPECT_FALSE(entry.Contains("info_id"));

  // The same client again: no error, no second event, entry unchanged.
  auto ann_again = NewClient("ANN", "id-ann");
  EXPECT_EQ(ann_again->Login("whatever"), "");
  EXPECT_EQ(logins, accepted + 1);
  EXPECT_EQ(gateway_.UserInfos()["ann"].AsRecord().AsText("LoginTime"), login_time);

  // Another client under the same name is refused; the first is not disturbed.
  auto intruder = NewClient("ann", "id-other");
  EXPECT_EQ(intruder->Login("p"), "A client with this username is already logged in");
  EXPECT_EQ(ann->Switch("Host", true), "");
}

// A client that cannot know its own address (a web page sends "No. IP
// Address", or nothing) is listed by the address its connection came from; a
// client's own address is kept.
TEST_F(GatewayTest, LoginWithoutAnAddressIsListedByItsPeerAddress) {
  struct Case {
    std::string user;
    std::optional<std::string> reported;  // nullopt: no "IP" field at all
    std::string listed;
  };
  const Case cases[] = {{"web1", "No. IP Address", "127.0.0.1,"},
                        {"web2", "", "127.0.0.1,"},
                        {"web3", std::nullopt, "127.0.0.1,"},
                        {"desk", "192.168.7.20,", "192.168.7.20,"}};
  for (const Case& c : cases) {
    auto client = NewClient(c.user);
    pack::FunctionCall login = client->LoginCall();
    if (c.reported)
      login.SetText("IP", *c.reported);
    else
      login.Remove("IP");
    ASSERT_EQ(client->Error(std::move(login)), "") << c.user;
    EXPECT_EQ(gateway_.UserInfos()[c.user].AsRecord().AsText("info_IP"), c.listed) << c.user;
  }
}

TEST_F(GatewayTest, PasswordsAfterLogoutAndCanLogin) {
  auto ann = NewClient("ann");
  ASSERT_EQ(ann->Login("secret"), "");
  pack::FunctionCall logout("Logout");
  logout.SetText("user", "ann");
  EXPECT_EQ(ann->Error(std::move(logout)), "");
  EXPECT_TRUE(gateway_.UserInfos().IsNull("ann"));

  auto again = NewClient("ann", "id-2");
  EXPECT_EQ(again->Login("wrong"), "Authentication failed: ann");
  EXPECT_EQ(again->Login("secret"), "");

  // OnCanLogin: a reason fails the login; false accepts the call but registers nobody.
  gateway_.on_can_login = [](pack::Connection*, const std::string& user, const std::string&,
                             pack::Record& infos, pack::Value& result) {
    EXPECT_FALSE(infos.Contains("pwd"));
    EXPECT_TRUE(infos.Contains("UserName"));
    if (user == "barred") result = pack::Value::Exception("Not today");
    if (user == "ghost") result = pack::Value::Boolean(false);
  };
  EXPECT_EQ(NewClient("barred")->Login(), "Not today");
  auto ghost = NewClient("ghost");
  EXPECT_EQ(ghost->Login(), "");
  EXPECT_TRUE(gateway_.UserInfos().IsNull("ghost"));
  pack::Value get = ghost->Get();
  ASSERT_EQ(get.Kind(), pack::ValueKind::kException);
  EXPECT_EQ(get.AsException(), "Logged out");
  // Nor may such a session act for the name.
  EXPECT_EQ(ghost->Error(pack::FunctionCall("User.Get")), "Not logged in");
}

TEST_F(GatewayTest, OnlyTheLoginHolderCanLogItOut) {
  auto ann = NewClient("ann");
  auto eve = NewClient("eve");
  ASSERT_EQ(ann->Login(), "");
  ASSERT_EQ(eve->Login(), "");
  std::vector<std::string> logged_out;
  std::mutex lock;
  gateway_.on_user_logout = [&](const std::string& u) {
    std::lock_guard g(lock);
    logged_out.push_back(u);
  };
  pack::FunctionCall logout("Logout");
  logout.SetText("user", "ann");
  EXPECT_EQ(eve->Error(logout.Copy()), "");
  EXPECT_FALSE(gateway_.UserInfos().IsNull("ann"));  // ann is still there
  EXPECT_EQ(ann->Error(logout.Copy()), "");
  EXPECT_TRUE(gateway_.UserInfos().IsNull("ann"));
  pack::FunctionCall nobody("Logout");
  nobody.SetText("user", "nobody");
  EXPECT_EQ(ann->Error(std::move(nobody)), "");
  EXPECT_EQ(logged_out, (std::vector<std::string>{"ann", "ann", "nobody"}));
}

// A participant that comes back in a new program (the old one was killed, or lost its
// connection) under its name is let in at once when it brings the rejoin token of the login that
// holds the name: that login ends, with its groups, and the newcomer gets a token of its own.
// Any other client under that name is still refused while the login lasts.
TEST_F(GatewayTest, AClientWithTheRejoinTokenOfTheLoginTakesItsPlace) {
  gateway_.SetWriteLog(true);
  std::atomic<int> logouts{0};
  gateway_.on_user_logout = [&](const std::string&) { ++logouts; };
  DeskGroup g = OpenDeskGroup();
  g.host->Receive();
  g.bob->Receive();
  auto login_with = [](GatewayTest::Client& client, const std::string& token) {
    pack::FunctionCall login = client.LoginCall();
    if (!token.empty()) login.SetString("RejoinToken", token);
    return client.Call(std::move(login));
  };
  auto token_of = [](const pack::Value& answer) {
    return answer.Kind() == pack::ValueKind::kRecord ? answer.AsRecord().AsString("RejoinToken") : "";
  };
  auto old_bob = NewClient("bob", "id-bob");
  const std::string token = token_of(login_with(*old_bob, ""));  // the same client: its login's token
  ASSERT_EQ(token.size(), 32u);

  std::string near_miss = token;
  near_miss[31] = near_miss[31] == '0' ? '1' : '0';
  const std::string refused = "A client with this username is already logged in";
  const struct {
    const char* what;
    std::string token;
  } wrong[] = {{"none", ""},
               {"one digit off", near_miss},
               {"a prefix", token.substr(0, 16)},
               {"longer", token + "0"},
               {"another login's", token_of(login_with(*g.carol, ""))}};
  for (const auto& w : wrong) {
    auto intruder = NewClient("bob", "id-intruder");
    pack::Value answer = login_with(*intruder, w.token);
    EXPECT_EQ(answer.Kind() == pack::ValueKind::kException ? answer.AsException() : "", refused) << w.what;
  }
  EXPECT_EQ(logouts, 0);

  auto new_bob = NewClient("bob", "id-bob-2");
  const std::string new_token = token_of(login_with(*new_bob, token));
  EXPECT_EQ(new_token.size(), 32u);
  EXPECT_NE(new_token, token);
  EXPECT_EQ(logouts, 1);
  EXPECT_EQ(gateway_.UserInfos()["bob"].AsRecord().AsString("ID"), "id-bob-2");
  // The old login ended with its groups: the host is told that bob left, and the old token is spent.
  pack::Value host_got = g.host->Receive();
  const pack::Array& left = From(host_got, "host");
  ASSERT_EQ(left.Count(), 1u);
  EXPECT_TRUE(left[0].AsRecord().AsBoolean("off"));
  EXPECT_EQ(left[0].AsRecord().AsText("user"), "bob");
  pack::Value old_get = g.bob->Get();
  EXPECT_EQ(old_get.Kind() == pack::ValueKind::kException ? old_get.AsException() : "", "Logged out");
  pack::Value again = login_with(*NewClient("bob", "id-bob-3"), token);
  EXPECT_EQ(again.Kind() == pack::ValueKind::kException ? again.AsException() : "", refused);

  // A secret: in no user's details and in no log line.
  const std::string infos = pack::ToText(gateway_.UserInfos());
  EXPECT_EQ(infos.find(new_token), std::string::npos);
  EXPECT_EQ(infos.find("RejoinToken"), std::string::npos);
  EXPECT_EQ(gateway_.UserInfos()["carol"].AsRecord().Contains("info_RejoinToken"), false);
  std::string logged;
  for (const auto& file : std::filesystem::directory_iterator(dir_ / "logs")) {
    std::ifstream in(file.path());
    logged.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(logged.find("Rejoined with the token of its login"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(token), std::string::npos);
  EXPECT_EQ(logged.find(new_token), std::string::npos);
}

TEST_F(GatewayTest, SessionExpiryLogsOutAndLeavesAReason) {
  gateway_.SetSmAutoSessionsLive(1);
  gateway_.data_send_timeout = 1;
  std::promise<std::string> expired;
  gateway_.on_user_logout = [&](const std::string& u) { expired.set_value(u); };
  auto first = NewClient("ann", "id-ann");
  auto second = NewClient("ann", "id-ann");  // the same client's other connection
  ASSERT_EQ(first->Login(), "");
  ASSERT_EQ(second->Login(), "");
  // Only the second session keeps calling; the first one expires.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::future<std::string> done = expired.get_future();
  while (done.wait_for(100ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
    second->Switch("Control", true);
  ASSERT_EQ(done.get(), "ann");
  EXPECT_EQ(gateway_.UserInfos()["ann"].AsString(), ": Session expired.");
  pack::Value get = second->Get();
  ASSERT_EQ(get.Kind(), pack::ValueKind::kException);
  EXPECT_EQ(get.AsException(), "Logged out: Session expired.");
  EXPECT_EQ(NewClient("ann", "id-new")->Login(), "");
  EXPECT_EQ(gateway_.UserInfos()["ann"].Kind(), pack::ValueKind::kRecord);
}

// A member killed without logging out: the others keep receiving while it
// is silent, and it leaves the group (the host is told) when its keep-alive lapses.
TEST_F(GatewayTest, SilentMemberLeavesItsGroupWhenItsKeepAliveLapses) {
  gateway_.SetSmAutoSessionsLive(1);
  gateway_.data_send_timeout = 1;
  gateway_.response_timeout = 200;
  auto [host, bob, carol] = OpenDeskGroup();
  host->Receive();
  bob->Receive();
  carol->Receive();  // carol's last call

  bool left = false;
  for (int i = 0; i < 100 && !left; ++i) {
    std::string frame = "frame " + std::to_string(i);
    EXPECT_TRUE(host->Put(DataToGroup("desk", pack::Value::String(frame))).IsNull());
    pack::Value got = bob->Receive();
    ASSERT_EQ(From(got, "host").Count(), 1u);
    EXPECT_EQ(From(got, "host")[0].AsString(), frame);
    pack::Value notices = host->Get();
    for (const pack::Value& n : From(notices, "host").Items())
      left = left || (n.Kind() == pack::ValueKind::kRecord && n.AsRecord().AsBoolean("off") &&
                      n.AsRecord().AsText("user") == "carol");
  }
  EXPECT_TRUE(left);
  EXPECT_EQ(gateway_.UserInfos()["carol"].AsString(), ": Session expired.");
}

// ------------------------------------------------------------------ hosts, controls, groups

TEST_F(GatewayTest, RestrictedHostIsLinkedToAllowedControlsInEitherOrder) {
  for (bool control_first : {true, false}) {
    SCOPED_TRACE(control_first ? "control first" : "host first");
    std::string h = control_first ? "h1" : "h2", bob = control_first ? "bob1" : "bob2";
    auto host = NewClient(h);
    auto allowed = NewClient(bob);
    auto other = NewClient(control_first ? "carol1" : "carol2");
    ASSERT_EQ(host->Login(), "");
    ASSERT_EQ(allowed->Login(), "");
    ASSERT_EQ(other->Login(), "");
    pack::FunctionCall set("User.Set");
    set.SetBoolean("RestrictAccess", true);
    set.NewRecord("AllowUsers").SetBoolean(bob, true);
    ASSERT_EQ(host->Error(std::move(set)), "");

    if (control_first) {
      allowed->Switch("Control", true);
      other->Switch("Control", true);
      host->Switch("Host", true);
    } else {
      host->Switch("Host", true);
      allowed->Switch("Control", true);
      other->Switch("Control", true);
    }
    gateway_.response_timeout = 200;
    pack::Value got = allowed->Receive();
    const pack::Array& notices = From(got, h);
    ASSERT_EQ(notices.Count(), 2u);
    const pack::Record& online = notices[0].AsRecord();
    EXPECT_TRUE(online.AsBoolean("isLogin"));
    EXPECT_TRUE(online.AsBoolean("on"));
    EXPECT_EQ(online.AsText("control"), bob);
    EXPECT_EQ(online["userinfo"].AsRecord().AsText("info_ComputerName"), "pc-" + h);
    EXPECT_FALSE(online["userinfo"].AsRecord().Contains("ID"));
    EXPECT_TRUE(notices[1].AsBoolean());
    EXPECT_TRUE(other->Get().IsNull());

    host->Switch("Host", true);  // again: nothing new
    EXPECT_TRUE(allowed->Get().IsNull());
    host->Switch("Host", false);
    ASSERT_EQ(From(allowed->Receive(), h).Count(), 1u);
    gateway_.response_timeout = 2000;
  }
}

TEST_F(GatewayTest, GroupsNoticesAndGroupMessages) {
  gateway_.response_timeout = 300;
  auto host = NewClient("host");
  auto bob = NewClient("bob");
  auto carol = NewClient("carol");
  for (auto* c : {host.get(), bob.get(), carol.get()}) ASSERT_EQ(c->Login(), "");
  EXPECT_TRUE(host->Put(GroupRow("s", "desk", "bob"), GroupRow("s", "desk", "carol")).IsNull());

  pack::Value mine = host->Receive();
  const pack::Array& to_host = From(mine, "host");
  ASSERT_EQ(to_host.Count(), 2u);
  EXPECT_TRUE(to_host[0].AsRecord().AsBoolean("on"));
  EXPECT_EQ(to_host[0].AsRecord().AsText("fn"), "desk");
  EXPECT_EQ(to_host[0].AsRecord().AsText("user"), "bob");
  EXPECT_EQ(to_host[0].AsRecord()["userinfo"].AsRecord().AsText("info_ComputerName"), "pc-bob");
  pack::Value bob_got = bob->Receive();
  const pack::Array& to_bob = From(bob_got, "host");
  ASSERT_EQ(to_bob.Count(), 1u);
  EXPECT_EQ(to_bob[0].AsRecord().AsText("user"), "host");
  carol->Receive();

  // A group message reaches every member once, not the host.
  std::thread fetch([&] { EXPECT_EQ(From(bob->Receive(), "host")[0].AsText(), "frame 1"); });
  EXPECT_TRUE(host->Put(DataToGroup("desk", pack::Value::String("frame 1"))).IsNull());
  fetch.join();
  EXPECT_EQ(From(carol->Receive(), "host")[0].AsText(), "frame 1");
  EXPECT_TRUE(host->Get().IsNull());

  // A member that leaves is told so, with the host, and receives no more.
  carol->Put(GroupRow("t", "desk", "host"));
  pack::Value host_got = host->Receive();
  const pack::Array& left = From(host_got, "host");
  ASSERT_EQ(left.Count(), 1u);
  EXPECT_TRUE(left[0].AsRecord().AsBoolean("off"));
  EXPECT_EQ(left[0].AsRecord().AsText("user"), "carol");
  EXPECT_TRUE(From(carol->Receive(), "host")[0].AsRecord().AsBoolean("off"));
  host->Put(DataToGroup("desk", pack::Value::String("frame 2")));
  EXPECT_EQ(From(bob->Receive(), "host")[0].AsText(), "frame 2");
  EXPECT_TRUE(carol->Receive(2).IsNull());

  // Disbanding ends the group for the remaining member.
  host->Put(GroupRow("uf", "desk", ""));
  pack::Value bob_ended = bob->Receive();
  const pack::Array& ended = From(bob_ended, "host");
  ASSERT_EQ(ended.Count(), 2u);
  EXPECT_TRUE(ended[1].AsRecord().AsBoolean("off"));
  EXPECT_EQ(ended[1].AsRecord().AsText("user"), "host");

  EXPECT_EQ(host->Error(pack::FunctionCall("Put")), "");
  pack::Record unknown;
  unknown.SetText("s", "desk");
  unknown.SetText("user", "nobody");
  pack::Value r = host->Put(std::move(unknown));
  EXPECT_EQ(r.Kind() == pack::ValueKind::kException ? r.AsException() : "",
            "User \"nobody\" does not exist.");
}

// ------------------------------------------------------------------ stored data and passwords

TEST_F(GatewayTest, StoredDataMergeRemoveAndNoPasswordOut) {
  auto ann = NewClient("ann");
  ASSERT_EQ(ann->Login("pw"), "");
  pack::FunctionCall set("User.Set");
  set.NewRecord("AllowUsers").SetBoolean("ann", true);
  set.NewArray("list").Append(pack::Value::Integer(1));
  set.SetText("pwd", "overwritten?");
  ASSERT_EQ(ann->Error(std::move(set)), "");

  pack::FunctionCall add("User.Add");
  add.NewRecord("AllowUsers").SetBoolean("bob", true);
  add.NewArray("list").Append(pack::Value::Integer(2));
  add.SetBoolean("RestrictAccess", true);
  ASSERT_EQ(ann->Error(std::move(add)), "");
  pack::Value stored = ann->Call(pack::FunctionCall("User.Get"));
  ASSERT_EQ(stored.Kind(), pack::ValueKind::kRecord);
  EXPECT_FALSE(stored.AsRecord().Contains("pwd"));
  EXPECT_TRUE(stored.AsRecord()["AllowUsers"].AsRecord().AsBoolean("ann"));
  EXPECT_TRUE(stored.AsRecord()["AllowUsers"].AsRecord().AsBoolean("bob"));
  EXPECT_EQ(stored.AsRecord()["list"].AsArray().Count(), 2u);

  pack::FunctionCall del("User.Del");
  del.NewRecord("AllowUsers").SetBoolean("ann", true);
  del.NewArray("list").Append(pack::Value::Integer(1));
  ASSERT_EQ(ann->Error(std::move(del)), "");
  stored = ann->Call(pack::FunctionCall("User.Get"));
  EXPECT_FALSE(stored.AsRecord()["AllowUsers"].AsRecord().Contains("ann"));
  EXPECT_TRUE(stored.AsRecord()["AllowUsers"].AsRecord().AsBoolean("bob"));
  EXPECT_TRUE(stored.AsRecord()["list"].AsArray()[0].IsNull());
  EXPECT_EQ(stored.AsRecord()["list"].AsArray()[1].AsInteger(), 2);

  // A simple value replaces an array; a record where an array is stored is refused,
  // and the fields handled before it (from the last one back) stay merged.
  pack::FunctionCall mixed("User.Add");
  mixed.NewRecord("list").SetInteger("x", 1);
  mixed.SetText("note", "kept");
  EXPECT_EQ(ann->Error(std::move(mixed)), "Incompatible Data Type");
  stored = ann->Call(pack::FunctionCall("User.Get"));
  EXPECT_EQ(stored.AsRecord().AsText("note"), "kept");
  pack::FunctionCall simple("User.Add");
  simple.SetBoolean("list", true);
  ann->Error(std::move(simple));
  EXPECT_TRUE(ann->Call(pack::FunctionCall("User.Get")).AsRecord().AsBoolean("list"));

  // The password is only changed by ChangePwd.
  EXPECT_TRUE(gateway_.InternalProvider().PasswordMatches("ann", "pw"));
  pack::FunctionCall change("ChangePwd");
  change.SetText("UserName", "ann");
  change.SetText("OldPassword", "nope");
  change.SetText("NewPassword", "new");
  EXPECT_EQ(ann->Error(change.Copy()), "Error changing password");
  change.SetText("OldPassword", "pw");
  EXPECT_EQ(ann->Error(change.Copy()), "Password for \"ann\" changed.");
  EXPECT_TRUE(gateway_.InternalProvider().PasswordMatches("ann", "new"));
}

// ------------------------------------------------------------------ relay

TEST_F(GatewayTest, HeldGetIsAnsweredByALaterPutOrAfterTheTimeout) {
  gateway_.response_timeout = 400;
  auto a = NewClient("a");
  auto b = NewClient("b");
  ASSERT_EQ(a->Login(), "");
  ASSERT_EQ(b->Login(), "");

  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(b->Get().IsNull());  // nothing arrives: null after the time-out
  EXPECT_GE(std::chrono::steady_clock::now() - started, 350ms);

  gateway_.response_timeout = 10000;
  std::future<pack::Value> held = std::async(std::launch::async, [&] { return b->Get(); });
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);  // held by the gateway
  std::future<pack::Value> put = std::async(std::launch::async, [&] {
    return a->Put(DataTo("b", pack::Value::Text("m1")), DataTo("b", pack::Value::Text("m2")));
  });
  pack::Value batch = held.get();
  ASSERT_EQ(From(batch, "a").Count(), 2u);
  EXPECT_EQ(From(batch, "a")[1].AsText(), "m2");
  EXPECT_TRUE(put.get().IsNull());  // the put returns once its data was fetched
}

TEST_F(GatewayTest, TicksResendsAndRepeatedPuts) {
  gateway_.response_timeout = 200;
  auto a = NewClient("a");
  auto b = NewClient("b");
  auto c = NewClient("c");
  for (auto* x : {a.get(), b.get(), c.get()}) ASSERT_EQ(x->Login(), "");
  a->PutAt(7, DataTo("c", pack::Value::Text("m1")), DataTo("c", pack::Value::Text("m2")));
  a->PutAt(7, DataTo("c", pack::Value::Text("m1")),
           DataTo("c", pack::Value::Text("m2")));  // repeated: skipped
  b->PutAt(7, DataTo("c", pack::Value::Text("m3")));

  pack::Value first = c->Get(5);
  ASSERT_EQ(first.Kind(), pack::ValueKind::kRecord);
  EXPECT_EQ(first.AsRecord().FieldName(0), "a");
  EXPECT_EQ(From(first, "a").Count(), 2u);
  EXPECT_EQ(From(first, "b").Count(), 1u);
  pack::Value again = c->Get(5);  // a lost answer asked for again
  EXPECT_TRUE(again.Equals(first));
  a->PutAt(8, DataTo("c", pack::Value::Text("m4")));
  pack::Value next = c->Get(6);
  ASSERT_EQ(From(next, "a").Count(), 1u);
  EXPECT_EQ(From(next, "a")[0].AsText(), "m4");
  EXPECT_TRUE(next.AsRecord().IsNull("b"));
}

TEST_F(GatewayTest, PutReturnsOnceQueuedWhileTheReceiverWaits) {
  gateway_.response_timeout = 60000;  // a "Put" held for its receiver would outlast the wait below
  auto a = NewClient("a");
  auto b = NewClient("b");
  ASSERT_EQ(a->Login(), "");
  ASSERT_EQ(b->Login(), "");
  std::future<pack::Value> put =
      std::async(std::launch::async, [&] { return a->Put(DataTo("b", pack::Value::Text("x"))); });
  ASSERT_EQ(put.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(put.get().IsNull());
  EXPECT_EQ(From(b->Receive(), "a")[0].AsText(), "x");
}

// One member of a group stops fetching: the others get every update, the
// stopped one's queue stays under its limit, and when it fetches again the
// host is asked for a full picture for it and its updates flow again.
TEST_F(GatewayTest, StoppedReceiverLosesUpdatesAndGetsAFullPictureLater) {
  gateway_.response_timeout = 300;
  gateway_.SetReceiverQueueBytes(10000);
  auto [host, bob, carol] = OpenDeskGroup();
  host->Receive();
  bob->Receive();  // carol has her group notice waiting, and fetches nothing more

  for (int i = 0; i < 12; ++i) {
    std::string frame = "frame " + std::to_string(i) + std::string(3000, '.');
    EXPECT_TRUE(host->Put(DataToGroup("desk", pack::Value::String(frame))).IsNull());
    pack::Value batch = bob->Receive();
    const pack::Array& got = From(batch, "host");
    ASSERT_EQ(got.Count(), 1u);
    EXPECT_EQ(got[0].AsString(), frame);
    EXPECT_LE(gateway_.QueuedBytes(), 10000u);
  }

  // Carol keeps the notice (never dropped) and none of the updates.
  pack::Value carol_got = carol->Receive();
  const pack::Array& kept = From(carol_got, "host");
  ASSERT_EQ(kept.Count(), 1u);
  EXPECT_TRUE(kept[0].AsRecord().AsBoolean("on"));
  pack::Value asked = host->Receive();
  const pack::Array& notice = From(asked, "host");
  ASSERT_EQ(notice.Count(), 1u);
  EXPECT_TRUE(notice[0].AsRecord().AsBoolean(kFullPictureNotice));
  EXPECT_EQ(notice[0].AsRecord().AsText("user"), "carol");

  host->Put(DataTo("carol", pack::Value::String("full picture")),
            DataToGroup("desk", pack::Value::String("next")));
  pack::Value after = carol->Receive();
  ASSERT_EQ(From(after, "host").Count(), 2u);
  EXPECT_EQ(From(after, "host")[0].AsString(), "full picture");
  EXPECT_EQ(From(after, "host")[1].AsString(), "next");
  EXPECT_EQ(From(bob->Receive(), "host")[0].AsString(), "next");
  EXPECT_TRUE(host->Get().IsNull());  // asked once per stall
}

// The relay's time, moved by the test.
class StepClock : public RelayClock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ms_.load());
  }
  void Advance(std::chrono::milliseconds by) { ms_ += by.count(); }

 private:
  std::atomic<int64_t> ms_{1000};
};

// A receiver that fetches more slowly than the screen changes gets fewer
// updates, none older than the age limit, and the current screen after each
// fall; the one that keeps up gets every update.
TEST_F(GatewayTest, SlowReceiverGetsFewerCurrentUpdatesAndTheOthersEveryOne) {
  StepClock clock;
  gateway_.SetRelayClock(&clock);
  gateway_.SetReceiverQueueAge(250ms);
  gateway_.response_timeout = 300;
  auto [host, bob, carol] = OpenDeskGroup();
  host->Receive();
  bob->Receive();
  carol->Receive();

  // One update every 100 ms. Carol fetches after every second one, then
  // after every sixth: each of her answers then comes after the oldest
  // update she was sent had waited 300 ms.
  std::vector<std::string> carol_got;
  int full_pictures = 0;
  for (int i = 0; i < 20; ++i) {
    clock.Advance(100ms);
    std::string update = "u" + std::to_string(i);
    host->Put(DataToGroup("desk", pack::Value::String(update)));
    pack::Value bob_got = bob->Receive();
    ASSERT_EQ(From(bob_got, "host").Count(), 1u);
    EXPECT_EQ(From(bob_got, "host")[0].AsString(), update);
    if (i % (i < 8 ? 2 : 6) != 1) continue;
    pack::Value batch = carol->Get();
    for (size_t k = 0; k < From(batch, "host").Count(); ++k)
      carol_got.push_back(From(batch, "host")[k].AsString());
    // A fall behind asks the host, once, for a full picture for her.
    pack::Value asked = host->Get();
    if (From(asked, "host").Count() == 0) continue;
    ASSERT_EQ(From(asked, "host").Count(), 1u);
    EXPECT_TRUE(From(asked, "host")[0].AsRecord().AsBoolean(kFullPictureNotice));
    EXPECT_EQ(From(asked, "host")[0].AsRecord().AsText("user"), "carol");
    ++full_pictures;
    host->Put(DataTo("carol", pack::Value::String("full " + update)));
    pack::Value picture = carol->Receive();
    ASSERT_EQ(From(picture, "host").Count(), 1u);
    carol_got.push_back(From(picture, "host")[0].AsString());
  }
  // Every second update while she kept up, then the screen as it was at each
  // of her later fetches.
  EXPECT_EQ(carol_got, (std::vector<std::string>{"u0", "u1", "u2", "u3", "u4", "u5", "u6", "u7", "full u13",
                                                 "full u19"}));
  EXPECT_EQ(full_pictures, 2);
  EXPECT_EQ(gateway_.QueuedMessageCount(), 0u);
}

// Carol fetches more slowly than the screen changes, bob keeps up. At her
// fetch her queued updates are dropped and the host is asked for her
// catch-up; she gets that, not the updates sent meanwhile, and then the
// updates again. Bob gets every update and is never caught up.
TEST_F(GatewayTest, ALaggingReceiverGetsOneCatchUpInsteadOfItsQueuedUpdates) {
  StepClock clock;
  gateway_.SetRelayClock(&clock);
  auto [host, bob, carol] = OpenDeskGroup();
  host->Receive();
  bob->Receive();
  carol->Receive();

  std::vector<std::string> bob_got;
  auto update = [&](const std::string& u) {
    clock.Advance(25ms);
    host->Put(DataToGroup("desk", pack::Value::String(u)));
    pack::Value got = bob->Receive();
    for (const pack::Value& v : From(got, "host").Items()) bob_got.push_back(v.AsString());
  };
  for (int i = 0; i < 4; ++i) update("u" + std::to_string(i));

  // 100 ms after her last answer: four updates wait, the oldest for 100 ms.
  std::future<pack::Value> carol_got = std::async(std::launch::async, [&] { return carol->Get(); });
  pack::Value asked = host->Receive();
  ASSERT_EQ(From(asked, "host").Count(), 1u);
  const pack::Record& notice = From(asked, "host")[0].AsRecord();
  EXPECT_TRUE(notice.AsBoolean(kFullPictureNotice));
  EXPECT_TRUE(notice.AsBoolean(kCatchUpNotice));
  EXPECT_EQ(notice.AsText("user"), "carol");

  update("u4");  // the catch-up will carry it
  host->Put(DataTo("carol", pack::Value::String("catch-up u4")));
  pack::Value caught_up = carol_got.get();
  ASSERT_EQ(From(caught_up, "host").Count(), 1u);
  EXPECT_EQ(From(caught_up, "host")[0].AsString(), "catch-up u4");
  update("u5");
  pack::Value after = carol->Receive();
  ASSERT_EQ(From(after, "host").Count(), 1u);
  EXPECT_EQ(From(after, "host")[0].AsString(), "u5");

  EXPECT_EQ(bob_got, (std::vector<std::string>{"u0", "u1", "u2", "u3", "u4", "u5"}));
  EXPECT_EQ(gateway_.CatchUpsAsked(), 1u);
  EXPECT_EQ(gateway_.QueuedMessageCount(), 0u);
}

// Whether a receiver counts as behind follows its own fetch pace: two or
// more updates to one group, the oldest waiting longer than half its round
// trip (and at least 20 ms).
TEST_F(GatewayTest, CatchUpFollowsEachReceiversFetchPace) {
  struct PaceCase {
    const char* name;
    int round_trip_ms;               // from her last answer to her fetch
    std::vector<int> updates_at_ms;  // after her last answer
    bool to_one_group;
    bool caught_up;
  };
  const PaceCase cases[] = {
      {"fast fetcher, two updates over 20 ms old", 30, {5, 20}, true, true},
      {"fast fetcher, one update", 30, {5}, true, false},
      {"fast fetcher, two fresh updates", 30, {15, 25}, true, false},
      {"slow fetcher, two updates under half its round trip", 200, {110, 150}, true, false},
      {"slow fetcher, three updates, the oldest over half its round trip", 200, {50, 100, 150}, true, true},
      {"updates to two groups (a first picture among them)", 200, {10, 100, 150}, false, false},
  };
  gateway_.response_timeout = 300;
  for (const PaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    StepClock clock;
    gateway_.SetRelayClock(&clock);
    auto [host, bob, carol] = OpenDeskGroup();
    host->Put(GroupRow("s", "idesk", "carol"));
    host->Receive();
    carol->Receive();
    const size_t asked_before = gateway_.CatchUpsAsked();
    int at = 0;
    for (size_t i = 0; i < c.updates_at_ms.size(); ++i) {
      clock.Advance(std::chrono::milliseconds(c.updates_at_ms[i] - at));
      at = c.updates_at_ms[i];
      const bool first_picture = !c.to_one_group && i == 0;
      host->Put(DataToGroup(first_picture ? "idesk" : "desk", pack::Value::String("u" + std::to_string(i))));
    }
    clock.Advance(std::chrono::milliseconds(c.round_trip_ms - at));
    pack::Value got = carol->Get();
    EXPECT_EQ(gateway_.CatchUpsAsked() - asked_before, c.caught_up ? 1u : 0u);
    EXPECT_EQ(From(got, "host").Count(), c.caught_up ? 0u : c.updates_at_ms.size());
    for (Client* user : {host.get(), bob.get(), carol.get()}) {
      pack::FunctionCall logout("Logout");
      logout.SetText("user", user->user);
      EXPECT_EQ(user->Error(std::move(logout)), "");
    }
    gateway_.SetRelayClock(nullptr);
  }
}

// The byte bound is on what waits: one message larger than it still goes to
// a receiver whose queue is empty, be it a screen update or other data.
TEST_F(GatewayTest, OneMessageLargerThanTheBoundGoesToAnEmptyQueue) {
  gateway_.response_timeout = 300;
  gateway_.SetReceiverQueueBytes(1000);
  auto host = NewClient("host");
  auto bob = NewClient("bob");
  for (auto* c : {host.get(), bob.get()}) ASSERT_EQ(c->Login(), "");
  host->Put(GroupRow("s", "desk", "bob"));
  host->Receive();
  bob->Receive();

  const std::string update(5000, 'u'), picture(5000, 'p');
  host->Put(DataToGroup("desk", pack::Value::String(update)));
  pack::Value got = bob->Receive();
  ASSERT_EQ(From(got, "host").Count(), 1u);
  EXPECT_EQ(From(got, "host")[0].AsString(), update);
  host->Put(DataTo("bob", pack::Value::String(picture)));
  pack::Value direct = bob->Get();
  ASSERT_EQ(direct.Kind(), pack::ValueKind::kRecord);
  ASSERT_EQ(From(direct, "host").Count(), 1u);
  EXPECT_EQ(From(direct, "host")[0].AsString(), picture);
  EXPECT_TRUE(host->Get().IsNull());  // no full picture was asked for
}

// Messages that may not be dropped: queued updates make way for them, and a
// receiver they alone overflow is logged out, its group told of its leaving.
TEST_F(GatewayTest, ReceiverOverflowedByMessagesThatStayIsLoggedOut) {
  gateway_.response_timeout = 300;
  gateway_.SetReceiverQueueBytes(1000);
  auto host = NewClient("host");
  auto bob = NewClient("bob");
  auto carol = NewClient("carol");
  for (auto* c : {host.get(), bob.get(), carol.get()}) ASSERT_EQ(c->Login(), "");
  host->Put(GroupRow("s", "desk", "bob"));
  host->Receive();
  bob->Receive();

  host->Put(DataToGroup("desk", pack::Value::String(std::string(700, 'u'))));
  carol->Put(DataTo("bob", pack::Value::String(std::string(600, 'a'))));  // the update makes way
  pack::Value got = bob->Receive();
  EXPECT_EQ(From(got, "host").Count(), 0u);
  ASSERT_EQ(From(got, "carol").Count(), 1u);
  pack::Value asked = host->Receive();
  ASSERT_EQ(From(asked, "host").Count(), 1u);
  EXPECT_TRUE(From(asked, "host")[0].AsRecord().AsBoolean(kFullPictureNotice));

  carol->Put(DataTo("bob", pack::Value::String(std::string(600, 'b'))));
  carol->Put(DataTo("bob", pack::Value::String(std::string(600, 'c'))));  // cannot fit, cannot go
  pack::Value left = host->Receive();
  ASSERT_EQ(From(left, "host").Count(), 1u);
  EXPECT_TRUE(From(left, "host")[0].AsRecord().AsBoolean("off"));
  EXPECT_EQ(From(left, "host")[0].AsRecord().AsText("user"), "bob");
  pack::Value r = bob->Get();
  ASSERT_EQ(r.Kind(), pack::ValueKind::kException);
  EXPECT_EQ(r.AsException(), "Logged out: Too many messages waiting.");
  EXPECT_EQ(gateway_.QueuedMessageCount(), 0u);
}

TEST_F(GatewayTest, RowsThatCannotBeDelivered) {
  gateway_.response_timeout = 200;
  auto a = NewClient("a");
  auto b = NewClient("b");
  ASSERT_EQ(a->Login(), "");
  ASSERT_EQ(b->Login(), "");
  pack::Record no_destination;
  no_destination.Set("d", pack::Value::Text("lost"));
  pack::Value r = a->Put(DataTo("b", pack::Value::Text("before")), std::move(no_destination));
  ASSERT_EQ(r.Kind(), pack::ValueKind::kException);
  EXPECT_EQ(r.AsException(), "Message destination undefined");
  pack::Record empty;
  empty.SetInteger("x", 1);
  r = a->Put(std::move(empty));
  EXPECT_EQ(r.Kind() == pack::ValueKind::kException ? r.AsException() : "", "Message not recognized");
  EXPECT_EQ(From(b->Receive(), "a")[0].AsText(), "before");  // the earlier row stays applied

  EXPECT_TRUE(a->Put(DataTo("nobody", pack::Value::Text("dropped"))).IsNull());
  EXPECT_EQ(gateway_.QueuedMessageCount(), 0u);

  pack::FunctionCall old("Put");
  old.SetInteger("x", 50);
  old.SetText("put", "old style");
  EXPECT_EQ(a->Error(std::move(old)), "Your client is not compatible with this Gateway.");
  EXPECT_EQ(NewClient("stranger")->Error(pack::FunctionCall("Get")), "Not logged in");
}

// A group message is one value shared by its members' queues, not a copy each.
TEST(GatewayRelayTest, GroupFanOutSharesOneValue) {
  pack::LogWriter log(std::filesystem::temp_directory_path() / "konvero-fanout-logs");
  Gateway group(&log, "default-key-15c");
  group.InternalProvider().hash_cost = {1, 8192};
  pack::Record param;
  for (const char* user : {"host", "m1", "m2", "m3"})
    ASSERT_TRUE(group.UserLogin(nullptr, user, "", std::string("id-") + user, param));
  for (const char* member : {"m1", "m2", "m3"}) group.SubscribeUser(nullptr, "host", "desk", member, true);

  group.MsgPutFn("host", "desk", pack::Value::String(std::string(1 << 20, 'f')), true);
  std::vector<const char*> payloads;
  for (const char* member : {"m1", "m2", "m3"}) {
    std::optional<pack::Record> batch = group.MsgGet(member, 1);
    ASSERT_TRUE(batch);
    const pack::Value& message = (*batch)["host"].AsArray()[0];
    EXPECT_EQ(message.AsString().size(), 1u << 20);
    payloads.push_back(message.Bytes().data());
  }
  EXPECT_EQ(payloads[0], payloads[1]);
  EXPECT_EQ(payloads[1], payloads[2]);
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "konvero-fanout-logs");
}

// Logins, roles, groups and messages from several threads at once: each
// part keeps its own state consistent, no lock order deadlocks, and nothing is
// queued for a user whose login has ended (delivery and the end of a login
// exclude each other), so once everybody logged out no message is left.
TEST(GatewayRelayTest, ConcurrentUseLeavesNothingQueuedAfterLogout) {
  pack::LogWriter log(std::filesystem::temp_directory_path() / "konvero-concurrent-logs");
  Gateway group(&log, "default-key-15c");
  group.InternalProvider().hash_cost = {1, 8192};
  constexpr int kUsers = 4;
  constexpr int kRounds = 60;
  auto name = [](int i) { return "user" + std::to_string(i % kUsers); };
  std::vector<std::thread> threads;
  for (int i = 0; i < kUsers; ++i)
    threads.emplace_back([&, i] {
      const std::string me = name(i), next = name(i + 1);
      pack::Record param;
      for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(group.UserLogin(nullptr, me, "", "id-" + me, param));
        try {
          group.HostConnect(nullptr, me);
          group.ControlConnect(nullptr, me);
          group.SubscribeUser(nullptr, me, "desk", next, false);
        } catch (const std::exception&) {
          // `next` may not exist yet in the first rounds.
        }
        group.MsgPut(me, next, pack::Value::Integer(round), false);
        group.MsgPutFn(me, "desk", pack::Value::Integer(round), true);
        group.MsgGet(me, round % 99 + 1);
        if (round % 3 == 0) group.UnSubscribe(nullptr, me, "desk");
        ASSERT_TRUE(group.UserLogOut(nullptr, me, "", true));
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(group.QueuedMessageCount(), 0u);
  EXPECT_EQ(group.UserInfos().Count(), 0u);
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "konvero-concurrent-logs");
}

// Two clients logging in under one name at the same time: exactly one gets it.
TEST(GatewayRelayTest, RacingLoginsOfOneNameLetOneIn) {
  pack::LogWriter log(std::filesystem::temp_directory_path() / "konvero-racing-logs");
  Gateway group(&log, "default-key-15c");
  group.InternalProvider().hash_cost = {1, 8192};
  for (int round = 0; round < 40; ++round) {
    std::atomic<int> in{0}, refused{0};
    auto login = [&](const std::string& id) {
      pack::Record param;
      try {
        if (group.UserLogin(nullptr, "ann", "pw", id, param)) ++in;
      } catch (const std::exception&) {
        ++refused;
      }
    };
    std::thread a(login, "id-a"), b(login, "id-b");
    a.join();
    b.join();
    EXPECT_EQ(in.load(), 1) << "round " << round;
    EXPECT_EQ(refused.load(), 1) << "round " << round;
    ASSERT_TRUE(group.UserLogOut(nullptr, "ann", "", true));
  }
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "konvero-racing-logs");
}

// ------------------------------------------------------------------ components

TEST_F(GatewayTest, StatusPageAndRestart) {
  pack::testing::RawAnswer page = pack::testing::SendRaw(Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("Portal Gateway is now ready to be used."), std::string::npos);
  EXPECT_EQ(pack::testing::SendRaw(Port(), "GET /other HTTP/1.1\r\nHost: x\r\n\r\n").status, 404u);

  auto cwd = std::filesystem::current_path();
  std::filesystem::create_directories(dir_ / "cwd");
  std::filesystem::current_path(dir_ / "cwd");
  std::ofstream(kStatusPageFile) << "<p>our own page</p>";
  EXPECT_EQ(pack::testing::SendRaw(Port(), "GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n\r\n").body,
            "<p>our own page</p>");
  std::filesystem::current_path(cwd);

  EXPECT_THROW(gateway_.BindToServer(nullptr), std::runtime_error) << "rebinding a listening server";
  gateway_.StopListen();
  EXPECT_FALSE(gateway_.InternalHttpServer().IsListening());
  ASSERT_TRUE(gateway_.Listen());
  auto ann = NewClient("ann");
  EXPECT_EQ(ann->Login(), "");

  gateway_.SetName("HttpGateway1");
  EXPECT_EQ(gateway_.InternalProviderName(), "HttpGateway1_InternalProvider");
  EXPECT_EQ(gateway_.ServerProviderName(), "HttpGateway1_ServerProvider");
  EXPECT_EQ(gateway_.ServerModuleName(), "HttpGateway1_ServerModule");
  EXPECT_EQ(gateway_.InternalHTTPServerName(), "HttpGateway1_InternalHTTPServer");
}

struct CapturedLog : PortalLog {
  std::vector<Entry> entries;
  void DoWriteLog(const Entry& e) override { entries.push_back(e); }
};

TEST(PortalLogTest, FilterPhasesAndDetails) {
  CapturedLog log;
  EXPECT_EQ(log.filter.size(), 22u);
  EXPECT_TRUE(log.Filtered("Put"));
  EXPECT_TRUE(log.Filtered("fileread"));
  EXPECT_FALSE(log.Filtered("Login"));
  pack::FunctionCall put("Put");
  put.SetInteger("x", 3);
  pack::FunctionCall login("Login");
  login.SetText("user", "ann");
  login.SetText("pwd", "secret");
  login.SetString("RejoinToken", "0123456789abcdef0123456789abcdef");
  pack::Value result = pack::Value::Boolean(true);
  log.WriteLog(nullptr, "", put, &result, false);
  log.WriteLog(nullptr, "", login, &result, true);  // before: off by default
  log.WriteLog(nullptr, "", login, &result, false);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].command, "Login");
  EXPECT_EQ(log.entries[0].details, "user=[ann],;True");
  pack::FunctionCall change("ChangePwd");  // field names are matched without regard to case
  change.SetText("UserName", "ann");
  change.SetText("oldpassword", "old-secret");
  change.SetText("NewPassword", "new-secret");
  log.WriteLog(nullptr, "", change, &result, false);
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[1].details, "UserName=[ann],;True") << "no password in the log";
  log.entries.pop_back();
  log.active = false;  // nothing is filtered now
  log.WriteLog(nullptr, "", put, nullptr, false);
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[1].details, "x=[3],");

  pack::Record chat;
  chat.SetText("room", "r");
  chat.SetText("user", "bob");
  chat.SetText("msg", "hello");
  log.WriteLog(true, "ChatMessage", nullptr, "", pack::Value::FromRecord(chat.Copy()));
  log.log_before = true;
  log.WriteLog(true, "ChatMessage", nullptr, "", pack::Value::FromRecord(chat.Copy()));
  chat.SetText("msg", "\x01typing");
  log.WriteLog(true, "ChatMessage", nullptr, "", pack::Value::FromRecord(chat.Copy()));
  log.WriteLog(true, "SomethingElse", nullptr, "", pack::Value::FromRecord(chat.Copy()));
  ASSERT_EQ(log.entries.size(), 3u);
  EXPECT_EQ(log.entries[2].command, "\"ChatMessage\"");
  EXPECT_EQ(log.entries[2].details, "Room = r;User = bob;Msg = hello;");
}

}  // namespace
}  // namespace konvero::portal::gateway::testing
