// Limits of the HTTP server against clients that hold connections open:
// slow headers, many idle connections from one address, too many in all,
// and peers that stop reading their answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "pack/packed_form.h"
#include "pack/remote_wire.h"
#include "remote_test_support.h"

namespace konvero::pack::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A raw connection that sends what it is given and can tell when the server closed it.
struct RawConnection {
  asio::io_context io;
  tcp::socket socket{io};

  // `receive_buffer` (bytes, 0: the system's) set before connecting bounds
  // what the system takes in for a peer that does not read.
  RawConnection(uint16_t port, const std::string& from = "", int receive_buffer = 0) {
    socket.open(tcp::v4());
    if (receive_buffer)
      setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (!from.empty()) socket.bind({asio::ip::make_address(from), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{0, 200000};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
  }
  // True once the server ended the connection (end of stream or reset),
  // sending `trickle` meanwhile every `trickle_every`; false if it stays open
  // until `wait`.
  bool ClosedWithin(std::chrono::seconds wait, const std::string& trickle = "",
                    std::chrono::milliseconds trickle_every = std::chrono::milliseconds(200)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    auto next_trickle = std::chrono::steady_clock::now();
    char byte;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!trickle.empty() && std::chrono::steady_clock::now() >= next_trickle) {
        Send(trickle);
        next_trickle += trickle_every;
      }
      ssize_t n = ::recv(socket.native_handle(), &byte, 1, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
  }
  // Whether the peer closed or reset the connection; reads nothing.
  bool Ended() {
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
};

template <class Condition>
bool Eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class HttpServerLimitsTest : public ::testing::Test {
 protected:
  LoopbackServer server_;

  Flag parked_;  // set each time a "Park" call is parked
  std::mutex parked_lock_;
  std::vector<std::shared_ptr<DelayedCall>> parked_calls_;  // guarded by parked_lock_

  // The header by which a test request says it carries a logged-in session.
  static constexpr const char* kLoggedIn = "X-Test-Login: yes\r\n";
  static bool LoginByTestHeader(const boost::beast::http::fields& headers) {
    auto it = headers.find("X-Test-Login");
    return it != headers.end() && it->value() == "yes";
  }

  void SetUp() override {
    server_.group.RegisterFunction(
        "Echo", [](ServerConnection&, FunctionCall& p, Value& r) { r = Value::Text(p.AsText("t")); });
    // Parked for a minute (its session kept for ten) unless woken; answers "woken".
    server_.group.RegisterFunction("Park", [this](ServerConnection& s, FunctionCall& p, Value& r) {
      if (p.AsBoolean("again")) {
        r = Value::Text("woken");
        return;
      }
      s.session()->SetKeepAlive(600);
      auto again = p.Copy();
      again.SetBoolean("again", true);
      auto call = PrepareDelayedCall(60000, std::move(again), *server_.group.FindFunction("Park"));
      PostDelayedCall(s, call);
      {
        std::lock_guard lock(parked_lock_);
        parked_calls_.push_back(call);
      }
      parked_.Set();
    });
  }
  // A call on a fresh connection answers as it should.
  unsigned CallStatus(const std::string& from = "") {
    auto call = Fn("Echo");
    call.SetText("t", "hi");
    RawAnswer answer = SendRaw(server_.Port(), PostCall(call), from);
    if (answer.status == 200) {
      EXPECT_EQ(Unpack(answer.body).AsText(), "hi");
    }
    return answer.status;
  }
  // The text of the next answer on a kept connection; "" when none comes.
  static std::string ReadAnswer(RawConnection& connection) {
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> answer;
    boost::system::error_code ec;
    timeval tv{10, 0};
    setsockopt(connection.socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    boost::beast::http::read(connection.socket, buffer, answer, ec);
    timeval short_wait{0, 200000};
    setsockopt(connection.socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);
    if (ec || answer.result_int() != 200) return {};
    return Unpack(answer.body()).AsText();
  }
};

TEST_F(HttpServerLimitsTest, HeaderSentTooSlowlyIsClosedWhileOthersAreServed) {
  server_.server.timeout.header_read = 2;
  ASSERT_TRUE(server_.server.Listen());
  RawConnection slow(server_.Port());
  slow.Send("POST /$rdgate HTTP/1.1\r\nHost: a\r\n");
  EXPECT_EQ(CallStatus(), 200u);
  // A byte every second does not keep it open: the deadline counts from the
  // header's first byte, not from the last one.
  EXPECT_TRUE(slow.ClosedWithin(kWait, "X", std::chrono::seconds(1)));
  EXPECT_EQ(CallStatus(), 200u);
}

TEST_F(HttpServerLimitsTest, IdleConnectionsOfOneAddressAreCappedOldestFirst) {
  server_.server.connection_limits.idle_per_address = 3;
  ASSERT_TRUE(server_.server.Listen());
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server_.Port()));
    size_t expected = std::min(i + 1, 3);
    // Each is counted idle before the next connects, so "oldest" is well defined.
    ASSERT_TRUE(Eventually([&] {
      return server_.server.ConnectionCount() == expected && server_.server.IdleConnectionCount() == expected;
    })) << i;
  }
  EXPECT_TRUE(idle[0]->ClosedWithin(kWait));
  EXPECT_TRUE(idle[1]->ClosedWithin(kWait));
  EXPECT_FALSE(idle[4]->ClosedWithin(std::chrono::seconds(1)));
  // The newest still gets its answer; so does another address, which has room of its own.
  auto call = Fn("Echo");
  call.SetText("t", "late");
  idle[4]->Send(PostCall(call));
  EXPECT_FALSE(idle[4]->ClosedWithin(std::chrono::seconds(1)));
  EXPECT_EQ(CallStatus("127.0.0.2"), 200u);
}

TEST_F(HttpServerLimitsTest, AtTheTotalANewcomerTakesThePlaceOfAStranger) {
  server_.server.connection_limits.total = 4;
  server_.server.connection_limits.idle_per_address = 0;
  server_.server.connection_limits.reading_per_address = 0;
  ASSERT_TRUE(server_.server.Listen());
  // The oldest connection holds a parked call: it is never closed for room.
  // The next one had a call answered and waits for another, as a
  // participant's spare connection does: it goes after those that never sent
  // a request, however long it has waited.
  RawConnection parking(server_.Port());
  parking.Send(PostCall(Fn("Park")));
  ASSERT_TRUE(parked_.WaitFor());
  RawConnection served(server_.Port());
  auto echo = Fn("Echo");
  echo.SetText("t", "x");
  served.Send(PostCall(echo));
  // Its answer came (so it is idle after a request, not before it).
  ASSERT_TRUE(Eventually([&] {
    char byte;
    return ::recv(served.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }));
  ASSERT_TRUE(Eventually([&] { return server_.server.IdleConnectionCount() == 1; }));
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server_.Port()));
    ASSERT_TRUE(Eventually([&] { return server_.server.IdleConnectionCount() == size_t(i) + 2; })) << i;
  }
  ASSERT_EQ(server_.server.ConnectionCount(), 4u);

  // Each newcomer is answered; the longest idle connections make room, in order.
  EXPECT_EQ(CallStatus(), 200u);
  EXPECT_TRUE(idle[0]->ClosedWithin(kWait));
  ASSERT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 3; }));
  idle.push_back(std::make_unique<RawConnection>(server_.Port()));
  ASSERT_TRUE(Eventually(
      [&] { return server_.server.ConnectionCount() == 4 && server_.server.IdleConnectionCount() == 3; }));
  EXPECT_EQ(CallStatus(), 200u);
  EXPECT_TRUE(idle[1]->ClosedWithin(kWait));
  EXPECT_FALSE(idle[2]->Ended());
  EXPECT_FALSE(served.Ended());

  // A request whose header is still arriving makes room as an idle one does:
  // the oldest that never sent a whole request first, the served one last.
  ASSERT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 3; }));
  idle[2]->Send("POST /$rdgate HTTP/1.1\r\n");
  ASSERT_TRUE(Eventually([&] { return server_.server.IdleConnectionCount() == 1; }));
  RawConnection reading(server_.Port());
  reading.Send("POST /$rdgate HTTP/1.1\r\n");
  // Counted from its admission on, so both counts at once say it was read.
  ASSERT_TRUE(Eventually(
      [&] { return server_.server.ConnectionCount() == 4 && server_.server.IdleConnectionCount() == 1; }));
  // Each place a stranger leaves is taken by another parked call, so the
  // next newcomer again finds the total reached.
  std::vector<std::unique_ptr<RawConnection>> parked_too;
  auto park_another = [&] {
    const int parked = parked_.Count();
    parked_too.push_back(std::make_unique<RawConnection>(server_.Port()));
    parked_too.back()->Send(PostCall(Fn("Park")));
    ASSERT_TRUE(parked_.WaitFor(parked + 1));
    ASSERT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 4; }));
  };
  EXPECT_EQ(CallStatus(), 200u);
  EXPECT_TRUE(idle[2]->ClosedWithin(kWait));
  ASSERT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 3; }));
  park_another();
  EXPECT_EQ(CallStatus(), 200u);
  EXPECT_TRUE(reading.ClosedWithin(kWait));
  EXPECT_FALSE(served.Ended());
  ASSERT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 3; }));
  park_another();
  EXPECT_EQ(CallStatus(), 200u);
  EXPECT_TRUE(served.ClosedWithin(kWait));

  // With only requests being handled (parked calls), a newcomer is refused,
  // and the parked call is answered as ever.
  ASSERT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 3; }));
  park_another();
  EXPECT_EQ(CallStatus(), 503u);
  {
    std::lock_guard lock(parked_lock_);
    for (auto& call : parked_calls_) call->WakeUp();
  }
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> answer;
  boost::system::error_code ec;
  parking.socket.non_blocking(false);
  timeval tv{10, 0};
  setsockopt(parking.socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::beast::http::read(parking.socket, buffer, answer, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(Unpack(answer.body()).AsText(), "woken");
}

TEST_F(HttpServerLimitsTest, RoomIsMadeAtTheAddressWithTheMostStrangers) {
  server_.server.connection_limits.total = 4;
  server_.server.connection_limits.idle_per_address = 0;
  server_.server.connection_limits.reading_per_address = 0;
  ASSERT_TRUE(server_.server.Listen());
  RawConnection alone(server_.Port(), "127.0.0.2");
  ASSERT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 1; }));
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 3; ++i) {
    crowd.push_back(std::make_unique<RawConnection>(server_.Port(), "127.0.0.3"));
    crowd.back()->Send("GET /");
    ASSERT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == size_t(i) + 2; })) << i;
  }
  ASSERT_TRUE(Eventually([&] { return server_.server.IdleConnectionCount() == 1; }));
  // The connection of 127.0.0.2 is the oldest, but 127.0.0.3 holds the most.
  EXPECT_EQ(CallStatus("127.0.0.4"), 200u);
  EXPECT_TRUE(crowd[0]->ClosedWithin(kWait));
  EXPECT_FALSE(crowd[1]->Ended());
  EXPECT_FALSE(alone.Ended());
}

TEST_F(HttpServerLimitsTest, ConnectionsBeyondTheTotalAreRefusedWith503) {
  server_.server.connection_limits.total = 4;
  server_.server.connection_limits.idle_per_address = 0;
  server_.server.connection_limits.reading_per_address = 0;
  server_.server.connection_limits.close_idle_for_room = false;
  ASSERT_TRUE(server_.server.Listen());
  // Each holds a request being read, and none is closed to make room.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConnection>(server_.Port()));
    held.back()->Send("POST /$rdgate HTTP/1.1\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 4; }));
  EXPECT_EQ(CallStatus(), 503u);
  held.pop_back();
  ASSERT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 3; }));
  EXPECT_EQ(CallStatus(), 200u);
}

TEST_F(HttpServerLimitsTest, AtTheTotalOnlyRequestsWithASessionUseTheReserve) {
  server_.server.connection_limits.total = 3;
  server_.server.connection_limits.reserved_for_sessions = 2;
  server_.server.connection_limits.idle_per_address = 0;
  server_.server.connection_limits.close_idle_for_room = false;
  server_.server.timeout.header_read = 1;
  server_.server.carries_login = LoginByTestHeader;
  ASSERT_TRUE(server_.server.Listen());
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConnection>(server_.Port()));
  ASSERT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 3; }));

  auto call = Fn("Echo");
  call.SetText("t", "in");
  EXPECT_EQ(SendRaw(server_.Port(), PostCall(call)).status, 503u);
  RawAnswer vouched = SendRaw(server_.Port(), PostCall(call, kLoggedIn));
  EXPECT_EQ(vouched.status, 200u);
  ASSERT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 3; }));
  // A newcomer in the reserve that says nothing is closed after the header time-out, even though
  // idle connections are not limited.
  RawConnection silent(server_.Port());
  EXPECT_TRUE(silent.ClosedWithin(kWait));
  ASSERT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 3; }));
  // Strangers that fill the reserve cannot hold it: a logged-in newcomer
  // takes the place of the oldest of them; another stranger is refused.
  RawConnection a(server_.Port()), b(server_.Port());
  ASSERT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 5; }));
  EXPECT_EQ(SendRaw(server_.Port(), PostCall(call, kLoggedIn)).status, 200u);
  EXPECT_TRUE(a.ClosedWithin(kWait));
  EXPECT_EQ(SendRaw(server_.Port(), PostCall(call)).status, 503u);
}

// Floods of connections from the address of a logged-in client, as from a
// program on the presenter's own computer: the client's connection stays and
// is served, and newcomers from that address and from others get in.
TEST_F(HttpServerLimitsTest, LoggedInConnectionOutlivesFloodsFromItsOwnAddress) {
  server_.server.carries_login = LoginByTestHeader;
  server_.server.timeout.header_read = 60;  // the flood's headers stay unfinished throughout
  ASSERT_TRUE(server_.server.Listen());
  auto echo = Fn("Echo");
  echo.SetText("t", "host");
  RawConnection host(server_.Port());
  const size_t per_address = server_.server.connection_limits.idle_per_address;
  ASSERT_EQ(per_address, server_.server.connection_limits.reading_per_address);
  struct Flood {
    const char* what;
    size_t connections;
    std::string first_bytes;  // sent at once; none: idle
  };
  for (const Flood& flood : {Flood{"40 idle", 40, ""}, Flood{"500 idle", 500, ""},
                             Flood{"1,100 slow headers", 1100, "POST /$rdgate HTTP/1.1\r\nHost: a\r\n"}}) {
    SCOPED_TRACE(flood.what);
    host.Send(PostCall(echo, kLoggedIn));
    ASSERT_EQ(ReadAnswer(host), "host");
    std::vector<std::unique_ptr<RawConnection>> strangers;
    for (size_t i = 0; i < flood.connections; ++i) {
      strangers.push_back(std::make_unique<RawConnection>(server_.Port()));
      if (!flood.first_bytes.empty()) strangers.back()->Send(flood.first_bytes);
    }
    // Past the cap of the address, its oldest strangers were closed.
    auto ended = [&] {
      return std::count_if(strangers.begin(), strangers.end(), [](auto& c) { return c->Ended(); });
    };
    ASSERT_TRUE(Eventually([&] {
      return size_t(ended()) == flood.connections - std::min(flood.connections, per_address);
    })) << ended();
    // A newcomer from the flooded address and one from another get in, and
    // the logged-in connection is still there and served.
    EXPECT_EQ(CallStatus(), 200u);
    EXPECT_EQ(CallStatus("127.0.0.2"), 200u);
    EXPECT_FALSE(host.Ended());
    host.Send(PostCall(echo, kLoggedIn));
    EXPECT_EQ(ReadAnswer(host), "host");
    strangers.clear();
    ASSERT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 1; }));
  }
}

// Handshakes as fast as 8 connections of one address can make them: the
// address gets its burst of new sessions, then its rate, and is refused the
// rest; another address still gets in; and the records of the sessions that
// no call followed go within seconds.
TEST_F(HttpServerLimitsTest, HandshakeFloodFromOneAddressIsHeldToItsRateAndItsRecordsExpire) {
  server_.module.encryption_key = 16;
  server_.module.force_encryption = true;
  server_.module.handshake_session_live = 3;  // outlives the flood's last accepted handshake, then goes
  ASSERT_TRUE(server_.server.Listen());
  wire::KeyPair key;
  const std::string handshake = "POST /$rdgate HTTP/1.1\r\nHost: a\r\n" + std::string(wire::kKeyHeader) +
                                ": " + key.PublicKeyHex() + "\r\nContent-Length: 0\r\n\r\n";
  std::atomic<int> accepted{0}, refused{0}, refusals_held{0};
  std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> flood;
  for (int i = 0; i < 8; ++i)
    flood.emplace_back([&] {
      // Asks again at once on the same connection, and on a new one when the server closes it.
      while (!stop) {
        RawConnection connection(server_.Port(), "127.0.0.2");
        timeval tv{5, 0};
        setsockopt(connection.socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        boost::beast::flat_buffer buffer;
        while (!stop) {
          const auto asked = std::chrono::steady_clock::now();
          connection.Send(handshake);
          boost::beast::http::response<boost::beast::http::string_body> answer;
          boost::system::error_code ec;
          boost::beast::http::read(connection.socket, buffer, answer, ec);
          if (ec) break;
          if (answer.result_int() == 200) {
            ++accepted;
            continue;
          }
          ++refused;
          // A refusal says when to ask again, and comes no sooner than that, on a connection that closes.
          EXPECT_EQ(answer[boost::beast::http::field::retry_after], "1");
          if (std::chrono::steady_clock::now() - asked >= std::chrono::milliseconds(900)) ++refusals_held;
          EXPECT_FALSE(answer.keep_alive());
          break;
        }
      }
    });
  EXPECT_TRUE(Eventually([&] { return refused >= 16; }));
  EXPECT_EQ(SendRaw(server_.Port(), handshake).status, 200u);
  stop = true;
  for (std::thread& t : flood) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(accepted,
            server_.module.new_sessions_burst + server_.module.new_sessions_per_second * seconds + 1)
      << "in " << seconds << " s";
  EXPECT_GE(accepted, server_.module.new_sessions_burst);
  EXPECT_EQ(refusals_held, refused);
  EXPECT_GT(server_.module.SessionCount(), 0u);
  EXPECT_TRUE(Eventually([&] { return server_.module.SessionCount() == 0; }))
      << server_.module.SessionCount();
}

// Refusals waiting out their second count as idle strangers of their address: past its idle cap
// the oldest goes unanswered, so one address cannot pile up waiting connections.
TEST_F(HttpServerLimitsTest, RefusalsWaitingTheirSecondAreHeldToTheIdleCapOfTheirAddress) {
  server_.module.encryption_key = 16;
  server_.module.force_encryption = true;
  server_.module.new_sessions_burst = 1;
  server_.module.new_sessions_per_second = 0.001;
  server_.server.connection_limits.idle_per_address = 4;
  ASSERT_TRUE(server_.server.Listen());
  wire::KeyPair key;
  const std::string handshake = "POST /$rdgate HTTP/1.1\r\nHost: a\r\n" + std::string(wire::kKeyHeader) +
                                ": " + key.PublicKeyHex() + "\r\nContent-Length: 0\r\n\r\n";
  std::vector<std::future<unsigned>> answers;
  for (int i = 0; i < 12; ++i)
    answers.push_back(std::async(std::launch::async,
                                 [&] { return SendRaw(server_.Port(), handshake, "127.0.0.2").status; }));
  int accepted = 0, refused = 0, closed = 0;
  for (auto& answer : answers) {
    const unsigned status = answer.get();
    ++(status == 200 ? accepted : status == 503 ? refused : closed);
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_LE(refused, 4);
  EXPECT_EQ(accepted + refused + closed, 12);
}

TEST_F(HttpServerLimitsTest, PlainCallToASealedOnlyServerLeavesNoSession) {
  server_.module.encryption_key = 16;
  server_.module.force_encryption = true;
  ASSERT_TRUE(server_.server.Listen());
  for (int i = 0; i < 3; ++i) {
    auto call = Fn("Echo");
    call.SetText("t", "hi");
    RawAnswer answer = SendRaw(server_.Port(), PostCall(call));
    EXPECT_EQ(answer.status, wire::kStatusCryptRefused);
    EXPECT_TRUE(answer.headers[wire::kSessionHeader].empty());
  }
  EXPECT_EQ(server_.module.SessionCount(), 0u);
}

TEST_F(HttpServerLimitsTest, PeerThatStopsReadingIsClosedAndItsSessionEndsSoon) {
  server_.server.timeout.send_stall = 1;
  server_.server.timeout.unacknowledged = 0;  // the write's own time-out, whatever the system does
  server_.module.lost_peer_keep_alive = 1;
  Flag closed;
  std::string reason;
  server_.module.on_session_close = [&](Session& session) {
    reason = session.LostPeerReason();
    closed.Set();
  };
  // An answer far larger than what both systems' buffers take in.
  server_.group.RegisterFunction("Big", [](ServerConnection& s, FunctionCall&, Value& r) {
    s.session()->SetKeepAlive(600);
    r = Value::Text(std::string(16u << 20, 'x'));
  });
  ASSERT_TRUE(server_.server.Listen());
  RawConnection stalled(server_.Port(), "", 4096);
  stalled.Send(PostCall(Fn("Big")));
  ASSERT_TRUE(Eventually([&] { return server_.module.SessionCount() == 1; }));
  // It reads nothing: the connection goes, and the session (kept ten minutes
  // otherwise) a second later.
  ASSERT_TRUE(closed.WaitFor());
  EXPECT_NE(reason.find("stopped reading"), std::string::npos) << reason;
  EXPECT_EQ(server_.module.SessionCount(), 0u);
  EXPECT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 0; }));
  EXPECT_EQ(CallStatus(), 200u);
}

TEST_F(HttpServerLimitsTest, SlowReaderOfALongAnswerIsNotCut) {
  // The write's time-out counts from its last progress: an answer that takes
  // longer than that in all, read steadily, arrives whole.
  server_.server.timeout.send_stall = 2;
  const size_t size = 8u << 20;
  server_.group.RegisterFunction(
      "Big", [&](ServerConnection&, FunctionCall&, Value& r) { r = Value::Text(std::string(size, 'x')); });
  ASSERT_TRUE(server_.server.Listen());
  RawConnection reader(server_.Port(), "", 4096);
  reader.Send(PostCall(Fn("Big")));
  timeval tv{10, 0};
  setsockopt(reader.socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Read in small pieces, spread over about 5 s however fast the machine is.
  const auto start = std::chrono::steady_clock::now();
  size_t received = 0;
  std::array<char, 16384> chunk;
  while (received < size) {
    std::this_thread::sleep_until(start + std::chrono::seconds(5) * received / size);
    const ssize_t n = ::recv(reader.socket.native_handle(), chunk.data(), chunk.size(), 0);
    ASSERT_GT(n, 0) << "closed after " << received << " bytes";
    received += static_cast<size_t>(n);
  }
}

TEST_F(HttpServerLimitsTest, ClientThatVanishesWhileItsCallIsParkedIsFoundByKeepAliveProbes) {
  server_.server.timeout.keep_alive_idle = 1;
  server_.server.timeout.keep_alive_interval = 1;
  server_.server.timeout.keep_alive_probes = 2;
  server_.module.lost_peer_keep_alive = 1;
  Flag closed;
  std::string reason;
  server_.module.on_session_close = [&](Session& session) {
    reason = session.LostPeerReason();
    closed.Set();
  };
  ASSERT_TRUE(server_.server.Listen());
  RawConnection client(server_.Port());
  client.Send(PostCall(Fn("Park")));
  ASSERT_TRUE(parked_.WaitFor());
  // Gone without a word: a socket closed in repair mode sends neither FIN nor
  // RST, so only the server's probes can find that nobody is there (here the
  // peer's system answers a probe with a reset; on a real network the probes
  // go unanswered).
  const int on = 1;
  if (setsockopt(client.socket.native_handle(), IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0)
    GTEST_SKIP() << "closing a socket silently needs CAP_NET_ADMIN";
  client.socket.close();
  // The parked call (a minute) and its session (ten) end within seconds.
  ASSERT_TRUE(closed.WaitFor());
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(server_.module.ParkedCallCount(), 0u);
  EXPECT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 0; }));
}

}  // namespace
}  // namespace konvero::pack::testing
