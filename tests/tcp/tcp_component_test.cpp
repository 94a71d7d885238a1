/*
 * Tests the TCP component over real loopback sockets, then the harvester and the record decoder on
 * their own. The fixture's handlers note errors, connects, disconnects and received bytes. Errors
 * of a call are noted during the call, while the other events wait in the loop until the test runs
 * it, unless synchronizing is switched off. A test can therefore act between the arrival of data
 * and its handling.
 */
#include "tcp/tcp_component.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "local_peer.h"
#include "platform/main_thread.h"
#include "tcp/byte_ring.h"
#include "tcp/connection_record.h"
#include "tcp/data_harvester.h"
#include "tcp/string_fifo.h"
#include "tcp/wake_event.h"

namespace konvero::tcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// An upper limit, not a delay: the waits end as soon as their condition holds.
constexpr milliseconds kPatience = seconds(10);

std::vector<uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// A component on the test's main loop that records what it reports.
class ComponentTest : public ::testing::Test {
 protected:
  ComponentTest() {
    component_.set_on_error([this](TcpComponent&, int code) { errors_.push_back(code); });
    component_.set_on_client_connect([this](const std::string& id) { connected_.push_back(id); });
    component_.set_on_client_disconnect([this](const std::string& id) { disconnected_.push_back(id); });
    // Reads once per event and appends, so a long answer may come in several events and still be
    // compared as one string.
    component_.set_on_receive([this](TcpComponent& sender) {
      EXPECT_EQ(&sender, &component_);
      EXPECT_TRUE(loop_.IsMainThread());
      ++receive_events_;
      std::vector<uint8_t> chunk = sender.Read();
      received_.append(chunk.begin(), chunk.end());
    });
  }

  bool RunUntil(const std::function<bool()>& done) { return loop_.RunUntil(done, kPatience); }

  // Declared before the component, which is built with it, so that the loop is also destroyed
  // after it.
  platform::EventLoopDispatcher loop_;
  TcpComponent component_{loop_};
  std::vector<int> errors_;
  std::vector<std::string> connected_;
  std::vector<std::string> disconnected_;
  std::string received_;
  int receive_events_ = 0;
};

TEST(TcpComponentSettingsTest, BufferSizeIsAPowerOfTwoOfAtLeast512) {
  platform::EventLoopDispatcher loop;
  TcpComponent component(loop);
  EXPECT_EQ(component.buffer_size(), 65536u);
  // Values are rounded up to a power of two and then held to the minimum: 100 would round to 128
  // but gives 512, and 65537 gives 131072.
  const std::pair<size_t, size_t> cases[] = {{0, 512},    {100, 512},     {511, 512},
                                             {513, 1024}, {65536, 65536}, {65537, 131072}};
  for (auto [value, stored] : cases) {
    component.set_buffer_size(value);
    EXPECT_EQ(component.buffer_size(), stored) << value;
  }
}

TEST(TcpComponentSettingsTest, ErrorTextsNameTheirCause) {
  EXPECT_EQ(TcpComponent::ErrorMessage(TcpComponent::kNotOpen), "The TCP component is not open");
  EXPECT_EQ(TcpComponent::ErrorMessage(TcpComponent::kNoSuchConnection), "There is no such connection");
  EXPECT_NE(TcpComponent::ErrorMessage(kConnectTimedOut).find("timed out"), std::string::npos);
  // Codes that are not the component's own are system error numbers and take the system's text.
  EXPECT_EQ(TcpComponent::ErrorMessage(ECONNREFUSED), std::system_category().message(ECONNREFUSED));
}

TEST_F(ComponentTest, CallsOnAClosedComponentReportNotOpen) {
  EXPECT_TRUE(component_.Connect("127.0.0.1", "80").empty());
  component_.Send("127.0.0.1:80", Bytes("x"));
  EXPECT_TRUE(component_.Read().empty());
  // One error for each of the three calls, and -1 is kNotOpen. With a handler set the calls return
  // empty results instead of throwing.
  EXPECT_EQ(errors_, (std::vector<int>{-1, -1, -1}));

  // Without an error handler the same errors are raised with their text.
  component_.set_on_error(nullptr);
  try {
    component_.Read();
    FAIL() << "no exception";
  } catch (const TcpError& error) {
    EXPECT_EQ(error.code(), TcpComponent::kNotOpen);
    EXPECT_STREQ(error.what(), "The TCP component is not open");
  }
}

TEST_F(ComponentTest, SendsToAnEmptyOrUnknownIdReportNoSuchConnection) {
  component_.Open();
  // An empty id gets no special meaning; it fails like an unknown one, with -2.
  component_.Send("", Bytes("x"));
  component_.Send("192.0.2.1:80", Bytes("x"));
  EXPECT_EQ(errors_, (std::vector<int>{-2, -2}));
}

TEST_F(ComponentTest, ConnectFailuresReportTheSystemError) {
  component_.Open();
  int refused_port;
  {
    // Borrows a port from the system and gives it back at the end of the block, which leaves a
    // number nobody listens on.
    LocalPeer closed_again;
    refused_port = std::stoi(closed_again.port());
  }
  EXPECT_TRUE(component_.Connect("127.0.0.1", std::to_string(refused_port)).empty());
  EXPECT_TRUE(component_.Connect("not an address", "80").empty());
  EXPECT_TRUE(component_.Connect("127.0.0.1", "99999").empty());
  // The port 99999 is above 65535, so it is refused as an invalid argument, like the text that is
  // no address.
  EXPECT_EQ(errors_, (std::vector<int>{ECONNREFUSED, EINVAL, EINVAL}));
  // A failed connect leaves the component open for further ones.
  EXPECT_TRUE(component_.active());
}

// Connections to a listener that never accepts: once its queue is full the
// next connect gets no answer.
class SilentListener {
 public:
  // Fills the queue of a listener with the smallest backlog. How many connections fit is up to the
  // system, so it tries up to 64 and stops at the first that gets no answer within 300 ms.
  SilentListener() : peer_(0) {
    for (int attempt = 0; attempt < 64; ++attempt) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(std::stoi(peer_.port())));
      // Kept open until the destructor, since closing a filler could free its place. It is stored
      // before the connect so that the early return does not lose it.
      fillers_.push_back(fd);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) continue;
      pollfd wait{fd, POLLOUT, 0};
      if (poll(&wait, 1, 300) == 0) {
        full_ = true;
        return;
      }
    }
  }
  ~SilentListener() {
    for (int fd : fillers_) close(fd);
  }
  bool full() const { return full_; }
  std::string port() const { return peer_.port(); }

 private:
  LocalPeer peer_;
  std::vector<int> fillers_;
  bool full_ = false;
};

TEST_F(ComponentTest, AConnectWithoutAnswerFailsAfterSecondsToConnect) {
  SilentListener silent;
  // Without a full queue the connect would succeed and the test would say nothing about the time
  // limit.
  ASSERT_TRUE(silent.full()) << "the listener's queue never filled";
  component_.set_seconds_to_connect(1);
  component_.Open();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(component_.Connect("127.0.0.1", silent.port()).empty());
  // The limit is one second; 900 ms leaves some room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(900));
  EXPECT_EQ(errors_, std::vector<int>{kConnectTimedOut});
}

TEST_F(ComponentTest, CloseEndsAPendingConnect) {
  SilentListener silent;
  ASSERT_TRUE(silent.full());
  // Ten minutes, so that a prompt return can only come from Close.
  component_.set_seconds_to_connect(600);
  component_.Open();
  std::atomic<bool> returned = false;
  std::thread connecting([&] {
    // Without a handler the failure is thrown on this thread and caught below, instead of being
    // written into the fixture's error list from here.
    component_.set_on_error(nullptr);
    try {
      component_.Connect("127.0.0.1", silent.port());
    } catch (const TcpError&) {
    }
    returned = true;
  });
  // Gives the other thread time to get into Connect before the close.
  std::this_thread::sleep_for(milliseconds(50));
  component_.Close();
  connecting.join();
  EXPECT_TRUE(returned);
}

TEST_F(ComponentTest, AConnectionCarriesBytesBothWaysAndReportsItsEnd) {
  LocalPeer peer;
  component_.Open();
  std::string id = component_.Connect("127.0.0.1", peer.port());
  // The id is the remote address and port. The system completes the connection from the listen
  // queue, so Connect returns before the peer calls Accept.
  ASSERT_EQ(id, "127.0.0.1:" + peer.port()) << (errors_.empty() ? 0 : errors_[0]);
  ASSERT_TRUE(peer.Accept());
  EXPECT_TRUE(RunUntil([&] { return connected_.size() == 1; }));
  EXPECT_EQ(connected_[0], id);

  component_.Send(id, Bytes("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(peer.ReceiveUntil("\r\n\r\n"), "GET / HTTP/1.1\r\n\r\n");

  // Longer than the default buffer of 65536 bytes and with every byte value in it, zero included,
  // so both growth and binary content are covered.
  std::string answer(100000, '\0');
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>(i % 256);
  peer.Send(answer);
  EXPECT_TRUE(RunUntil([&] { return received_.size() >= answer.size(); }));
  EXPECT_TRUE(received_ == answer) << received_.size() << " bytes came";
  EXPECT_GE(receive_events_, 1);
  // Reading with nothing waiting gives an empty result and no error while the component is open;
  // the error list at the end would show one.
  EXPECT_TRUE(component_.Read().empty());

  peer.CloseConnection();
  EXPECT_TRUE(RunUntil([&] { return disconnected_.size() == 1; }));
  EXPECT_EQ(disconnected_[0], id);
  component_.Send(id, Bytes("late"));  // the connection is gone
  EXPECT_EQ(errors_, std::vector<int>{-2});
}

TEST_F(ComponentTest, AChunkThatArrivesAfterCloseIsNotRead) {
  LocalPeer peer;
  component_.Open();
  std::string id = component_.Connect("127.0.0.1", peer.port());
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(peer.Accept());
  // Takes the connect event out of the queue, so that the next pending event can only stem from
  // the data.
  EXPECT_TRUE(RunUntil([&] { return connected_.size() == 1; }));
  peer.Send("late answer");
  // Wait until the harvester has queued its receive event, then close first.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (loop_.PendingCount() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(1));
  component_.Close();
  loop_.ProcessPending();
  // The queued event still runs once, but the Read in its handler finds the component closed: it
  // returns nothing and reports kNotOpen.
  EXPECT_EQ(receive_events_, 1);
  EXPECT_TRUE(received_.empty());
  EXPECT_EQ(errors_, std::vector<int>{TcpComponent::kNotOpen});
}

TEST_F(ComponentTest, WithoutSynchronizeTheReceiveEventRunsOnTheHarvester) {
  LocalPeer peer;
  std::atomic<int> off_main = 0;
  component_.set_on_receive([&](TcpComponent& sender) {
    // Counts only events that run off the main thread and bring bytes; the single byte sent can
    // make that happen just once.
    if (!loop_.IsMainThread() && !sender.Read().empty()) ++off_main;
  });
  component_.set_use_synchronize(false);
  component_.Open();
  ASSERT_FALSE(component_.Connect("127.0.0.1", peer.port()).empty());
  ASSERT_TRUE(peer.Accept());
  peer.Send("x");
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (off_main == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(off_main, 1);
  // The counter is a local that the handler refers to, while the component belongs to the fixture
  // and lives longer, so it is closed here.
  component_.Close();
}

// The harvester turns one record of 100,000 bytes into one item that gives
// every byte back, and the record after it stays intact.
TEST(DataHarvesterTest, AHundredThousandByteChunkArrivesWhole) {
  platform::EventLoopDispatcher loop;
  ByteRing ring(512);
  StringFifo out(512);
  WakeEvent read_event;
  std::atomic<int> ready = 0;
  // Declared after the ring, the output and the event it refers to, so it is destroyed before
  // them. The callback runs on the harvester's thread, which is why the counter is atomic.
  DataHarvester harvester(ring, out, read_event, loop, [&] { ++ready; });
  harvester.set_use_sync(false);
  harvester.Start();

  std::vector<uint8_t> big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13 % 256);
  ring.Write(EncodeConnectionRecord("192.0.2.7:80", big));
  ring.Write(EncodeConnectionRecord("192.0.2.7:80", Bytes("next")));
  // Set once for two records, so a single wake has to empty the ring.
  read_event.Set();
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (ready < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(out.count(), 2u);
  std::optional<std::u16string> first = out.Read();
  ASSERT_TRUE(first.has_value());
  // An item starts with the id and an "@": 12 characters and 1 make the 13 compared.
  EXPECT_EQ(first->substr(0, 13), u"192.0.2.7:80@");
  EXPECT_TRUE(OutputItemBytes(*first) == big);
  EXPECT_EQ(OutputItemBytes(*out.Read()), Bytes("next"));
}

TEST(ConnectionRecordTest, RecordsThatDoNotHoldTogetherAreRefused) {
  std::vector<uint8_t> good = EncodeConnectionRecord("1.2.3.4:5", Bytes("data"));
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
  };
  // The offsets follow the layout: the record length at 0, the id length at 4, the id from 8 in
  // units of two bytes, low byte first. The 9 characters take 18 bytes, so the data length stands
  // at 8 + 18 = 26. A 1 at offset 9 is the high byte of the first unit and turns 0x31 into 0x131.
  const Case cases[] = {
      {"length below the fixed fields", 0, 7},
      {"length beyond the ring's data", 0, 200},
      {"odd id length", 4, 17},
      {"id length beyond the record", 4, 40},
      {"data length disagrees", 8 + 18, 5},
      {"id unit above ASCII", 9, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> record = good;
    record[c.offset] = c.value;
    // A new ring for each case, so nothing left from a refused record can disturb the next.
    ByteRing ring(64);
    ring.Write(record);
    EXPECT_FALSE(ReadConnectionRecord(ring).has_value()) << c.name;
  }
  // The unchanged record is accepted, so each refusal above is due to its one altered byte.
  ByteRing ring(64);
  ring.Write(good);
  std::optional<ReceivedChunk> chunk = ReadConnectionRecord(ring);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->id, "1.2.3.4:5");
  EXPECT_EQ(chunk->data, Bytes("data"));
}

}  // namespace
}  // namespace konvero::tcp
