// Limits of the HTTP server against clients that hold connections open:
// slow headers, many idle connections from one address, too many in all.
#include <gtest/gtest.h>

#include <chrono>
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

  RawConnection(uint16_t port, const std::string& from = "") {
    socket.open(tcp::v4());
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
  // sending `trickle` meanwhile every pass; false if it stays open until `wait`.
  bool ClosedWithin(std::chrono::seconds wait, const std::string& trickle = "") {
    auto deadline = std::chrono::steady_clock::now() + wait;
    char byte;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!trickle.empty()) Send(trickle);
      ssize_t n = ::recv(socket.native_handle(), &byte, 1, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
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

  void SetUp() override {
    server_.group.RegisterFunction(
        "Echo", [](ServerConnection&, FunctionCall& p, Value& r) { r = Value::Text(p.AsText("t")); });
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
};

TEST_F(HttpServerLimitsTest, HeaderSentTooSlowlyIsClosedWhileOthersAreServed) {
  server_.server.timeout.header_read = 1;
  ASSERT_TRUE(server_.server.Listen());
  RawConnection slow(server_.Port());
  slow.Send("POST /$rdgate HTTP/1.1\r\nHost: a\r\n");
  EXPECT_EQ(CallStatus(), 200u);
  // A byte now and then does not keep it open.
  EXPECT_TRUE(slow.ClosedWithin(kWait, "X"));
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

TEST_F(HttpServerLimitsTest, ConnectionsBeyondTheTotalAreRefusedWith503) {
  server_.server.connection_limits.total = 4;
  server_.server.connection_limits.idle_per_address = 0;
  ASSERT_TRUE(server_.server.Listen());
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawConnection>(server_.Port()));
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
  server_.server.timeout.header_read = 1;
  server_.server.may_use_reserve = [](const Request& r) { return r.Header("X-Test-Session") == "yes"; };
  ASSERT_TRUE(server_.server.Listen());
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConnection>(server_.Port()));
  ASSERT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 3; }));

  auto call = Fn("Echo");
  call.SetText("t", "in");
  EXPECT_EQ(SendRaw(server_.Port(), PostCall(call)).status, 503u);
  RawAnswer vouched = SendRaw(server_.Port(), PostCall(call, "X-Test-Session: yes\r\n"));
  EXPECT_EQ(vouched.status, 200u);
  ASSERT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 3; }));
  // A newcomer in the reserve that says nothing is closed after the header time-out, even though
  // idle connections are not limited.
  RawConnection silent(server_.Port());
  EXPECT_TRUE(silent.ClosedWithin(kWait));
  ASSERT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 3; }));
  // Past the reserve as well: refused at once.
  RawConnection a(server_.Port()), b(server_.Port());
  ASSERT_TRUE(Eventually([&] { return server_.server.ConnectionCount() == 5; }));
  EXPECT_EQ(SendRaw(server_.Port(), PostCall(call, "X-Test-Session: yes\r\n")).status, 503u);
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

}  // namespace
}  // namespace konvero::pack::testing
