// The client module against a loopback server: auto-login, reposts,
// encryption outcomes, what the wire shows, and the server's limits.
#include <gtest/gtest.h>

#include "pack/packed_form.h"
#include "pack/remote_wire.h"
#include "remote_test_support.h"

namespace konvero::pack::testing {
namespace {

// The server is ready for functions and settings as soon as the fixture exists, but it listens
// only when a test calls Start, so a test can finish its set-up before the first request arrives.
class RemoteClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user name is kept in the session, not in the connection, so WhoAmI shows whether a call
    // ran in a session that has logged in.
    server_.group.RegisterFunction("Login", [this](ServerConnection& s, FunctionCall& p, Value& r) {
      s.session()->SetText("user", p.AsText("user"));
      ++logins_;
      r = Value::Boolean(true);
    });
    // Answers the session's user followed by the parameter "v". Without a login the user part is
    // empty, and the answer is "v" alone.
    server_.group.RegisterFunction("WhoAmI", [](ServerConnection& s, FunctionCall& p, Value& r) {
      r = Value::Text(s.session()->AsText("user") + p.AsText("v"));
    });
  }
  // The client needs the port, which is asked for once the server listens, so it is created after
  // Listen.
  void Start() {
    ASSERT_TRUE(server_.server.Listen());
    client_ = std::make_unique<LoopbackClient>(server_.Port());
  }

  LoopbackServer server_;
  std::unique_ptr<LoopbackClient> client_;
  // Counted by the Login function on the server's side and read by the test, hence atomic.
  std::atomic<int> logins_{0};
};

TEST_F(RemoteClientTest, AutoLoginRunsBeforeTheFirstCallOfEachSession) {
  Start();
  int login_results = 0;
  client_->module.auto_login = true;
  client_->module.on_login = [](Connection&, Value& data) {
    data.NewFunction("Login").SetText("user", "ann");
  };
  client_->module.on_login_result = [&](Connection&, Value& data, Value& result) {
    EXPECT_EQ(data.AsFunction().FunctionName(), "Login");
    EXPECT_TRUE(result.AsBoolean());
    ++login_results;
  };
  EXPECT_EQ(client_->Call(Fn("WhoAmI")).result.AsText(), "ann");
  EXPECT_EQ(client_->Call(Fn("WhoAmI")).result.AsText(), "ann");
  EXPECT_EQ(logins_.load(), 1);
  // Gives up the session, so the next call has to log in again before it goes out; that makes two
  // logins for three calls.
  client_->module.NewSession();
  EXPECT_EQ(client_->Call(Fn("WhoAmI")).result.AsText(), "ann");
  EXPECT_EQ(logins_.load(), 2);
  EXPECT_EQ(login_results, 2);
}

// A call queued for a session that was given up (NewSession, here from inside that session's
// login result, as a client that starts its run over does) is dropped when its turn comes: its
// request_aborted runs, nothing goes out for it (it would go out in no session), and the call
// made after NewSession goes out in a new session with a login of its own.
TEST_F(RemoteClientTest, CallsQueuedForASessionGivenUpAreDroppedWhenTheirTurnComes) {
  std::atomic<int> counted{0};
  server_.group.RegisterFunction(
      "Count", [&](ServerConnection&, FunctionCall&, Value& r) { r = Value::Integer(++counted); });
  Start();
  int aborts = 0, transport_aborts = 0, login_results = 0;
  std::string answers;
  CallResult queued, fresh;
  queued.on_return = [&](Connection&, Value&, Value&) { answers += "queued "; };
  queued.request_aborted = [&](Connection&, Value&, Value&) { ++aborts; };
  fresh.on_return = [&](Connection&, Value&, Value& r) {
    answers += "fresh " + std::to_string(r.AsInteger());
  };
  client_->module.auto_login = true;
  client_->module.on_login = [](Connection&, Value& data) {
    data.NewFunction("Login").SetText("user", "ann");
  };
  client_->module.on_response_abort = [&](Connection&) { ++transport_aborts; };
  client_->module.on_login_result = [&](Connection&, Value&, Value&) {
    // The second login belongs to the new session. Without this return its result would give up
    // that session too and start over once more.
    if (++login_results > 1) return;
    client_->module.NewSession();
    client_->module.Call(fresh, Fn("Count"));
  };
  // This call brings on the first login. Its result gives up the session while the call still
  // waits, so the call is aborted, and "fresh" follows after a second login.
  client_->module.Call(queued, Fn("Count"));
  ASSERT_TRUE(client_->module.WaitForCompletion(kWait));
  // The value 1 also shows that the dropped call never reached the server, since Count would
  // otherwise have answered 2.
  EXPECT_EQ(answers, "fresh 1");
  EXPECT_EQ(aborts, 1);
  EXPECT_EQ(transport_aborts, 0);
  EXPECT_EQ(counted.load(), 1);
  EXPECT_EQ(logins_.load(), 2);
}

TEST_F(RemoteClientTest, CallFromInsideAResultEventAndWaitForCompletion) {
  Start();
  CallResult second, first;
  std::string answers;
  second.on_return = [&](Connection&, Value&, Value& r) { answers += r.AsText(); };
  first.on_return = [&](Connection&, Value&, Value& r) {
    answers += r.AsText();
    // Data() is the module's own request; the Call that takes only a result sends what was put
    // there.
    client_->module.Data().NewFunction("WhoAmI").SetText("v", "2");
    client_->module.Call(second);
  };
  client_->module.Data().NewFunction("WhoAmI").SetText("v", "1");
  client_->module.Call(first);
  // The second call is made from inside the first one's result event, so the wait must not end
  // when the first is answered. Both answers together give "12".
  ASSERT_TRUE(client_->module.WaitForCompletion(kWait));
  EXPECT_EQ(answers, "12");
}

TEST_F(RemoteClientTest, BlockingCallsRunOnTheCallingThreadAfterQueuedOnesAndSurviveALostConnection) {
  std::atomic<int> served{0};
  server_.group.RegisterFunction(
      "Next", [&](ServerConnection&, FunctionCall&, Value& r) { r = Value::Integer(++served); });
  Start();
  // This call takes the number 1, so the answers collected below start at 2.
  ASSERT_FALSE(client_->Call(Fn("Next")).aborted);  // the connection is open and idle now

  std::mutex answers_lock;  // guards answers
  std::vector<std::pair<int64_t, std::thread::id>> answers;
  CallResult result;
  // The event runs on the calling thread for blocking calls and may run on another for queued
  // ones, so the thread is recorded with each answer.
  result.on_return = [&](Connection&, Value&, Value& r) {
    std::lock_guard lock(answers_lock);
    answers.emplace_back(r.AsInteger(), std::this_thread::get_id());
  };
  bool aborted = false;
  result.request_aborted = [&](Connection&, Value&, Value&) { aborted = true; };
  // Nothing is queued and the connection is idle, so the call can go out at once; its answer is
  // the front entry checked below.
  client_->module.CallAndWait(result, Fn("Next"));
  for (int i = 0; i < 3; ++i) client_->module.Call(result, Fn("Next"));
  client_->module.CallAndWait(result, Fn("Next"));  // waits its turn behind the queued calls
  client_->module.CallAndWait(result, Fn("Next"));
  {
    std::lock_guard lock(answers_lock);
    // One blocking call, three queued and two more blocking make 6 answers, numbered 2 to 7 in the
    // order the calls were made.
    ASSERT_EQ(answers.size(), 6u);
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].first, static_cast<int64_t>(i) + 2);
    // The first and last answers come from blocking calls, so their events must have run on this
    // thread. Nothing is required of the thread that handled the queued ones.
    EXPECT_EQ(answers.front().second, std::this_thread::get_id());
    EXPECT_EQ(answers.back().second, std::this_thread::get_id());
  }
  EXPECT_EQ(client_->module.PendingCalls(), 0u);

  // The server goes away under an idle connection: the blocking call is given
  // up, and the next one connects again.
  std::string port = std::to_string(server_.Port());
  server_.server.StopListen();
  // The connection is found dead only when this call uses it. The call must then return with
  // request_aborted run, and must neither hang nor add an answer.
  client_->module.CallAndWait(result, Fn("Next"));
  EXPECT_TRUE(aborted);
  // The client was created for the old port, so the server has to come back on that same one.
  server_.server.server_port = port;
  ASSERT_TRUE(server_.server.Listen());
  client_->module.CallAndWait(result, Fn("Next"));
  std::lock_guard lock(answers_lock);
  ASSERT_EQ(answers.size(), 7u);
  // The call given up never ran on the server: the count goes from 7 straight to 8.
  EXPECT_EQ(answers.back().first, 8);
}

TEST_F(RemoteClientTest, DroppedConnectionIsRepostedOrGivenUp) {
  Flag held;
  std::atomic<bool> release{false};
  server_.group.RegisterFunction("Slow", [&](ServerConnection& s, FunctionCall& p, Value& r) {
    // A first run parks itself for a minute, and its rerun, marked by $run, answers. Once release
    // is set, a call that arrives anew answers at once as well.
    if (release || p.AsBoolean("$run")) {
      r = Value::Text("done");
      return;
    }
    // Set before the parameters are copied, so that the saved copy carries the mark and the rerun
    // does not park again.
    p.SetBoolean("$run", true);
    PostDelayedCall(s, PrepareDelayedCall(60000, p.Copy(), *server_.group.FindFunction("Slow")));
    held.Set();
  });
  Start();
  std::string port = std::to_string(server_.Port());
  int lost = 0, aborts = 0;
  client_->module.on_connect_lost = [&](Connection&) { ++lost; };
  client_->module.on_response_abort = [&](Connection&) { ++aborts; };

  // Reconnecting is set up before any call: the connection thread reads it.
  client_->client.reconnect_on.connect_lost = true;
  client_->client.reconnect_on.connect_fail = true;
  // The connect right after the loss may come before the server listens
  // again; the retry after it must not.
  client_->client.reconnect_on.wait = 1;

  // Without reposts the call is given up.
  auto given = std::async(std::launch::async, [&] { return client_->Call(Fn("Slow")); });
  // Waits until the call is parked on the server. Stopping the server earlier could meet a call
  // that had not been sent yet.
  ASSERT_TRUE(held.WaitFor(1));
  server_.server.StopListen();
  EXPECT_TRUE(given.get().aborted);
  // One loss and one abort: the connection event and the end of the call are reported separately,
  // once each.
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(aborts, 1);

  // With reposts the call is sent again once the server is back.
  server_.server.server_port = port;
  ASSERT_TRUE(server_.server.Listen());
  // A stopped server can drop a repost more than once (a kept connection that
  // is found dead only when written to), so allow a few.
  client_->module.auto_repost = 5;
  auto reposted = std::async(std::launch::async, [&] { return client_->Call(Fn("Slow")); });
  // Waits for the second time a call is parked, which is this one; the first was the call given up
  // above.
  ASSERT_TRUE(held.WaitFor(2));
  // Set before the server stops, so that the reposted call is answered when it arrives and does
  // not wait out another minute.
  release = true;
  server_.server.StopListen();
  ASSERT_TRUE(server_.server.Listen());
  auto outcome = reposted.get();
  ASSERT_FALSE(outcome.aborted);
  EXPECT_EQ(outcome.result.AsText(), "done");
  // Still the 1 from the first part: a call that is sent again and then answered does not count as
  // aborted.
  EXPECT_EQ(aborts, 1);
}

TEST_F(RemoteClientTest, DisconnectRightAfterConnectLeavesTheConnectionClosed) {
  Start();
  client_->client.auto_connect = false;
  int errors = 0;
  client_->client.on_connect_error = [&](HttpClient&, const std::string&) { ++errors; };
  // The disconnect arrives while the connect is still resolving or connecting.
  client_->client.Connect();
  client_->client.Disconnect();
  // Leaves time for a connect that missed the disconnect to complete; it would then show as a
  // connection that is open.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(client_->client.IsConnected());
  // A connect that the caller took back is not reported as a connect error.
  EXPECT_EQ(errors, 0);
  client_->client.Connect();
  // Connect returns before the connection is open, so the state is polled, 200 times 5 ms or about
  // a second at most.
  for (int i = 0; i < 200 && !client_->client.IsConnected(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(client_->client.IsConnected());
}

TEST_F(RemoteClientTest, TransportsThisBuildLacksFailInsteadOfSendingInTheClear) {
  Start();
  std::string error;
  client_->client.on_connect_error = [&](HttpClient&, const std::string& m) { error = m; };
  client_->client.use_ssl = true;
  // The call must come back as aborted and not fall back to an unencrypted connection; the error
  // names the setting that cannot be met.
  EXPECT_TRUE(client_->Call(Fn("WhoAmI")).aborted);
  EXPECT_NE(error.find("UseSSL"), std::string::npos);
  EXPECT_EQ(logins_.load(), 0);
}

// One pairing of client and server encryption settings with the event it should lead to. A key of
// 0 is used for a side that does not encrypt.
struct CryptCase {
  const char* name;
  int client_key;
  // Decides what happens when the server does not encrypt: with true the call is given up, with
  // false it goes on in plain form.
  bool client_force;
  std::string client_secure;
  int server_key;
  bool server_force;
  std::string server_secure;
  const char* expected;  // "ok", "not-supported", "required", "wrong-key"
};

class EncryptionTest : public RemoteClientTest, public ::testing::WithParamInterface<CryptCase> {};

TEST_P(EncryptionTest, Outcome) {
  const CryptCase& c = GetParam();
  // The server's settings are in place before it listens, and the client's before its first call,
  // so the very first exchange already runs under them.
  server_.module.encryption_key = c.server_key;
  server_.module.force_encryption = c.server_force;
  server_.module.secure_key = c.server_secure;
  Start();
  client_->module.encryption_key = c.client_key;
  client_->module.force_encryption = c.client_force;
  client_->module.secure_key = c.client_secure;
  // Stays "ok" unless one of the three events below replaces it.
  std::string seen = "ok";
  client_->module.on_encrypt_not_supported = [&](Connection&) { seen = "not-supported"; };
  client_->module.on_encrypt_required = [&](Connection&) { seen = "required"; };
  client_->module.on_encrypt_wrong_key = [&](Connection&) { seen = "wrong-key"; };
  // With a login first, the answer "bob" shows that both the login and the call after it got
  // through in one session.
  client_->module.on_login = [](Connection&, Value& d) { d.NewFunction("Login").SetText("user", "bob"); };
  client_->module.auto_login = true;
  auto outcome = client_->Call(Fn("WhoAmI"));
  EXPECT_EQ(seen, c.expected);
  bool answered = !outcome.aborted;
  // "not-supported" is the one outcome that can go either way. serverWithoutLenientClient reports
  // it and is still answered; serverWithoutForcedClient reports it and is aborted.
  EXPECT_EQ(answered, std::string(c.expected) == "ok" ||
                          (std::string(c.expected) == "not-supported" && !c.client_force));
  if (answered) {
    EXPECT_EQ(outcome.result.AsText(), "bob");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncryptionTest,
    ::testing::Values(CryptCase{"sealed", 16, true, "", 16, true, "", "ok"},
                      CryptCase{"sealedWithSecureKey", 16, false, "k1", 16, false, "k1", "ok"},
                      CryptCase{"plainBothWays", 0, false, "", 0, false, "", "ok"},
                      CryptCase{"serverWithoutForcedClient", 16, true, "", 0, false, "", "not-supported"},
                      CryptCase{"serverWithoutLenientClient", 16, false, "", 0, false, "", "not-supported"},
                      CryptCase{"plainClientForcedServer", 0, false, "", 16, true, "", "required"},
                      CryptCase{"otherSecureKey", 16, true, "k1", 16, true, "k2", "wrong-key"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RemoteClientTest, SealedCallsShowNothingOfTheirContentOnTheWire) {
  server_.module.encryption_key = 16;
  server_.module.force_encryption = true;
  server_.group.RegisterFunction("TopSecretFunction", [](ServerConnection&, FunctionCall& p, Value& r) {
    r = Value::Text("answer-" + p.AsText("payload"));
  });
  Start();
  // The plain round is the control: it proves that the proxy would see these texts, so that their
  // absence in the sealed round means something.
  for (bool sealed : {false, true}) {
    if (!sealed)
      server_.module.force_encryption = false, server_.module.encryption_key = 0;
    else
      server_.module.force_encryption = true, server_.module.encryption_key = 16;
    // A new proxy and client in each round, so that the record holds the bytes of that round only.
    RecordingProxy proxy(server_.Port());
    LoopbackClient via_proxy(proxy.Port());
    via_proxy.module.encryption_key = sealed ? 16 : 0;
    via_proxy.module.force_encryption = sealed;
    auto call = Fn("TopSecretFunction");
    call.SetText("payload", "CONFIDENTIAL-PAYLOAD");
    EXPECT_EQ(via_proxy.Call(std::move(call)).result.AsText(), "answer-CONFIDENTIAL-PAYLOAD");
    std::string wire = proxy.Recorded();
    // One check serves both rounds: a text must be absent when sealed and present when plain.
    // "answer-" occurs only in the reply, so both directions are covered.
    for (const char* secret : {"TopSecretFunction", "CONFIDENTIAL-PAYLOAD", "answer-"})
      EXPECT_EQ(wire.find(secret) == std::string::npos, sealed)
          << secret << (sealed ? " seen sealed" : " missing plain");
  }
}

// A request sent byte for byte as written, and the HTTP status it must get.
struct RawCase {
  const char* name;
  std::string request;
  unsigned status;
};

class HttpLimitsTest : public ::testing::TestWithParam<RawCase> {};

TEST_P(HttpLimitsTest, Answer) {
  LoopbackServer server;
  // 1048576 bytes. The bodies of 2000000 and 0x1FFFFF (2097151) bytes are over it, the call of
  // about 200000 is under it.
  server.server.max_body_size = 1 << 20;
  server.server.fixup_request.remove_prefix = true;
  server.group.RegisterFunction("Size", [](ServerConnection&, FunctionCall& p, Value& r) {
    // Answers the length of the blob, so a body that arrived cut short would show in the number.
    r = Value::Integer(static_cast<int32_t>(p.AsString("blob").size()));
  });
  ASSERT_TRUE(server.server.Listen());
  RawAnswer answer = SendRaw(server.Port(), GetParam().request);
  // The status tells only how the HTTP part went. A body that is no readable call still gets 200,
  // because the failure is reported inside the answer.
  EXPECT_EQ(answer.status, GetParam().status);
  // The server still serves after every case.
  auto call = Fn("Size");
  call.SetString("blob", "abc");
  EXPECT_EQ(Unpack(SendRaw(server.Port(), PostCall(call)).body).AsInteger(), 3);
}

// Returns a complete request. The body is a little longer than the given size, since the function
// name and the field name are packed with it.
std::string BigCall(size_t bytes) {
  auto call = Fn("Size");
  call.SetString("blob", std::string(bytes, 'x'));
  return PostCall(call);
}

// A request line of 20000 characters gets 414 and one of 200000 gets 431, while a body of 200000
// is accepted. bodyOverLimit announces 2000000 bytes but sends two, so the refusal has to rest on
// the announced length; the chunked case announces no total. "%24" is decoded to "$" and reaches
// the module, while "%00" is refused. The body \xf6 is a packed null. bodyNotACall passes its
// length of 48 because the body holds a zero byte, where a plain C string would end.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpLimitsTest,
    ::testing::Values(
        RawCase{"requestLineTooLong", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n",
                414},
        RawCase{"requestLineFarTooLong", "GET /" + std::string(200000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n",
                431},
        RawCase{"headersTooLarge",
                "GET / HTTP/1.1\r\nHost: a\r\n" +
                    [] {
                      // Four fields of 20000 characters each, a little over 80000 bytes together.
                      std::string fields;
                      for (char c : {'a', 'b', 'c', 'd'})
                        fields += std::string("X-") + c + ": " + std::string(20000, c) + "\r\n";
                      return fields;
                    }() +
                    "\r\n",
                431},
        RawCase{"bodyOverLimit", "POST /$rdgate HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\nxx",
                413},
        RawCase{"chunkedBodyOverLimit",
                "POST /$rdgate HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    std::string("1FFFFF\r\n") + std::string(0x1FFFFF, 'c') + "\r\n0\r\n\r\n",
                413},
        RawCase{"bodyAboveRequestLineLimit", BigCall(200000), 200},
        RawCase{"notHttp", "HELLO THERE\r\n\r\n", 400}, RawCase{"badVersion", "GET / HTTP/9\r\n\r\n", 400},
        RawCase{"badContentLength", "POST /$rdgate HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
        RawCase{"badEscape", "POST /%2 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400},
        RawCase{"nulEscape", "POST /$rdgate%00 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400},
        RawCase{"relativeTarget", "GET rdgate HTTP/1.1\r\n\r\n", 400},
        RawCase{"noProvider", "GET /other HTTP/1.1\r\nHost: a\r\n\r\n", 404},
        RawCase{"getOnModule", "GET /$rdgate HTTP/1.1\r\nHost: a\r\n\r\n", 405},
        RawCase{"escapedModulePath", "POST /%24rdgate HTTP/1.1\r\nContent-Length: 1\r\n\r\n\xf6", 200},
        RawCase{"absoluteUri", "POST http://127.0.0.1:1/$rdgate HTTP/1.1\r\nContent-Length: 1\r\n\r\n\xf6",
                200},
        RawCase{"bodyNotACall",
                std::string("POST /$rdgate HTTP/1.1\r\nContent-Length: 3\r\n\r\n\xff\x00\x01", 48), 200},
        RawCase{"badHandshakeKey", "POST /$rdgate HTTP/1.1\r\nX-Konvero-Key: zz\r\nContent-Length: 0\r\n\r\n",
                200}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpServerTest, UnreadableCallIsAnsweredWithAnExceptionAndIdleConnectionsClose) {
  LoopbackServer server;
  // In seconds, and set before Listen so that it holds for every connection of this test.
  server.server.timeout.after_connecting = 1;
  ASSERT_TRUE(server.server.Listen());
  // The request line and headers take 45 bytes and the body 3. The length is given because the
  // body contains a zero byte.
  RawAnswer answer = SendRaw(
      server.Port(), std::string("POST /$rdgate HTTP/1.1\r\nContent-Length: 3\r\n\r\n\xff\x00\x01", 48));
  ASSERT_EQ(answer.status, 200u);
  // The reply is itself a packed value, so a client can read the failure like any other result.
  EXPECT_TRUE(Unpack(answer.body).IsType(ValueKind::kException));
  // A connection that sends nothing, or only half a request, is closed after the idle time.
  EXPECT_EQ(SendRaw(server.Port(), "").status, 0u);
  // Status 0 stands for a connection that ended without an answer. A started but unfinished
  // request does not hold off the idle limit.
  EXPECT_EQ(SendRaw(server.Port(), "POST /$rdgate HTTP/1.1\r\nContent-Le").status, 0u);
}

// The function keeps no reference to its delayed call: the server holds it.
TEST(HttpServerTest, IdleLimitSparesACallHeldLongerThanIt) {
  LoopbackServer server;
  // One second, against the 1800 ms for which the function below holds its call.
  server.server.timeout.after_connecting = 1;
  server.group.RegisterFunction("Hold", [&](ServerConnection& s, FunctionCall& p, Value& r) {
    if (p.AsBoolean("$run")) {
      r = Value::Text("held");
      return;
    }
    p.SetBoolean("$run", true);
    // The copy carries $run, so when the delay has passed the same function runs again and
    // answers.
    PostDelayedCall(s, PrepareDelayedCall(1800, p.Copy(), *server.group.FindFunction("Hold")));
  });
  ASSERT_TRUE(server.server.Listen());
  LoopbackClient client(server.Port());
  int lost = 0;
  client.module.on_connect_lost = [&](Connection&) { ++lost; };
  // Twice on the same connection: the idle clock starts again after each answer.
  EXPECT_EQ(client.Call(Fn("Hold")).result.AsText(), "held");
  EXPECT_EQ(client.Call(Fn("Hold")).result.AsText(), "held");
  // Zero shows that both answers came over one connection, with no loss hidden behind a reconnect.
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace konvero::pack::testing
