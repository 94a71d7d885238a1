// The HTTP server, server module, sessions and delayed calls over loopback.
#include <gtest/gtest.h>

#include "pack/packed_form.h"
#include "pack/remote_wire.h"
#include "remote_test_support.h"

namespace konvero::testing {
namespace {

class RemoteServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.group.RegisterFunction("Echo", [](TRtcServerConnection&, TRtcFunctionInfo& p, TRtcValue& r) {
      r = p.field("v").copy();
    });
    server.group.RegisterFunction("Fail", [](TRtcServerConnection&, TRtcFunctionInfo&, TRtcValue&) {
      throw std::runtime_error("Not logged in");
    });
    server.group.RegisterFunction("Remember", [](TRtcServerConnection& s, TRtcFunctionInfo& p, TRtcValue& r) {
      if (p.contains("v")) s.Session()->setText("v", p.asText("v"));
      if (p.contains("live")) s.Session()->setKeepAlive(p.asInteger("live"));
      if (p.asBoolean("close")) s.Session()->Close();
      r = TRtcValue::Text(s.Session()->asText("v"));
    });
    server.module.OnSessionClose = [this](TRtcSession& s) {
      closedValue = s.asText("v");
      closed.Set();
    };
    ASSERT_TRUE(server.server.Listen());
    client = std::make_unique<LoopbackClient>(server.Port());
  }

  LoopbackServer server;
  std::unique_ptr<LoopbackClient> client;
  Flag closed;
  std::string closedValue;
};

TEST_F(RemoteServerTest, CallsAnswerResultsAndExceptionsWithNamesInAnyCase) {
  auto echo = Fn("eCHo");
  echo.setText("v", "hello");
  auto outcome = client->Call(std::move(echo));
  ASSERT_FALSE(outcome.aborted);
  EXPECT_EQ(outcome.result.asText(), "hello");

  outcome = client->Call(Fn("FAIL"));
  ASSERT_TRUE(outcome.result.isType(ValueKind::Exception));
  EXPECT_EQ(outcome.result.asException(), "Not logged in");

  outcome = client->Call(Fn("Missing"));
  ASSERT_TRUE(outcome.result.isType(ValueKind::Exception));
  EXPECT_NE(outcome.result.asException().find("Missing"), std::string::npos);
}

TEST_F(RemoteServerTest, SessionKeepsValuesAndExpiresWithItsCloseNotification) {
  auto first = Fn("Remember");
  first.setText("v", "ann");
  first.setInteger("live", 1);
  EXPECT_EQ(client->Call(std::move(first)).result.asText(), "ann");
  std::string id = client->module.SessionID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(client->Call(Fn("Remember")).result.asText(), "ann");
  EXPECT_EQ(client->module.SessionID(), id);
  EXPECT_EQ(closed.Count(), 0);

  // No call for a second: the session expires and its notification runs once.
  ASSERT_TRUE(closed.WaitFor());
  EXPECT_EQ(closedValue, "ann");
  EXPECT_EQ(server.module.SessionCount(), 0u);
  // The client's next call gets 410, and starts a new session transparently.
  EXPECT_EQ(client->Call(Fn("Remember")).result.asText(), "");
  EXPECT_NE(client->module.SessionID(), id);
}

TEST_F(RemoteServerTest, KeepAliveIsRenewedByCallsAndCloseNowEndsTheSession) {
  auto first = Fn("Remember");
  first.setText("v", "bob");
  first.setInteger("live", 1);
  client->Call(std::move(first));
  // Calls every 300 ms for 1.5 s keep a 1 s session alive.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(client->Call(Fn("Remember")).result.asText(), "bob");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(closed.Count(), 0);
  auto closing = Fn("Remember");
  closing.setBoolean("close", true);
  client->Call(std::move(closing));
  ASSERT_TRUE(closed.WaitFor());
  EXPECT_EQ(closedValue, "bob");
}

TEST_F(RemoteServerTest, SessionIdFromAnotherPeerAddressIsRefused) {
  auto set = Fn("Remember");
  set.setText("v", "secret");
  RawAnswer opened = SendRaw(server.Port(), PostCall(set));
  ASSERT_EQ(opened.status, 200u);
  std::string id(opened.headers[std::string(wire::kSessionHeader)]);
  ASSERT_EQ(id.size(), 32u);
  std::string header = std::string(wire::kSessionHeader) + ": " + id + "\r\n";

  EXPECT_EQ(Unpack(SendRaw(server.Port(), PostCall(Fn("Remember"), header)).body).asText(), "secret");
  EXPECT_EQ(SendRaw(server.Port(), PostCall(Fn("Remember"), header), "127.0.0.2").status,
            wire::kStatusUnknownSession);
  EXPECT_EQ(SendRaw(server.Port(), PostCall(Fn("Remember"), header + "X-Forwarded-For: 10.1.1.1\r\n")).status,
            wire::kStatusUnknownSession);
  EXPECT_EQ(SendRaw(server.Port(), PostCall(Fn("Remember"), "X-Konvero-Session: 00000000000000000000000000000000\r\n")).status,
            wire::kStatusUnknownSession);
}

class DelayedCallTest : public RemoteServerTest {
 protected:
  void SetUp() override {
    RemoteServerTest::SetUp();
    // Parks the first run; the rerun answers with what it finds in the saved parameters.
    held = [this](TRtcServerConnection& s, TRtcFunctionInfo& p, TRtcValue& r) {
      if (p.asBoolean("$run")) {
        r = TRtcValue::Text("rerun " + p.asText("v") + " on " + std::to_string(++reruns));
        return;
      }
      p.setBoolean("$run", true);
      auto call = PrepareDelayedCall(p.asInteger("delay"), p.copy(), held);
      {
        std::lock_guard lock(parkedLock);
        parked = call;
      }
      PostDelayedCall(s, call);
      parkedFlag.Set();
    };
    server.group.RegisterFunction("Hold", held);
  }

  std::future<LoopbackClient::Outcome> CallHold(int delayMs) {
    auto call = Fn("Hold");
    call.setText("v", "x");
    call.setInteger("delay", delayMs);
    return std::async(std::launch::async, [this, c = std::move(call)]() mutable { return client->Call(std::move(c)); });
  }

  TRtcFunctionHandler held;
  std::mutex parkedLock;
  std::shared_ptr<TRtcDelayedCall> parked;
  Flag parkedFlag;
  std::atomic<int> reruns{0};
};

TEST_F(DelayedCallTest, WokenCallRerunsItsHandlerOnTheSavedParameters) {
  auto answer = CallHold(60000);
  ASSERT_TRUE(parkedFlag.WaitFor());
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(server.module.ParkedCallCount(), 1u);
  std::thread([this] { std::lock_guard lock(parkedLock); parked->WakeUp(); }).join();
  EXPECT_EQ(answer.get().result.asText(), "rerun x on 1");
  EXPECT_EQ(server.module.ParkedCallCount(), 0u);
}

TEST_F(DelayedCallTest, CallIsAnsweredWhenItsDelayPasses) {
  EXPECT_EQ(CallHold(100).get().result.asText(), "rerun x on 1");
  // A wake after the answer changes nothing.
  parked->WakeUp();
  EXPECT_EQ(client->Call(Fn("Remember")).result.asText(), "");
  EXPECT_EQ(reruns.load(), 1);
}

TEST_F(DelayedCallTest, WakeBeforeTheFunctionReturnsAnswersAtOnce) {
  server.group.RegisterFunction("HoldWoken", [this](TRtcServerConnection& s, TRtcFunctionInfo& p, TRtcValue& r) {
    if (p.asBoolean("$run")) {
      r = TRtcValue::Text("woken");
      return;
    }
    p.setBoolean("$run", true);
    auto call = PrepareDelayedCall(60000, p.copy(), *server.group.FindFunction("HoldWoken"));
    call->WakeUp();
    PostDelayedCall(s, call);
  });
  EXPECT_EQ(client->Call(Fn("HoldWoken")).result.asText(), "woken");
}

TEST_F(DelayedCallTest, CallWokenByAnotherConnectionsRequestIsAnswered) {
  // Two connections land on different workers: the waking request's worker
  // answers the parked call itself.
  server.group.RegisterFunction("Release", [this](TRtcServerConnection&, TRtcFunctionInfo&, TRtcValue& r) {
    std::lock_guard lock(parkedLock);
    parked->WakeUp();
    r = TRtcValue::Text("released");
  });
  ASSERT_GE(server.server.WorkerCount(), 2u);
  LoopbackClient other(server.Port());
  for (int round = 1; round <= 20; ++round) {
    auto answer = CallHold(60000);
    ASSERT_TRUE(parkedFlag.WaitFor(round));
    EXPECT_EQ(other.Call(Fn("Release")).result.asText(), "released");
    EXPECT_EQ(answer.get().result.asText(), "rerun x on " + std::to_string(round));
  }
  EXPECT_EQ(server.module.ParkedCallCount(), 0u);
}

TEST_F(DelayedCallTest, EachCallParkedOnAConnectionKeepsItsOwnDelay) {
  using namespace std::chrono;
  // A long delay woken early, then a short one on the same connection: the
  // short one is not kept waiting for the first one's time-out.
  auto answer = CallHold(60000);
  ASSERT_TRUE(parkedFlag.WaitFor());
  std::thread([this] { std::lock_guard lock(parkedLock); parked->WakeUp(); }).join();
  answer.get();
  auto start = steady_clock::now();
  EXPECT_EQ(CallHold(150).get().result.asText(), "rerun x on 2");
  EXPECT_LT(steady_clock::now() - start, seconds(20));

  // A short delay woken early, then a longer one: the first one's expiry does
  // not answer the second before its own delay.
  answer = CallHold(100);
  ASSERT_TRUE(parkedFlag.WaitFor(3));
  std::thread([this] { std::lock_guard lock(parkedLock); parked->WakeUp(); }).join();
  answer.get();
  start = steady_clock::now();
  EXPECT_EQ(CallHold(600).get().result.asText(), "rerun x on 4");
  EXPECT_GE(steady_clock::now() - start, milliseconds(550));
}

TEST_F(DelayedCallTest, StopListenWithAParkedCallAndListenAgain) {
  auto answer = CallHold(60000);
  ASSERT_TRUE(parkedFlag.WaitFor());
  server.server.StopListen();
  EXPECT_FALSE(server.server.isListening());
  EXPECT_TRUE(answer.get().aborted);
  parked->WakeUp();  // abandoned: nothing happens
  ASSERT_TRUE(server.server.Listen());
  LoopbackClient again(server.Port());
  EXPECT_EQ(again.Call(Fn("Remember")).result.asText(), "");
}

}  // namespace
}  // namespace konvero::testing
