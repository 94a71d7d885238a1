// The gateway serving the web viewer's files: the page at "/", the status
// page moved to "/status", content types, caching and security headers,
// revalidation, HEAD and refused methods.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tests/portal/gateway/gateway_test_support.h"

namespace konvero::portal::gateway {
namespace {

using pack::testing::SendRaw;

// The ETag values carry their own quotes because the tests compare them with the header text as it
// stands. The last body gives its length, 8, because its first byte is zero: a view made from the
// literal alone would stop there and be empty.
constexpr std::array<pack::StaticFile, 3> kFiles{{
    {"/index.html", "text/html; charset=utf-8", "\"page-1\"", "<!doctype html><p>viewer</p>"},
    {"/app.js", "text/javascript; charset=utf-8", "\"app-1\"", "console.log(1);"},
    {"/decoder.wasm", "application/wasm", "\"wasm-1\"", std::string_view("\0asm\1\0\0\0", 8)},
}};

// Whatever is passed as extra must be whole header lines, each with its own line end, because the
// blank line that closes the head is added right behind it.
std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// Every byte the server sends on one connection until it closes it.
std::string Exchange(uint16_t port, const std::string& bytes) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  timeval tv{5, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  asio::write(socket, asio::buffer(bytes));
  std::string all;
  std::array<char, 4096> chunk;
  // With an error code passed in, the end of the stream makes read_some return 0 instead of
  // throwing, and that 0 ends the loop. The last request in the bytes therefore has to ask for the
  // close.
  boost::system::error_code ec;
  while (size_t n = socket.read_some(asio::buffer(chunk), ec)) all.append(chunk.data(), n);
  return all;
}

class WebViewerServingTest : public testing::GatewayTest {
 protected:
  // The files go in before the base SetUp starts listening, since ServeWebViewer throws on a
  // gateway that already listens.
  void SetUp() override {
    ASSERT_TRUE(gateway_.ServeWebViewer(kFiles));
    testing::GatewayTest::SetUp();
  }
};

TEST_F(WebViewerServingTest, PageAtRootAndFilesWithTypesAndHeaders) {
  // The root and "/index.html" must give the same file, and a query such as "?v=7" must not take
  // part in the lookup.
  struct Case {
    const char* target;
    const pack::StaticFile& file;
  } cases[] = {{"/", kFiles[0]},
               {"/index.html", kFiles[0]},
               {"/app.js", kFiles[1]},
               {"/app.js?v=7", kFiles[1]},
               {"/decoder.wasm", kFiles[2]}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    pack::testing::RawAnswer a = SendRaw(Port(), Get(c.target));
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, c.file.body);
    EXPECT_EQ(a.headers["Content-Type"], c.file.content_type);
    EXPECT_EQ(a.headers["ETag"], c.file.etag);
    EXPECT_EQ(a.headers["Cache-Control"], "no-cache");
    EXPECT_EQ(a.headers["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(a.headers["Content-Security-Policy"], kWebViewerContentSecurityPolicy);
  }
}

TEST_F(WebViewerServingTest, StatusPageMovesAndOtherPathsAreNotFound) {
  pack::testing::RawAnswer status = SendRaw(Port(), Get("/status"));
  EXPECT_EQ(status.status, 200u);
  EXPECT_NE(status.body.find("Portal Gateway is now ready to be used."), std::string::npos);
  // The status page is a page like the viewer's, with the same security headers.
  EXPECT_EQ(status.headers["Content-Security-Policy"], kWebViewerContentSecurityPolicy);
  EXPECT_EQ(status.headers["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(status.headers["Referrer-Policy"], "no-referrer");
  EXPECT_EQ(status.headers["Cache-Control"], "no-cache");
  // Paths match exactly: a trailing or doubled slash, another letter case or a further segment is
  // a different path, and "/../index.html" is not folded into "/index.html".
  for (const char* target :
       {"/app.js/", "//app.js", "/APP.JS", "/../index.html", "/status/x", "/favicon.ico"})
    EXPECT_EQ(SendRaw(Port(), Get(target)).status, 404u) << target;
  // The remote calls still reach the server module beside the files.
  pack::testing::RawAnswer call = SendRaw(Port(), pack::testing::PostCall(pack::testing::Fn("Login")));
  // What the call answers is left open; it only has to get past the file lookup, which would give
  // 404.
  EXPECT_NE(call.status, 404u);
  EXPECT_EQ(call.headers["Content-Security-Policy"], "");
}

TEST_F(WebViewerServingTest, RevalidationAndRefusedMethods) {
  // A match may be the tag itself, its weak form, one entry of a list or the star. The last case
  // lacks the quotes, so it is no entity tag and the file is sent in full.
  struct Case {
    const char* if_none_match;
    unsigned status;
  } cases[] = {{"\"app-1\"", 304}, {"W/\"app-1\"", 304}, {"\"old\", \"app-1\"", 304},
               {"*", 304},         {"\"old\"", 200},     {"app-1", 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.if_none_match);
    pack::testing::RawAnswer a =
        SendRaw(Port(), Get("/app.js", std::string("If-None-Match: ") + c.if_none_match + "\r\n"));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.headers["ETag"], "\"app-1\"");
    EXPECT_EQ(a.body, c.status == 304 ? "" : kFiles[1].body);
  }
  // The path exists, so the refusal is about the method: 405 with the allowed ones, not 404.
  pack::testing::RawAnswer post =
      SendRaw(Port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.headers["Allow"], "GET, HEAD");
}

// HEAD announces the length and sends no body, so the next answer on the
// same connection follows right after the head.
TEST_F(WebViewerServingTest, HeadSendsTheHeadOnly) {
  // Both requests go out in one write, and only the second asks for the close that lets Exchange
  // return.
  const std::string all = Exchange(Port(),
                                   "HEAD /app.js HTTP/1.1\r\nHost: x\r\n\r\nGET /index.html "
                                   "HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const size_t end_of_head = all.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos) << all;
  const std::string head = all.substr(0, end_of_head);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kFiles[1].body.size())), std::string::npos) << head;
  // Skips the 4 bytes of the blank line. Had the HEAD answer carried its 15 body bytes, rest would
  // begin with "console.log(1);" instead of a status line.
  const std::string rest = all.substr(end_of_head + 4);
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200")) << rest;
  EXPECT_TRUE(rest.ends_with(kFiles[0].body)) << rest;
}

using WebViewerNeedsItsPageTest = testing::GatewayTest;

TEST_F(WebViewerNeedsItsPageTest, StatusPageStaysAtRoot) {
  // The fixture is already listening, and files can only be handed over while it is not.
  gateway_.StopListen();
  constexpr std::array<pack::StaticFile, 1> kNoPage{{{"/app.js", "text/javascript", "\"a\"", "x"}}};
  // A set without "/index.html" is refused as a whole, so "/app.js" must give 404 below although
  // it was in the set.
  EXPECT_FALSE(gateway_.ServeWebViewer(kNoPage));
  EXPECT_FALSE(gateway_.ServesWebViewer());
  ASSERT_TRUE(gateway_.Listen());
  for (const char* target : {"/", "/status"}) {
    pack::testing::RawAnswer a = SendRaw(Port(), Get(target));
    EXPECT_NE(a.body.find("Portal Gateway is now ready to be used."), std::string::npos) << target;
  }
  EXPECT_EQ(SendRaw(Port(), Get("/app.js")).status, 404u);
  // This set has its page, so the exception comes from the listening alone.
  EXPECT_THROW(gateway_.ServeWebViewer(kFiles), std::runtime_error) << "while listening";
}

}  // namespace
}  // namespace konvero::portal::gateway
