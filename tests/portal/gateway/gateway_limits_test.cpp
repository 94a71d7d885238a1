// The gateway against floods of connections and handshakes: the logged-in
// participants' connections are the server's trusted kind (the presenter's
// own desktop host reaches the gateway from 127.0.0.1, as any local program
// does), and many participants behind one address can still join.
#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include "pack/remote_wire.h"
#include "tests/portal/gateway/gateway_test_support.h"

namespace konvero::portal::gateway::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using pack::testing::kWait;

template <class Condition>
bool Eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Connections from 127.0.0.1 that send `first_bytes` (none: they stay idle) and nothing more.
class Flood {
 public:
  Flood(uint16_t port, size_t count, const std::string& first_bytes = "") {
    for (size_t i = 0; i < count; ++i) {
      auto& socket = sockets_.emplace_back(std::make_unique<tcp::socket>(io_));
      socket->connect({asio::ip::make_address("127.0.0.1"), port});
      boost::system::error_code ec;
      if (!first_bytes.empty()) asio::write(*socket, asio::buffer(first_bytes), ec);
    }
  }
  // How many of them the gateway closed.
  size_t Closed() const {
    return std::count_if(sockets_.begin(), sockets_.end(), [](const auto& socket) {
      char byte;
      ssize_t n = ::recv(socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    });
  }
  size_t Size() const { return sockets_.size(); }

 private:
  asio::io_context io_;
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
};

class GatewayLimitsTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    // Watch which connections the server closes.
    gateway_.StopListen();
    pack::HttpServer& server = gateway_.InternalHttpServer();
    server.on_connect = [this](pack::ServerConnection& c) {
      std::lock_guard lock(open_lock_);
      open_.insert(&c);
    };
    server.on_disconnect = [this](pack::ServerConnection& c) {
      std::lock_guard lock(open_lock_);
      open_.erase(&c);
      if (watched_.erase(&c)) ++watched_closed_;
    };
    ASSERT_TRUE(gateway_.Listen());
  }
  // From now on, counts those open now that are closed.
  void WatchOpenConnections() {
    std::lock_guard lock(open_lock_);
    watched_ = open_;
    watched_closed_ = 0;
  }
  size_t WatchedClosed() {
    std::lock_guard lock(open_lock_);
    return watched_closed_;
  }
  unsigned StatusPage() {
    return pack::testing::SendRaw(Port(), "GET /status HTTP/1.1\r\nHost: x\r\n\r\n").status;
  }

  std::mutex open_lock_;  // guards the three below
  std::set<const pack::ServerConnection*> open_, watched_;
  size_t watched_closed_ = 0;
};

TEST_F(GatewayLimitsTest, LoggedInConnectionsOutliveFloodsFromTheirAddressAndOthersStillJoin) {
  auto host = NewClient("host");
  auto bob = NewClient("bob");
  ASSERT_EQ(host->Login(), "");
  ASSERT_EQ(bob->Login(), "");
  const size_t per_address = gateway_.InternalHttpServer().connection_limits.idle_per_address;
  int round = 0;
  struct Kind {
    const char* what;
    size_t connections;
    std::string first_bytes;
  };
  for (const Kind& kind : {Kind{"40 idle", 40, ""}, Kind{"500 idle", 500, ""},
                           Kind{"1,100 slow headers", 1100, "GET /status HTTP/1.1\r\nHost: x\r\n"}}) {
    SCOPED_TRACE(kind.what);
    ++round;
    // The host's and bob's connections, kept alive between calls.
    EXPECT_EQ(host->Put(DataTo("bob", pack::Value::Integer(round))).Kind(), pack::ValueKind::kNull);
    ASSERT_EQ(From(bob->Receive(), "host").Count(), 1u);
    WatchOpenConnections();
    Flood flood(Port(), kind.connections, kind.first_bytes);
    ASSERT_TRUE(Eventually([&] {
      return flood.Closed() == kind.connections - std::min(kind.connections, per_address);
    })) << flood.Closed();
    // The status page answers, a newcomer joins, and the relay goes on over the same connections.
    EXPECT_EQ(StatusPage(), 200u);
    auto carol = NewClient("carol-" + std::to_string(round));
    EXPECT_EQ(carol->Login(), "");
    EXPECT_EQ(host->Put(DataTo("bob", pack::Value::Integer(round))).Kind(), pack::ValueKind::kNull);
    EXPECT_EQ(From(bob->Receive(), "host").Count(), 1u);
    EXPECT_EQ(WatchedClosed(), 0u);
  }
}

TEST_F(GatewayLimitsTest, HandshakesThatNoLoginFollowsExpireWhileLoginsStay) {
  gateway_.server_module().handshake_session_live = 1;
  auto host = NewClient("host");
  ASSERT_EQ(host->Login(), "");
  pack::wire::KeyPair key;
  const std::string handshake = "POST /$rdgate HTTP/1.1\r\nHost: a\r\n" +
                                std::string(pack::wire::kKeyHeader) + ": " + key.PublicKeyHex() +
                                "\r\nContent-Length: 0\r\n\r\n";
  // More than the burst of one address: the rest is refused.
  const auto burst = static_cast<size_t>(gateway_.server_module().new_sessions_burst);
  // All at once: a refusal's answer waits a second, while the bucket fills again.
  std::vector<std::future<unsigned>> answers;
  for (size_t i = 0; i < burst + 20; ++i)
    answers.push_back(std::async(
        std::launch::async, [&] { return pack::testing::SendRaw(Port(), handshake, "127.0.0.2").status; }));
  size_t accepted = 0, refused = 0;
  for (auto& answer : answers) ++(answer.get() == 200 ? accepted : refused);
  EXPECT_GE(refused, 10u);
  EXPECT_GE(accepted, burst);
  // Another address joins meanwhile; the records of the handshakes go, the logins stay.
  auto bob = NewClient("bob");
  EXPECT_EQ(bob->Login(), "");
  EXPECT_TRUE(Eventually([&] { return gateway_.server_module().SessionCount() == 2; }))
      << gateway_.server_module().SessionCount();
  EXPECT_EQ(gateway_.UserInfos().Count(), 2u);
  EXPECT_EQ(host->Put(DataTo("bob", pack::Value::Integer(1))).Kind(), pack::ValueKind::kNull);
  EXPECT_EQ(From(bob->Receive(), "host").Count(), 1u);
}

// A class or a guest network: dozens of participants behind one NAT address join at once.
TEST_F(GatewayLimitsTest, FiftyParticipantsFromOneAddressJoinAtOnce) {
  constexpr int kParticipants = 50;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kParticipants; ++i) clients.push_back(NewClient("p" + std::to_string(i)));
  std::vector<std::future<std::string>> logins;
  for (auto& client : clients)
    logins.push_back(std::async(std::launch::async, [&client] { return client->Login(); }));
  for (int i = 0; i < kParticipants; ++i) EXPECT_EQ(logins[i].get(), "") << i;
  EXPECT_EQ(gateway_.UserInfos().Count(), size_t(kParticipants));
}

}  // namespace
}  // namespace konvero::portal::gateway::testing
