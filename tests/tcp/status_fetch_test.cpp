/*
 * Checks how a caption is fetched from an HTTP status server, first the text functions on
 * literals, then whole fetches against a LocalPeer. In the fetch tests a second thread plays the
 * server while the test thread runs the event loop that delivers the caption. The server thread is
 * joined before its notes are checked, which makes the plain string request_ readable without a
 * lock.
 */
#include "tcp/status_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local_peer.h"
#include "platform/main_thread.h"
#include "tcp/status_answer.h"

namespace konvero::tcp {
namespace {

using std::chrono::seconds;

// Compared byte for byte, so the order of the header lines counts as well.
TEST(StatusAnswerTest, TheRequestAsksForThePathOnTheHost) {
  EXPECT_EQ(BuildStatusRequest("status.example", "/page.html"),
            "GET /page.html HTTP/1.1\r\n"
            "Accept: */*\r\n"
            "Accept-Language: en\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1)\r\n"
            "Accept-Encoding: deflate\r\n"
            "Host: status.example\r\n"
            "Connection: Keep-Alive\r\n"
            "\r\n");
}

struct CaptionCase {
  const char* name;
  const char* chunk;
  // No value means the answer is refused and the old caption stays; an empty string is a valid
  // caption.
  std::optional<std::string> caption;
};

class StatusCaptionTest : public ::testing::TestWithParam<CaptionCase> {};

TEST_P(StatusCaptionTest, FollowsTheAnswerRules) {
  EXPECT_EQ(StatusCaption(GetParam().chunk), GetParam().caption);
}

// The caption is the last Content-Length bytes of the chunk: a count of 3 on "abcde" gives "cde",
// and a count of 9 on "Hello" gives nothing. A 200 counts only outside the body, and the header
// name must match in letter case. The case names become part of the test names, so they must be
// unique and hold no blanks.
INSTANTIATE_TEST_SUITE_P(
    Answers, StatusCaptionTest,
    ::testing::Values(
        CaptionCase{"Ok", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHello", "Hello"},
        CaptionCase{"BlanksBeforeTheCount", "HTTP/1.1 200 OK\r\nContent-Length:   \t3\r\n\r\nabc", "abc"},
        CaptionCase{"CaptionIsTheLastBytes", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcde", "cde"},
        CaptionCase{"LinkMarkupIsKept", "HTTP/1.0 200 OK\r\nContent-Length: 17\r\n\r\n<a href=\"x\">v</a>",
                    "<a href=\"x\">v</a>"},
        CaptionCase{"EmptyBody", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
        CaptionCase{"No200", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\n200", std::nullopt},
        CaptionCase{"200OnlyInTheBody", "HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\n200", std::nullopt},
        CaptionCase{"NoContentLength", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nHello",
                    std::nullopt},
        CaptionCase{"ContentLengthInOtherCase", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nHello",
                    std::nullopt},
        CaptionCase{"CountIsNoNumber", "HTTP/1.1 200 OK\r\nContent-Length: five\r\n\r\nHello", std::nullopt},
        CaptionCase{"NegativeCount", "HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\nHello", std::nullopt},
        CaptionCase{"BodyInALaterChunk", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", std::nullopt},
        CaptionCase{"BodyCutShort", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nHello", std::nullopt},
        CaptionCase{"HeaderCutShort", "HTTP/1.1 200 OK\r\nContent-Length: 5", std::nullopt},
        CaptionCase{"NoCarriageReturn", "200", std::nullopt}, CaptionCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusAnswerTest, FetchedTextBecomesUtf8) {
  EXPECT_EQ(FetchedTextToUtf8("plain"), "plain");
  EXPECT_EQ(FetchedTextToUtf8("caf\xC3\xA9"), "caf\xC3\xA9");                // UTF-8 already
  EXPECT_EQ(FetchedTextToUtf8("caf\xE9"), "caf\xC3\xA9");                    // Latin-1
  // The text is judged as a whole: the single E9 is no valid UTF-8, so the valid pair before it is
  // converted byte by byte too, C3 to C3 83 and A9 to C2 A9.
  EXPECT_EQ(FetchedTextToUtf8("\xC3\xA9\xE9"), "\xC3\x83\xC2\xA9\xC3\xA9");  // mixed: all Latin-1
}

// The status server's side of one fetch, run on its own thread: it takes the
// request, sends the answer's parts (waiting for the client to close before
// a part marked so), and notes whether the client closed.
struct ServerScript {
  std::vector<std::string> parts;
  // Holds back the last part until the client has closed, which shows that the client did not wait
  // for it.
  bool wait_for_close_before_last = false;
};

class StatusFetchTest : public ::testing::Test {
 protected:
  void RunFetch(const ServerScript& script) {
    // The peer listens since its construction, so the fetch can connect even before this thread
    // reaches Accept.
    std::thread server([&] {
      if (!peer_.Accept()) return;
      request_ = peer_.ReceiveUntil("\r\n\r\n");
      for (size_t i = 0; i < script.parts.size(); ++i) {
        // With two parts this waits at i = 1, after the first part went out. A close noted here
        // makes the wait after the loop unnecessary.
        if (i + 1 == script.parts.size() && script.wait_for_close_before_last) closed_ = peer_.WaitForClose();
        peer_.Send(script.parts[i]);
      }
      if (!closed_) closed_ = peer_.WaitForClose();
    });
    StatusFetch fetch(loop_, Settings(),
                      [this](const std::string& caption) { captions_.push_back(caption); });
    fetch.Start();
    // The fetch must count as busy before the loop has run a single event, or the wait below would
    // end at once.
    EXPECT_TRUE(fetch.busy());
    EXPECT_TRUE(loop_.RunUntil([&] { return !fetch.busy(); }, seconds(10)));
    // Joined while the fetch still exists, so a close seen by the server comes from the finished
    // fetch and not from its destructor.
    server.join();
  }

  StatusFetchSettings Settings() const {
    StatusFetchSettings settings;
    // The peer's port is known only at run time, so the settings are built for each fetch.
    settings.server = {"127.0.0.1", peer_.port(), "/status.html"};
    return settings;
  }

  platform::EventLoopDispatcher loop_;
  LocalPeer peer_;
  std::string request_;
  std::atomic<bool> closed_ = false;
  std::vector<std::string> captions_;
};

TEST_F(StatusFetchTest, AnOkAnswerGivesTheCaptionAndClosesTheConnection) {
  RunFetch({{"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nVersion 2 is"}});
  EXPECT_EQ(request_, BuildStatusRequest("127.0.0.1", "/status.html"));
  EXPECT_EQ(captions_, std::vector<std::string>{"Version 2 is"});
  EXPECT_TRUE(closed_);
}

TEST_F(StatusFetchTest, AnswersThatBreakARuleLeaveTheCaptionButStillClose) {
  const ServerScript scripts[] = {
      {{"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc"}},
      {{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nabc"}},
      // Split in two: the first chunk holds no body, and the client closes on it.
      {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "abc"}, true},
  };
  for (const ServerScript& script : scripts) {
    SCOPED_TRACE(script.parts[0]);
    // A true left from the round before would make RunFetch skip its wait for the close. The
    // captions are not cleared, so one from an earlier round would still show.
    closed_ = false;
    RunFetch(script);
    EXPECT_TRUE(captions_.empty());
    EXPECT_TRUE(closed_);
  }
}

TEST_F(StatusFetchTest, AServerThatCannotBeReachedLeavesTheCaption) {
  std::vector<std::string> captions;
  // The two fail at different steps: names under "invalid" never resolve, while the loopback
  // address needs no lookup and fails at the connect, as nothing is expected to listen on port 1.
  for (StatusFetchSettings settings :
       {StatusFetchSettings{{"name.invalid", "80", "/"}}, StatusFetchSettings{{"127.0.0.1", "1", "/"}}}) {
    StatusFetch fetch(loop_, settings, [&](const std::string& caption) { captions.push_back(caption); });
    fetch.Start();
    EXPECT_TRUE(loop_.RunUntil([&] { return !fetch.busy(); }, seconds(30))) << settings.server.host;
  }
  EXPECT_TRUE(captions.empty());
}

TEST_F(StatusFetchTest, AnAnswerQueuedForAFetchThatIsGoneIsDropped) {
  std::thread server([&] {
    if (!peer_.Accept()) return;
    request_ = peer_.ReceiveUntil("\r\n\r\n");
    peer_.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    closed_ = peer_.WaitForClose();
  });
  std::vector<std::string> captions;
  {
    // The inner block destroys the fetch while its events are still queued; the captions live
    // outside it, so a late call would be recorded.
    StatusFetch fetch(loop_, Settings(), [&](const std::string& caption) { captions.push_back(caption); });
    fetch.Start();
    // Leave the loop's queue alone until the answer's receive event waits in it.
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    // Only sleeps and never runs the loop, since running it would deliver the answer while the
    // fetch is alive.
    while (loop_.PendingCount() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(loop_.PendingCount(), 2u);  // the connection's announcement and the receive event
  }
  // Runs the events left behind; they must notice that their fetch is gone and do nothing.
  loop_.ProcessPending();
  server.join();
  EXPECT_TRUE(captions.empty());
  // Nothing but the end of the fetch's scope could close the connection here, because the answer
  // was never handled.
  EXPECT_TRUE(closed_);
}

TEST(StatusFetchCaptionTest, TheInitialCaptionLinksTheSite) {
  StatusFetchSettings settings;
  EXPECT_EQ(settings.server.host, "konvero.net");
  EXPECT_EQ(settings.server.port, "80");
  EXPECT_EQ(StatusFetch::InitialCaption(settings),
            "Check for the latest version on <a href=\"https://konvero.net/\">https://konvero.net/</a>");
}

}  // namespace
}  // namespace konvero::tcp
