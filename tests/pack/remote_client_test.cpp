// The client module against a loopback server: auto-login, reposts,
// encryption outcomes, what the wire shows, and the server's limits.
#include <gtest/gtest.h>

#include "pack/packed_form.h"
#include "pack/remote_wire.h"
#include "remote_test_support.h"

namespace konvero::testing {
namespace {

class RemoteClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.group.RegisterFunction("Login", [this](TRtcServerConnection& s, TRtcFunctionInfo& p, TRtcValue& r) {
      s.Session()->setText("user", p.asText("user"));
      ++logins;
      r = TRtcValue::Boolean(true);
    });
    server.group.RegisterFunction("WhoAmI", [](TRtcServerConnection& s, TRtcFunctionInfo& p, TRtcValue& r) {
      r = TRtcValue::Text(s.Session()->asText("user") + p.asText("v"));
    });
  }
  void Start() {
    ASSERT_TRUE(server.server.Listen());
    client = std::make_unique<LoopbackClient>(server.Port());
  }

  LoopbackServer server;
  std::unique_ptr<LoopbackClient> client;
  std::atomic<int> logins{0};
};

TEST_F(RemoteClientTest, AutoLoginRunsBeforeTheFirstCallOfEachSession) {
  Start();
  int loginResults = 0;
  client->module.AutoLogin = true;
  client->module.OnLogin = [](TRtcConnection&, TRtcValue& data) { data.newFunction("Login").setText("user", "ann"); };
  client->module.OnLoginResult = [&](TRtcConnection&, TRtcValue& data, TRtcValue& result) {
    EXPECT_EQ(data.asFunction().FunctionName(), "Login");
    EXPECT_TRUE(result.asBoolean());
    ++loginResults;
  };
  EXPECT_EQ(client->Call(Fn("WhoAmI")).result.asText(), "ann");
  EXPECT_EQ(client->Call(Fn("WhoAmI")).result.asText(), "ann");
  EXPECT_EQ(logins.load(), 1);
  client->module.NewSession();
  EXPECT_EQ(client->Call(Fn("WhoAmI")).result.asText(), "ann");
  EXPECT_EQ(logins.load(), 2);
  EXPECT_EQ(loginResults, 2);
}

TEST_F(RemoteClientTest, CallFromInsideAResultEventAndWaitForCompletion) {
  Start();
  TRtcResult second, first;
  std::string answers;
  second.OnReturn = [&](TRtcConnection&, TRtcValue&, TRtcValue& r) { answers += r.asText(); };
  first.OnReturn = [&](TRtcConnection&, TRtcValue&, TRtcValue& r) {
    answers += r.asText();
    client->module.Data().newFunction("WhoAmI").setText("v", "2");
    client->module.Call(second);
  };
  client->module.Data().newFunction("WhoAmI").setText("v", "1");
  client->module.Call(first);
  ASSERT_TRUE(client->module.WaitForCompletion(kWait));
  EXPECT_EQ(answers, "12");
}

TEST_F(RemoteClientTest, BlockingCallsRunOnTheCallingThreadAfterQueuedOnesAndSurviveALostConnection) {
  std::atomic<int> served{0};
  server.group.RegisterFunction("Next", [&](TRtcServerConnection&, TRtcFunctionInfo&, TRtcValue& r) {
    r = TRtcValue::Integer(++served);
  });
  Start();
  ASSERT_FALSE(client->Call(Fn("Next")).aborted);  // the connection is open and idle now

  std::mutex answersLock;  // guards answers
  std::vector<std::pair<int64_t, std::thread::id>> answers;
  TRtcResult result;
  result.OnReturn = [&](TRtcConnection&, TRtcValue&, TRtcValue& r) {
    std::lock_guard lock(answersLock);
    answers.emplace_back(r.asInteger(), std::this_thread::get_id());
  };
  bool aborted = false;
  result.RequestAborted = [&](TRtcConnection&, TRtcValue&, TRtcValue&) { aborted = true; };
  client->module.CallAndWait(result, Fn("Next"));
  for (int i = 0; i < 3; ++i) client->module.Call(result, Fn("Next"));
  client->module.CallAndWait(result, Fn("Next"));  // waits its turn behind the queued calls
  client->module.CallAndWait(result, Fn("Next"));
  {
    std::lock_guard lock(answersLock);
    ASSERT_EQ(answers.size(), 6u);
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].first, static_cast<int64_t>(i) + 2);
    EXPECT_EQ(answers.front().second, std::this_thread::get_id());
    EXPECT_EQ(answers.back().second, std::this_thread::get_id());
  }
  EXPECT_EQ(client->module.PendingCalls(), 0u);

  // The server goes away under an idle connection: the blocking call is given
  // up, and the next one connects again.
  std::string port = std::to_string(server.Port());
  server.server.StopListen();
  client->module.CallAndWait(result, Fn("Next"));
  EXPECT_TRUE(aborted);
  server.server.ServerPort = port;
  ASSERT_TRUE(server.server.Listen());
  client->module.CallAndWait(result, Fn("Next"));
  std::lock_guard lock(answersLock);
  ASSERT_EQ(answers.size(), 7u);
  EXPECT_EQ(answers.back().first, 8);
}

TEST_F(RemoteClientTest, DroppedConnectionIsRepostedOrGivenUp) {
  Flag held;
  std::atomic<bool> release{false};
  server.group.RegisterFunction("Slow", [&](TRtcServerConnection& s, TRtcFunctionInfo& p, TRtcValue& r) {
    if (release || p.asBoolean("$run")) {
      r = TRtcValue::Text("done");
      return;
    }
    p.setBoolean("$run", true);
    PostDelayedCall(s, PrepareDelayedCall(60000, p.copy(), *server.group.FindFunction("Slow")));
    held.Set();
  });
  Start();
  std::string port = std::to_string(server.Port());
  int lost = 0, aborts = 0;
  client->module.OnConnectLost = [&](TRtcConnection&) { ++lost; };
  client->module.OnResponseAbort = [&](TRtcConnection&) { ++aborts; };

  // Reconnecting is set up before any call: the connection thread reads it.
  client->client.ReconnectOn.ConnectLost = true;
  client->client.ReconnectOn.ConnectFail = true;
  // The connect right after the loss may come before the server listens
  // again; the retry after it must not.
  client->client.ReconnectOn.Wait = 1;

  // Without reposts the call is given up.
  auto given = std::async(std::launch::async, [&] { return client->Call(Fn("Slow")); });
  ASSERT_TRUE(held.WaitFor(1));
  server.server.StopListen();
  EXPECT_TRUE(given.get().aborted);
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(aborts, 1);

  // With reposts the call is sent again once the server is back.
  server.server.ServerPort = port;
  ASSERT_TRUE(server.server.Listen());
  // A stopped server can drop a repost more than once (a kept connection that
  // is found dead only when written to), so allow a few.
  client->module.AutoRepost = 5;
  auto reposted = std::async(std::launch::async, [&] { return client->Call(Fn("Slow")); });
  ASSERT_TRUE(held.WaitFor(2));
  release = true;
  server.server.StopListen();
  ASSERT_TRUE(server.server.Listen());
  auto outcome = reposted.get();
  ASSERT_FALSE(outcome.aborted);
  EXPECT_EQ(outcome.result.asText(), "done");
  EXPECT_EQ(aborts, 1);
}

TEST_F(RemoteClientTest, DisconnectRightAfterConnectLeavesTheConnectionClosed) {
  Start();
  client->client.AutoConnect = false;
  int errors = 0;
  client->client.OnConnectError = [&](TRtcHttpClient&, const std::string&) { ++errors; };
  // The disconnect arrives while the connect is still resolving or connecting.
  client->client.Connect();
  client->client.Disconnect();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(client->client.isConnected());
  EXPECT_EQ(errors, 0);
  client->client.Connect();
  for (int i = 0; i < 200 && !client->client.isConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(client->client.isConnected());
}

TEST_F(RemoteClientTest, TransportsThisBuildLacksFailInsteadOfSendingInTheClear) {
  Start();
  std::string error;
  client->client.OnConnectError = [&](TRtcHttpClient&, const std::string& m) { error = m; };
  client->client.UseSSL = true;
  EXPECT_TRUE(client->Call(Fn("WhoAmI")).aborted);
  EXPECT_NE(error.find("UseSSL"), std::string::npos);
  EXPECT_EQ(logins.load(), 0);
}

struct CryptCase {
  const char* name;
  int clientKey;
  bool clientForce;
  std::string clientSecure;
  int serverKey;
  bool serverForce;
  std::string serverSecure;
  const char* expected;  // "ok", "not-supported", "required", "wrong-key"
};

class EncryptionTest : public RemoteClientTest, public ::testing::WithParamInterface<CryptCase> {};

TEST_P(EncryptionTest, Outcome) {
  const CryptCase& c = GetParam();
  server.module.EncryptionKey = c.serverKey;
  server.module.ForceEncryption = c.serverForce;
  server.module.SecureKey = c.serverSecure;
  Start();
  client->module.EncryptionKey = c.clientKey;
  client->module.ForceEncryption = c.clientForce;
  client->module.SecureKey = c.clientSecure;
  std::string seen = "ok";
  client->module.OnEncryptNotSupported = [&](TRtcConnection&) { seen = "not-supported"; };
  client->module.OnEncryptRequired = [&](TRtcConnection&) { seen = "required"; };
  client->module.OnEncryptWrongKey = [&](TRtcConnection&) { seen = "wrong-key"; };
  client->module.OnLogin = [](TRtcConnection&, TRtcValue& d) { d.newFunction("Login").setText("user", "bob"); };
  client->module.AutoLogin = true;
  auto outcome = client->Call(Fn("WhoAmI"));
  EXPECT_EQ(seen, c.expected);
  bool answered = !outcome.aborted;
  EXPECT_EQ(answered, std::string(c.expected) == "ok" || (std::string(c.expected) == "not-supported" && !c.clientForce));
  if (answered) {
    EXPECT_EQ(outcome.result.asText(), "bob");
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
  server.module.EncryptionKey = 16;
  server.module.ForceEncryption = true;
  server.group.RegisterFunction("TopSecretFunction", [](TRtcServerConnection&, TRtcFunctionInfo& p, TRtcValue& r) {
    r = TRtcValue::Text("answer-" + p.asText("payload"));
  });
  Start();
  for (bool sealed : {false, true}) {
    if (!sealed) server.module.ForceEncryption = false, server.module.EncryptionKey = 0;
    else server.module.ForceEncryption = true, server.module.EncryptionKey = 16;
    RecordingProxy proxy(server.Port());
    LoopbackClient viaProxy(proxy.Port());
    viaProxy.module.EncryptionKey = sealed ? 16 : 0;
    viaProxy.module.ForceEncryption = sealed;
    auto call = Fn("TopSecretFunction");
    call.setText("payload", "CONFIDENTIAL-PAYLOAD");
    EXPECT_EQ(viaProxy.Call(std::move(call)).result.asText(), "answer-CONFIDENTIAL-PAYLOAD");
    std::string wire = proxy.Recorded();
    for (const char* secret : {"TopSecretFunction", "CONFIDENTIAL-PAYLOAD", "answer-"})
      EXPECT_EQ(wire.find(secret) == std::string::npos, sealed) << secret << (sealed ? " seen sealed" : " missing plain");
  }
}

struct RawCase {
  const char* name;
  std::string request;
  unsigned status;
};

class HttpLimitsTest : public ::testing::TestWithParam<RawCase> {};

TEST_P(HttpLimitsTest, Answer) {
  LoopbackServer server;
  server.server.MaxBodySize = 1 << 20;
  server.server.FixupRequest.RemovePrefix = true;
  server.group.RegisterFunction("Size", [](TRtcServerConnection&, TRtcFunctionInfo& p, TRtcValue& r) {
    r = TRtcValue::Integer(static_cast<int32_t>(p.asString("blob").size()));
  });
  ASSERT_TRUE(server.server.Listen());
  RawAnswer answer = SendRaw(server.Port(), GetParam().request);
  EXPECT_EQ(answer.status, GetParam().status);
  // The server still serves after every case.
  auto call = Fn("Size");
  call.setString("blob", "abc");
  EXPECT_EQ(Unpack(SendRaw(server.Port(), PostCall(call)).body).asInteger(), 3);
}

std::string BigCall(size_t bytes) {
  auto call = Fn("Size");
  call.setString("blob", std::string(bytes, 'x'));
  return PostCall(call);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpLimitsTest,
    ::testing::Values(
        RawCase{"requestLineTooLong", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
        RawCase{"requestLineFarTooLong", "GET /" + std::string(200000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 431},
        RawCase{"headersTooLarge", "GET / HTTP/1.1\r\nHost: a\r\n" + [] {
          std::string fields;
          for (char c : {'a', 'b', 'c', 'd'}) fields += std::string("X-") + c + ": " + std::string(20000, c) + "\r\n";
          return fields;
        }() + "\r\n", 431},
        RawCase{"bodyOverLimit", "POST /$rdgate HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\nxx", 413},
        RawCase{"chunkedBodyOverLimit", "POST /$rdgate HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                           std::string("1FFFFF\r\n") + std::string(0x1FFFFF, 'c') + "\r\n0\r\n\r\n", 413},
        RawCase{"bodyAboveRequestLineLimit", BigCall(200000), 200},
        RawCase{"notHttp", "HELLO THERE\r\n\r\n", 400},
        RawCase{"badVersion", "GET / HTTP/9\r\n\r\n", 400},
        RawCase{"badContentLength", "POST /$rdgate HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
        RawCase{"badEscape", "POST /%2 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400},
        RawCase{"nulEscape", "POST /$rdgate%00 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400},
        RawCase{"relativeTarget", "GET rdgate HTTP/1.1\r\n\r\n", 400},
        RawCase{"noProvider", "GET /other HTTP/1.1\r\nHost: a\r\n\r\n", 404},
        RawCase{"getOnModule", "GET /$rdgate HTTP/1.1\r\nHost: a\r\n\r\n", 405},
        RawCase{"escapedModulePath", "POST /%24rdgate HTTP/1.1\r\nContent-Length: 1\r\n\r\n\xf6", 200},
        RawCase{"absoluteUri", "POST http://127.0.0.1:1/$rdgate HTTP/1.1\r\nContent-Length: 1\r\n\r\n\xf6", 200},
        RawCase{"bodyNotACall", std::string("POST /$rdgate HTTP/1.1\r\nContent-Length: 3\r\n\r\n\xff\x00\x01", 48), 200},
        RawCase{"badHandshakeKey", "POST /$rdgate HTTP/1.1\r\nX-Konvero-Key: zz\r\nContent-Length: 0\r\n\r\n", 200}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpServerTest, UnreadableCallIsAnsweredWithAnExceptionAndIdleConnectionsClose) {
  LoopbackServer server;
  server.server.Timeout.AfterConnecting = 1;
  ASSERT_TRUE(server.server.Listen());
  RawAnswer answer = SendRaw(server.Port(), std::string("POST /$rdgate HTTP/1.1\r\nContent-Length: 3\r\n\r\n\xff\x00\x01", 48));
  ASSERT_EQ(answer.status, 200u);
  EXPECT_TRUE(Unpack(answer.body).isType(ValueKind::Exception));
  // A connection that sends nothing, or only half a request, is closed after the idle time.
  EXPECT_EQ(SendRaw(server.Port(), "").status, 0u);
  EXPECT_EQ(SendRaw(server.Port(), "POST /$rdgate HTTP/1.1\r\nContent-Le").status, 0u);
}

// The function keeps no reference to its delayed call: the server holds it.
TEST(HttpServerTest, IdleLimitSparesACallHeldLongerThanIt) {
  LoopbackServer server;
  server.server.Timeout.AfterConnecting = 1;
  server.group.RegisterFunction("Hold", [&](TRtcServerConnection& s, TRtcFunctionInfo& p, TRtcValue& r) {
    if (p.asBoolean("$run")) {
      r = TRtcValue::Text("held");
      return;
    }
    p.setBoolean("$run", true);
    PostDelayedCall(s, PrepareDelayedCall(1800, p.copy(), *server.group.FindFunction("Hold")));
  });
  ASSERT_TRUE(server.server.Listen());
  LoopbackClient client(server.Port());
  int lost = 0;
  client.module.OnConnectLost = [&](TRtcConnection&) { ++lost; };
  // Twice on the same connection: the idle clock starts again after each answer.
  EXPECT_EQ(client.Call(Fn("Hold")).result.asText(), "held");
  EXPECT_EQ(client.Call(Fn("Hold")).result.asText(), "held");
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace konvero::testing
