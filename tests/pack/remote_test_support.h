// A loopback server with a server module and a client with a client module,
// plus raw HTTP and a recording TCP proxy for wire-level checks.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "pack/client_module.h"
#include "pack/http_server.h"
#include "pack/server_module.h"

namespace konvero::pack::testing {

// Runs a server and its clients in one test process over loopback addresses. A test builds a
// LoopbackServer, gives its Port() to a LoopbackClient and receives the reply through the blocking
// Call, or writes the HTTP bytes itself with PostCall and SendRaw. RecordingProxy can be placed
// between client and server, so that a test can search what crossed the wire. Callbacks may arrive
// on another thread, so Flag and Call hand results over under a lock or through a promise and wait
// no longer than kWait.
inline constexpr auto kWait = std::chrono::seconds(10);

// Waits for a condition that another thread makes true.
class Flag {
 public:
  void Set() {
    std::lock_guard lock(lock_);
    ++count_;
    changed_.notify_all();
  }
  // Returns true once the total of Set calls reaches count, or false after kWait. The total is not
  // used up by waiting: after two Sets, WaitFor(2) returns at once, and so does a later
  // WaitFor(1).
  bool WaitFor(int count = 1) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, kWait, [&] { return count_ >= count; });
  }
  int Count() {
    std::lock_guard lock(lock_);
    return count_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int count_ = 0;
};

// The module is given the addresses of its sibling members, so an instance must stay where it was
// built. Port "0" lets the system choose a free port, which Port() then reports.
struct LoopbackServer {
  HttpServer server;
  ServerModule module;
  FunctionGroup group;

  LoopbackServer() {
    server.server_addr = "127.0.0.1";
    server.server_port = "0";
    module.module_file_name = "/$rdgate";
    module.function_group = &group;
    module.auto_sessions = true;
    module.session_sweep_interval_ms = 20;
    module.SetServer(&server);
  }
  // This body runs before the members are destroyed, so listening stops while the module and the
  // function group still exist.
  ~LoopbackServer() { server.StopListen(); }
  uint16_t Port() const { return server.LocalPort(); }
};

struct LoopbackClient {
  HttpClient client;
  ClientModule module;

  explicit LoopbackClient(uint16_t port) {
    client.server_addr = "127.0.0.1";
    client.server_port = std::to_string(port);
    client.auto_connect = true;
    module.client = &client;
    module.module_file_name = "/$rdgate";
  }

  // A time-out also counts as aborted, but carries the text "time-out", while a real abort leaves
  // the result null.
  struct Outcome {
    bool aborted = false;
    Value result;
  };
  // One call, waited for.
  Outcome Call(FunctionCall call) {
    // Shared by both callbacks, so the promise outlives this function if a callback comes after
    // the time-out. It can be set only once: a second set_value would throw.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto result = std::make_shared<CallResult>();
    result->on_return = [promise](Connection&, Value&, Value& r) {
      promise->set_value(Outcome{false, std::move(r)});
    };
    result->request_aborted = [promise](Connection&, Value&, Value&) {
      promise->set_value(Outcome{true, {}});
    };
    auto future = promise->get_future();
    module.Call(*result, std::move(call));
    if (future.wait_for(kWait) != std::future_status::ready) return Outcome{true, Value::Text("time-out")};
    return future.get();
  }
};

inline FunctionCall Fn(std::string name) {
  return FunctionCall(std::move(name));
}

struct RawAnswer {
  unsigned status = 0;  // 0: closed without an answer
  std::string body;
  boost::beast::http::fields headers;
};

// Sends raw bytes over a fresh connection (optionally from another loopback
// address) and reads one answer.
inline RawAnswer SendRaw(uint16_t port, const std::string& bytes, const std::string& from = "") {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  // Binding needs a socket that is already open. Port 0 leaves the local port to the system, so
  // only the address seen by the server changes.
  if (!from.empty()) socket.bind({asio::ip::make_address(from), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  timeval tv{5, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::system::error_code ec;
  // The write error is not examined, as the read below overwrites ec; an answer sent before the
  // server closed early can still be read.
  asio::write(socket, asio::buffer(bytes), ec);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 1 << 24 is 16,777,216 bytes; a longer body ends the read with an error and so gives status 0.
  parser.body_limit(1 << 24);
  http::read(socket, buffer, parser, ec);
  RawAnswer answer;
  if (ec) return answer;
  answer.status = parser.get().result_int();
  answer.body = parser.get().body();
  answer.headers = parser.get().base();
  return answer;
}

// Each line in extra_headers must bring its own "\r\n", since the text is pasted directly before
// Content-Length. The length counts packed bytes, which may include zeros.
inline std::string PostCall(const FunctionCall& call, const std::string& extra_headers = "") {
  std::string body = Pack(call);
  return "POST /$rdgate HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Forwards one loopback port to another and keeps every byte both ways.
class RecordingProxy {
 public:
  explicit RecordingProxy(uint16_t target)
      : target_(target), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Must come before the thread starts: run() returns at once when no work is pending.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RecordingProxy() {
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string Recorded() {
    std::lock_guard lock(lock_);
    return recorded_;
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, Socket client) {
      if (ec) return;
      auto a = std::make_shared<Socket>(std::move(client));
      auto b = std::make_shared<Socket>(io_);
      b->connect({boost::asio::ip::make_address("127.0.0.1"), target_});
      Pipe(a, b);
      Pipe(b, a);
      // Each accept starts the next one, so several connections can be carried at the same time.
      Accept();
    });
  }
  // One read is pending per direction, and the next starts only after the bytes are forwarded,
  // which keeps their order. The handler's shared pointers keep both sockets and the buffer alive
  // meanwhile.
  void Pipe(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to) {
    auto buffer = std::make_shared<std::array<char, 65536>>();
    from->async_read_some(boost::asio::buffer(*buffer),
                          [this, from, to, buffer](boost::system::error_code ec, size_t n) {
                            if (ec) {
                              boost::system::error_code ignored;
                              // Passes on only the end of this direction, so an answer can still
                              // flow the other way.
                              to->shutdown(Socket::shutdown_send, ignored);
                              return;
                            }
                            {
                              // Recorded before forwarding, so bytes that a peer has received are
                              // already in Recorded(). The inner block frees the lock before the
                              // blocking write.
                              std::lock_guard lock(lock_);
                              recorded_.append(buffer->data(), n);
                            }
                            boost::asio::write(*to, boost::asio::buffer(buffer->data(), n));
                            Pipe(from, to);
                          });
  }

  uint16_t target_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex lock_;
  std::string recorded_;
  std::thread thread_;
};

}  // namespace konvero::pack::testing
