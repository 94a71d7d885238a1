// The HTTP server, server module, sessions and delayed calls over loopback.
#include <gtest/gtest.h>

#include "pack/packed_form.h"
#include "pack/remote_wire.h"
#include "remote_test_support.h"

namespace konvero::pack::testing {
namespace {

// Registers functions that echo, fail and use the session, then starts the server and connects one
// client. Tests see the end of a session through closed_ and closed_value_.
class RemoteServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.group.RegisterFunction(
        "Echo", [](ServerConnection&, FunctionCall& p, Value& r) { r = p.Field("v").Copy(); });
    server_.group.RegisterFunction(
        "Fail", [](ServerConnection&, FunctionCall&, Value&) { throw std::runtime_error("Not logged in"); });
    // Each parameter is optional, so a call without any just reads the stored value. The answer is
    // taken last, after a close that may have been asked for.
    server_.group.RegisterFunction("Remember", [](ServerConnection& s, FunctionCall& p, Value& r) {
      if (p.Contains("v")) s.session()->SetText("v", p.AsText("v"));
      if (p.Contains("live")) s.session()->SetKeepAlive(p.AsInteger("live"));
      if (p.AsBoolean("close")) s.session()->Close();
      r = Value::Text(s.session()->AsText("v"));
    });
    // The value is copied before the flag is set, so a test that has waited on closed_ finds it
    // complete.
    server_.module.on_session_close = [this](Session& s) {
      closed_value_ = s.AsText("v");
      closed_.Set();
    };
    ASSERT_TRUE(server_.server.Listen());
    client_ = std::make_unique<LoopbackClient>(server_.Port());
  }

  LoopbackServer server_;
  std::unique_ptr<LoopbackClient> client_;
  Flag closed_;
  std::string closed_value_;
};

TEST_F(RemoteServerTest, CallsAnswerResultsAndExceptionsWithNamesInAnyCase) {
  auto echo = Fn("eCHo");
  echo.SetText("v", "hello");
  auto outcome = client_->Call(std::move(echo));
  ASSERT_FALSE(outcome.aborted);
  EXPECT_EQ(outcome.result.AsText(), "hello");

  outcome = client_->Call(Fn("FAIL"));
  ASSERT_TRUE(outcome.result.IsType(ValueKind::kException));
  EXPECT_EQ(outcome.result.AsException(), "Not logged in");

  // An unknown function is answered with an exception that names it; the call is not aborted.
  outcome = client_->Call(Fn("Missing"));
  ASSERT_TRUE(outcome.result.IsType(ValueKind::kException));
  EXPECT_NE(outcome.result.AsException().find("Missing"), std::string::npos);
}

TEST_F(RemoteServerTest, SessionKeepsValuesAndExpiresWithItsCloseNotification) {
  auto first = Fn("Remember");
  first.SetText("v", "ann");
  // The keep-alive is in seconds: this session ends one second after its last call.
  first.SetInteger("live", 1);
  EXPECT_EQ(client_->Call(std::move(first)).result.AsText(), "ann");
  std::string id = client_->module.SessionID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(client_->Call(Fn("Remember")).result.AsText(), "ann");
  EXPECT_EQ(client_->module.SessionID(), id);
  // Checked before the wait below, so the notification seen there can only come from the expiry.
  EXPECT_EQ(closed_.Count(), 0);

  // No call for a second: the session expires and its notification runs once.
  ASSERT_TRUE(closed_.WaitFor());
  EXPECT_EQ(closed_value_, "ann");
  EXPECT_EQ(server_.module.SessionCount(), 0u);
  // The client's next call gets 410, and starts a new session transparently.
  EXPECT_EQ(client_->Call(Fn("Remember")).result.AsText(), "");
  // The new ID and the empty value together show that the old session was not revived.
  EXPECT_NE(client_->module.SessionID(), id);
}

TEST_F(RemoteServerTest, KeepAliveIsRenewedByCallsAndCloseNowEndsTheSession) {
  auto first = Fn("Remember");
  first.SetText("v", "bob");
  first.SetInteger("live", 1);
  client_->Call(std::move(first));
  // Calls every 300 ms for 1.5 s keep a 1 s session alive.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // The loop runs longer than one keep-alive, so a session that counted from its first call only
  // would end during it.
  while (std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(client_->Call(Fn("Remember")).result.AsText(), "bob");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(closed_.Count(), 0);
  // Nothing is stored by this call, yet the close notification must still see "bob" from the first
  // one.
  auto closing = Fn("Remember");
  closing.SetBoolean("close", true);
  client_->Call(std::move(closing));
  ASSERT_TRUE(closed_.WaitFor());
  EXPECT_EQ(closed_value_, "bob");
}

TEST_F(RemoteServerTest, SessionIdFromAnotherPeerAddressIsRefused) {
  auto set = Fn("Remember");
  set.SetText("v", "secret");
  RawAnswer opened = SendRaw(server_.Port(), PostCall(set));
  ASSERT_EQ(opened.status, 200u);
  // Raw requests let the test take the ID from the reply header and send it from elsewhere, which
  // the client module would not do.
  std::string id(opened.headers[std::string(wire::kSessionHeader)]);
  ASSERT_EQ(id.size(), 32u);
  std::string header = std::string(wire::kSessionHeader) + ": " + id + "\r\n";

  // The same address comes first: it proves that the ID is good, so the refusals after it are due
  // to the address.
  EXPECT_EQ(Unpack(SendRaw(server_.Port(), PostCall(Fn("Remember"), header)).body).AsText(), "secret");
  EXPECT_EQ(SendRaw(server_.Port(), PostCall(Fn("Remember"), header), "127.0.0.2").status,
            wire::kStatusUnknownSession);
  // The connection comes from the right address here, but the forwarded one counts as the peer's,
  // and it differs.
  EXPECT_EQ(
      SendRaw(server_.Port(), PostCall(Fn("Remember"), header + "X-Forwarded-For: 10.1.1.1\r\n")).status,
      wire::kStatusUnknownSession);
  // An ID that was never issued gets the same status as a real one from the wrong address, so the
  // reply does not tell the two apart.
  EXPECT_EQ(SendRaw(server_.Port(),
                    PostCall(Fn("Remember"), "X-Konvero-Session: 00000000000000000000000000000000\r\n"))
                .status,
            wire::kStatusUnknownSession);
}

// Adds "Hold", a function that parks its call for "delay" milliseconds, and keeps the parked call
// so that tests can wake it.
class DelayedCallTest : public RemoteServerTest {
 protected:
  void SetUp() override {
    RemoteServerTest::SetUp();
    // Parks the first run; the rerun answers with what it finds in the saved parameters.
    held_ = [this](ServerConnection& s, FunctionCall& p, Value& r) {
      if (p.AsBoolean("$run")) {
        r = Value::Text("rerun " + p.AsText("v") + " on " + std::to_string(++reruns_));
        return;
      }
      // Must come before the copy on the next line: the rerun gets that copy and tells by $run
      // that it is to answer.
      p.SetBoolean("$run", true);
      auto call = PrepareDelayedCall(p.AsInteger("delay"), p.Copy(), held_);
      {
        std::lock_guard lock(parked_lock_);
        // Stored before the call is posted, so that whoever is told of the parked call finds this
        // one and not its predecessor.
        parked_ = call;
      }
      PostDelayedCall(s, call);
      // Set only after posting. A test that has waited for it can count on the call being parked.
      parked_flag_.Set();
    };
    server_.group.RegisterFunction("Hold", held_);
  }

  // The client's call blocks until it is answered, so it runs on a thread of its own and the test
  // waits on the future.
  std::future<LoopbackClient::Outcome> CallHold(int delay_ms) {
    auto call = Fn("Hold");
    call.SetText("v", "x");
    call.SetInteger("delay", delay_ms);
    return std::async(std::launch::async,
                      [this, c = std::move(call)]() mutable { return client_->Call(std::move(c)); });
  }

  FunctionHandler held_;
  std::mutex parked_lock_;
  std::shared_ptr<DelayedCall> parked_;
  // Its count runs on through a test, so the nth parked call is awaited with WaitFor(n).
  Flag parked_flag_;
  std::atomic<int> reruns_{0};
};

TEST_F(DelayedCallTest, WokenCallRerunsItsHandlerOnTheSavedParameters) {
  auto answer = CallHold(60000);
  ASSERT_TRUE(parked_flag_.WaitFor());
  // Still no answer after 50 ms: the client is really being held.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(server_.module.ParkedCallCount(), 1u);
  // Wakes the call from a thread that does not belong to the server.
  std::thread([this] {
    std::lock_guard lock(parked_lock_);
    parked_->WakeUp();
  }).join();
  EXPECT_EQ(answer.get().result.AsText(), "rerun x on 1");
  EXPECT_EQ(server_.module.ParkedCallCount(), 0u);
}

TEST_F(DelayedCallTest, CallIsAnsweredWhenItsDelayPasses) {
  EXPECT_EQ(CallHold(100).get().result.AsText(), "rerun x on 1");
  // A wake after the answer changes nothing.
  parked_->WakeUp();
  // A full round trip gives a wrongly repeated rerun time to happen before the count is checked.
  EXPECT_EQ(client_->Call(Fn("Remember")).result.AsText(), "");
  EXPECT_EQ(reruns_.load(), 1);
}

TEST_F(DelayedCallTest, WakeBeforeTheFunctionReturnsAnswersAtOnce) {
  server_.group.RegisterFunction("HoldWoken", [this](ServerConnection& s, FunctionCall& p, Value& r) {
    if (p.AsBoolean("$run")) {
      r = Value::Text("woken");
      return;
    }
    p.SetBoolean("$run", true);
    auto call = PrepareDelayedCall(60000, p.Copy(), *server_.group.FindFunction("HoldWoken"));
    // The wake comes before the call is posted, so the call has to remember it. If it were lost,
    // the client would wait the full minute.
    call->WakeUp();
    PostDelayedCall(s, call);
  });
  EXPECT_EQ(client_->Call(Fn("HoldWoken")).result.AsText(), "woken");
}

TEST_F(DelayedCallTest, CallWokenByAnotherConnectionsRequestIsAnswered) {
  // Two connections land on different workers: the waking request's worker
  // answers the parked call itself.
  server_.group.RegisterFunction("Release", [this](ServerConnection&, FunctionCall&, Value& r) {
    std::lock_guard lock(parked_lock_);
    parked_->WakeUp();
    r = Value::Text("released");
  });
  ASSERT_GE(server_.server.WorkerCount(), 2u);
  LoopbackClient other(server_.Port());
  for (int round = 1; round <= 20; ++round) {
    auto answer = CallHold(60000);
    // Each round parks exactly one call, so the count to wait for is the number of the round; the
    // rerun number in the answer follows it too.
    ASSERT_TRUE(parked_flag_.WaitFor(round));
    EXPECT_EQ(other.Call(Fn("Release")).result.AsText(), "released");
    EXPECT_EQ(answer.get().result.AsText(), "rerun x on " + std::to_string(round));
  }
  EXPECT_EQ(server_.module.ParkedCallCount(), 0u);
}

TEST_F(DelayedCallTest, EachCallParkedOnAConnectionKeepsItsOwnDelay) {
  using namespace std::chrono;
  // A long delay woken early, then a short one on the same connection: the
  // short one is not kept waiting for the first one's time-out.
  auto answer = CallHold(60000);
  ASSERT_TRUE(parked_flag_.WaitFor());
  std::thread([this] {
    std::lock_guard lock(parked_lock_);
    parked_->WakeUp();
  }).join();
  // The first call has to be finished before the next one starts, because both use the same
  // connection.
  answer.get();
  auto start = steady_clock::now();
  EXPECT_EQ(CallHold(150).get().result.AsText(), "rerun x on 2");
  // Far above the 150 ms asked for and far below the minute of the first call, so only a wait on
  // the wrong delay can fail it.
  EXPECT_LT(steady_clock::now() - start, seconds(20));

  // A short delay woken early, then a longer one: the first one's expiry does
  // not answer the second before its own delay.
  answer = CallHold(100);
  // The third call parked in this test, after those with 60000 and 150 ms.
  ASSERT_TRUE(parked_flag_.WaitFor(3));
  std::thread([this] {
    std::lock_guard lock(parked_lock_);
    parked_->WakeUp();
  }).join();
  answer.get();
  start = steady_clock::now();
  EXPECT_EQ(CallHold(600).get().result.AsText(), "rerun x on 4");
  // A leftover expiry of the 100 ms call would answer after about a tenth of a second. The bound
  // is 50 ms under the delay to allow for timer differences.
  EXPECT_GE(steady_clock::now() - start, milliseconds(550));
}

TEST_F(DelayedCallTest, ClientThatClosesItsConnectionEndsTheParkedCallAndSoonItsSession) {
  namespace asio = boost::asio;
  server_.module.lost_peer_keep_alive = 1;
  server_.group.RegisterFunction("HoldLong", [this](ServerConnection& s, FunctionCall& p, Value& r) {
    s.session()->SetText("v", "gone");
    s.session()->SetKeepAlive(60);
    // held_ names itself as the handler to rerun, so the rerun does not pass through here and does
    // not set the keep-alive back to 60.
    held_(s, p, r);
  });
  auto call = Fn("HoldLong");
  call.SetInteger("delay", 60000);
  asio::io_context io;
  // A bare socket, because the test must drop the connection without waiting for the answer.
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server_.Port()});
  asio::write(socket, asio::buffer(PostCall(call)));
  ASSERT_TRUE(parked_flag_.WaitFor());
  EXPECT_EQ(server_.module.SessionCount(), 1u);
  socket.close();  // as a killed client's system does

  // The call ends long before its minute, and the session a second later,
  // not a minute after that.
  ASSERT_TRUE(closed_.WaitFor());
  EXPECT_EQ(closed_value_, "gone");
  // The lost call still has its rerun, once, although nobody is left to read the answer.
  EXPECT_EQ(reruns_.load(), 1);
  EXPECT_EQ(server_.module.ParkedCallCount(), 0u);
  EXPECT_EQ(server_.module.SessionCount(), 0u);
}

TEST_F(DelayedCallTest, ClientBackAfterALostConnectionKeepsItsSession) {
  server_.module.lost_peer_keep_alive = 1;
  auto first = Fn("Remember");
  first.SetText("v", "ann");
  first.SetInteger("live", 60);
  RawAnswer opened = SendRaw(server_.Port(), PostCall(first));
  std::string header =
      std::string(wire::kSessionHeader) + ": " + std::string(opened.headers[wire::kSessionHeader]) + "\r\n";
  {
    boost::asio::io_context io;
    // Closed by its destructor at the end of this block, which is the lost connection the test is
    // about.
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_.Port()});
    auto hold = Fn("Hold");
    hold.SetInteger("delay", 60000);
    boost::asio::write(socket, boost::asio::buffer(PostCall(hold, header)));
    ASSERT_TRUE(parked_flag_.WaitFor());
  }
  // The rerun is the sign that the server has noticed the loss; the wait for it is 10 seconds at
  // most.
  for (int i = 0; i < 1000 && reruns_.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(reruns_.load(), 1);
  // Back on a new connection within the second: the session keeps its minute.
  ASSERT_EQ(Unpack(SendRaw(server_.Port(), PostCall(Fn("Remember"), header)).body).AsText(), "ann");
  // Longer than the one second granted after a loss, so a session that had kept the short time
  // would be closed by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(closed_.Count(), 0);
  EXPECT_EQ(Unpack(SendRaw(server_.Port(), PostCall(Fn("Remember"), header)).body).AsText(), "ann");
}

TEST_F(DelayedCallTest, StopListenWithAParkedCallAndListenAgain) {
  auto answer = CallHold(60000);
  ASSERT_TRUE(parked_flag_.WaitFor());
  server_.server.StopListen();
  EXPECT_FALSE(server_.server.IsListening());
  // Stopping does not wait out the parked call's minute; its client sees the call aborted.
  EXPECT_TRUE(answer.get().aborted);
  parked_->WakeUp();  // abandoned: nothing happens
  ASSERT_TRUE(server_.server.Listen());
  // The port is asked for again after the second Listen, and a new client is made for it.
  LoopbackClient again(server_.Port());
  EXPECT_EQ(again.Call(Fn("Remember")).result.AsText(), "");
}

}  // namespace
}  // namespace konvero::pack::testing
