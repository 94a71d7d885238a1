// Remote-call figures, each beside its peer in the same run:
//  1. small-call round trip (p50, p99) against a bare Beast echo server, with
//     clients of the same shape: a blocking call against a blocking client on
//     the calling thread, and a queued call (sent by the connection thread,
//     answered back to the caller) against an echo client that hands each
//     request to an io thread and waits for the answer the same way;
//  2. wake latency of a parked call woken from another thread;
//  3. the sealed handshake (a new session and its first call) with the
//     gateway's identity proof beside the one without it, the cost of the
//     proof alone, and sealed calls after each;
//  4. 2,000 parked calls at once: threads and resident memory.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pack/client_module.h"
#include "pack/http_server.h"
#include "pack/identity_key.h"
#include "pack/packed_form.h"
#include "pack/server_module.h"

namespace {

using namespace konvero;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// Sorts its own copy, so the caller's samples keep their order. With 5,000 values and p = 0.99 it
// returns index 4950; the clamp matters for p = 1, which would point one past the end. v must hold
// at least one value.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// A bare Beast keep-alive echo server on one thread.
struct EchoServer {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which clients read from local_endpoint(). The
  // acceptor already listens when the constructor starts the thread, so a client can connect at
  // once. It is built from io and must stay declared after it.
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;
  EchoServer() {
    thread = std::thread([this] {
      auto socket = acceptor.accept();
      // Without this, small writes could be held back to be merged, and the delay would show up as
      // round-trip time.
      socket.set_option(asio::ip::tcp::no_delay(true));
      beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> req;
        beast::error_code ec;
        http::read(socket, buffer, req, ec);
        // The client closing its end is the normal way out of this loop, and so the end of the
        // thread.
        if (ec) return;
        http::response<http::string_body> res{http::status::ok, 11};
        res.body() = req.body();
        res.prepare_payload();
        http::write(socket, res, ec);
      }
    });
  }
  // The thread serves exactly one connection, so a client must have connected and closed it again
  // before this join can return.
  ~EchoServer() { thread.join(); }
};

std::vector<double> EchoRoundTrips(int n, const std::string& body) {
  EchoServer echo;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(echo.acceptor.local_endpoint());
  socket.set_option(asio::ip::tcp::no_delay(true));
  // Kept across the loop because a read may take in more bytes than the message it completes.
  beast::flat_buffer buffer;
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    // The clock covers building the request as well as sending it, just as the remote calls are
    // timed from the copy of their sample onwards.
    auto start = Clock::now();
    http::request<http::string_body> req{http::verb::post, "/$rdgate", 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  socket.close();
  return us;
}

// The same echo, but each request is handed to an io thread that writes it
// and reads the answer asynchronously; the caller waits for the answer.
std::vector<double> HandedOffEchoRoundTrips(int n, const std::string& body) {
  EchoServer echo;
  asio::io_context io;
  // Keeps io.run() from returning while no operation is pending, as happens between two requests.
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  beast::tcp_stream stream(io);
  stream.connect(echo.acceptor.local_endpoint());
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
  beast::flat_buffer buffer;
  // The asynchronous operations refer to these until they complete, so they live outside the
  // handlers. One set is enough, since the caller waits for each answer before posting the next
  // request.
  http::request<http::string_body> req;
  http::response<http::string_body> res;
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    std::promise<void> done;
    auto start = Clock::now();
    asio::post(io, [&] {
      req = {http::verb::post, "/$rdgate", 11};
      req.set(http::field::host, "127.0.0.1");
      req.body() = body;
      req.prepare_payload();
      http::async_write(stream, req, [&](beast::error_code, size_t) {
        // Empties the previous answer, so that the read starts from a fresh message.
        res = {};
        http::async_read(stream, buffer, res, [&](beast::error_code, size_t) { done.set_value(); });
      });
    });
    // The promise is fulfilled by the last handler, so the time includes the handover to the io
    // thread and the wake-up back here. Waiting also keeps done alive while the handlers refer to
    // it.
    done.get_future().wait();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // Closed on the io thread, which owns the stream's work, and posted before the guard is released
  // so that run() still has it to do. Closing also ends the echo thread that the EchoServer
  // destructor joins.
  asio::post(io, [&] { stream.close(); });
  work.reset();
  io_thread.join();
  return us;
}

// Linux lists each thread of the process as one directory here; the names starting with a dot are
// the directory entries themselves. Returns 0 if the listing cannot be opened.
size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The line gives the size in kB after the six characters "VmRSS:"; stod skips the blanks and stops
// at the unit. 51200 kB becomes 50.0 MiB, and a missing line gives 0.
double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace

int main() {
  // Two descriptors per parked call (both ends live in this process).
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // A process may raise its soft limit up to the hard one without privileges. Part 4 needs about
  // 4,000 descriptors, more than a common soft limit of 1,024.
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  pack::HttpServer server;
  server.server_addr = "127.0.0.1";
  server.server_port = "0";
  // Every parked call holds its own connection, all from this one address.
  server.connection_limits.total = 4096;
  // Both limits must stay above the 2,000 connections that part 4 holds open.
  server.connection_limits.idle_per_address = 4096;
  pack::ServerModule module;
  pack::FunctionGroup group;
  module.module_file_name = "/$rdgate";
  module.auto_sessions = true;
  module.function_group = &group;
  module.SetServer(&server);
  std::mutex parked_lock;
  std::vector<std::shared_ptr<pack::DelayedCall>> parked;
  group.RegisterFunction("echo", [](pack::ServerConnection&, pack::FunctionCall& p, pack::Value& r) {
    r = p.Field("v").Copy();
  });
  // Runs twice for each woken call. The first run sets "$run", parks a copy of the parameters for
  // this same function and leaves the result alone; the run after the wake-up finds the mark and
  // answers true. The mark must be set before the copy is taken, or the second run would park
  // again.
  pack::FunctionHandler hold = [&](pack::ServerConnection& s, pack::FunctionCall& p, pack::Value& r) {
    if (p.AsBoolean("$run")) {
      r = pack::Value::Boolean(true);
      return;
    }
    p.SetBoolean("$run", true);
    auto call = pack::PrepareDelayedCall(120000, p.Copy(), *group.FindFunction("hold"));
    {
      // Handlers run on the server's side while main takes handles out of the same vector, hence
      // the lock.
      std::lock_guard lock(parked_lock);
      parked.push_back(call);
    }
    pack::PostDelayedCall(s, call);
  };
  group.RegisterFunction("hold", hold);
  server.Listen();

  // 1. Small-call round trip.
  const int n = 5000;
  pack::FunctionCall sample("echo");
  sample.SetText("v", "ping");
  // Both echo peers carry the packed bytes of the very call measured below, so the request bodies
  // compare like with like.
  auto echo_us = EchoRoundTrips(n, pack::Pack(sample));
  auto handed_off_echo_us = HandedOffEchoRoundTrips(n, pack::Pack(sample));
  pack::HttpClient client;
  client.server_addr = "127.0.0.1";
  client.server_port = std::to_string(server.LocalPort());
  client.auto_connect = true;
  pack::ClientModule calls;
  calls.client = &client;
  calls.module_file_name = "/$rdgate";
  std::vector<double> call_us, blocking_us;
  for (int i = 0; i < n; ++i) {
    std::promise<void> done;
    pack::CallResult result;
    // The callback refers to done, which lives only for this pass; the wait below must therefore
    // come before the end of the loop body.
    result.on_return = [&](pack::Connection&, pack::Value&, pack::Value&) { done.set_value(); };
    auto start = Clock::now();
    calls.Call(result, sample.Copy());
    done.get_future().wait();
    call_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  {
    // One result serves all the calls, as each has finished before the next begins.
    pack::CallResult result;
    for (int i = 0; i < n; ++i) {
      auto start = Clock::now();
      calls.CallAndWait(result, sample.Copy());
      blocking_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  double echo50 = Percentile(echo_us, 0.5), blocking50 = Percentile(blocking_us, 0.5);
  double handed_off50 = Percentile(handed_off_echo_us, 0.5), call50 = Percentile(call_us, 0.5);
  std::printf(
      "round trip  blocking call p50 %.1f us p99 %.1f us | bare Beast echo, blocking client p50 %.1f us p99 "
      "%.1f us | ratio p50 %.2f (target <= 1.5) %s\n",
      blocking50, Percentile(blocking_us, 0.99), echo50, Percentile(echo_us, 0.99), blocking50 / echo50,
      blocking50 <= 1.5 * echo50 ? "met" : "NOT met");
  std::printf(
      "round trip  queued call p50 %.1f us p99 %.1f us | bare Beast echo, client on an io thread p50 %.1f us "
      "p99 %.1f us | ratio p50 %.2f (target <= 1.5) %s\n",
      call50, Percentile(call_us, 0.99), handed_off50, Percentile(handed_off_echo_us, 0.99),
      call50 / handed_off50, call50 <= 1.5 * handed_off50 ? "met" : "NOT met");

  // 2. Wake latency: park, wake from this thread, time until the answer arrives.
  std::vector<double> wake_us, poke_us;
  for (int i = 0; i < 500; ++i) {
    std::promise<void> done;
    pack::CallResult result;
    result.on_return = [&](pack::Connection&, pack::Value&, pack::Value&) { done.set_value(); };
    calls.Call(result, pack::FunctionCall("hold"));
    std::shared_ptr<pack::DelayedCall> call;
    while (!call) {
      std::lock_guard lock(parked_lock);
      // Emptying the vector leaves the next round to find only its own handle; one call is
      // outstanding at a time.
      if (!parked.empty()) call = std::move(parked.back()), parked.clear();
    }
    while (module.ParkedCallCount() == 0) std::this_thread::yield();
    // The handler stores the handle before it posts the call, so having the handle does not yet
    // mean the call is parked. The clock starts only once the module counts it, and then covers
    // the second run of the handler and the answer's way back.
    auto start = Clock::now();
    call->WakeUp();
    done.get_future().wait();
    wake_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::printf(
      "wake latency p50 %.1f us p99 %.1f us (target p50 <= 1000 us) %s | peer: plain call p50 %.1f us\n",
      Percentile(wake_us, 0.5), Percentile(wake_us, 0.99),
      Percentile(wake_us, 0.5) <= 1000 ? "met" : "NOT met", call50);

  // 3. Handshakes, alternating rounds of each kind so that drift hits both.
  module.encryption_key = 16;
  auto identity = std::make_shared<pack::IdentityKey>(pack::IdentityKey::Generate());
  // Index 0 holds the rounds without identity, index 1 those with it; 8 rounds of 100 give 800
  // samples for each.
  std::vector<double> session_us[2], sealed_us[2];
  for (int round = 0; round < 8; ++round) {
    for (int authenticated = 0; authenticated < 2; ++authenticated) {
      module.identity = authenticated ? identity : nullptr;  // no call is in flight here
      // A new module for each round, so that no expected fingerprint or session carries over from
      // the other kind.
      pack::ClientModule sealed;
      sealed.client = &client;
      sealed.module_file_name = "/$rdgate";
      sealed.encryption_key = 16;
      sealed.force_encryption = true;
      if (authenticated) sealed.expected_identity = identity->Fingerprint();
      pack::CallResult result;
      for (int i = 0; i < 100; ++i) {
        // Called before the clock starts. The first call then pays for the new session as well as
        // itself, while the second reuses the session and shows the sealed call alone.
        sealed.NewSession();
        auto start = Clock::now();
        sealed.CallAndWait(result, sample.Copy());
        session_us[authenticated].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        start = Clock::now();
        sealed.CallAndWait(result, sample.Copy());
        sealed_us[authenticated].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      if (sealed.SessionID().empty())
        std::printf("handshake FAILED (%s)\n", authenticated ? "identity" : "plain");
    }
  }
  module.identity = nullptr;
  // The proof alone: the gateway signs, the client verifies and fingerprints.
  std::vector<double> proof_us;
  for (int i = 0; i < 2000; ++i) {
    // The filler byte changes with i and repeats after 256 rounds. The text is built before the
    // clock starts, so only signing, verifying and fingerprinting are timed.
    std::string transcript(128, static_cast<char>(i));
    auto start = Clock::now();
    pack::IdentitySignature signature = identity->Sign(transcript);
    bool valid = pack::VerifyIdentitySignature(identity->PublicKey(), transcript, signature);
    std::string fingerprint = pack::IdentityFingerprint(identity->PublicKey());
    proof_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!valid || fingerprint.empty()) std::printf("signature FAILED\n");
  }
  // The difference of the two medians, not the median of paired differences, as the samples of the
  // two kinds are not taken in pairs.
  double added = Percentile(session_us[1], 0.5) - Percentile(session_us[0], 0.5);
  std::printf(
      "handshake   new sealed session + first call, identity proven p50 %.1f us p99 %.1f us | without "
      "identity "
      "p50 %.1f us p99 %.1f us | added p50 %.1f us (target < 1000 us) %s; the proof alone p50 %.1f us\n",
      Percentile(session_us[1], 0.5), Percentile(session_us[1], 0.99), Percentile(session_us[0], 0.5),
      Percentile(session_us[0], 0.99), added, added < 1000 ? "met" : "NOT met", Percentile(proof_us, 0.5));
  std::printf(
      "sealed call after the handshake, identity proven p50 %.1f us p99 %.1f us | without identity p50 %.1f "
      "us "
      "p99 %.1f us | ratio p50 %.2f\n",
      Percentile(sealed_us[1], 0.5), Percentile(sealed_us[1], 0.99), Percentile(sealed_us[0], 0.5),
      Percentile(sealed_us[0], 0.99), Percentile(sealed_us[1], 0.5) / Percentile(sealed_us[0], 0.5));
  // Part 4 writes plain packed bytes to bare sockets, so encryption is switched off again first.
  module.encryption_key = 0;

  // 4. 2,000 parked calls, each on its own connection.
  size_t threads_before = ThreadCount();
  double rss_before = ResidentMiB();
  const int held = 2000;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
  asio::io_context io;
  std::string body = pack::Pack(pack::FunctionCall("hold"));
  // Written by hand, so Content-Length must match the packed body exactly for the server to find
  // the end of the request.
  std::string request =
      "POST /$rdgate HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;
  for (int i = 0; i < held; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->connect({asio::ip::make_address("127.0.0.1"), server.LocalPort()});
    // The answer is not read, so one thread can open all the connections in turn; keeping each
    // socket in the vector holds its connection open.
    asio::write(*s, asio::buffer(request));
    sockets.push_back(std::move(s));
  }
  // The figures are taken only when all the calls are parked at the same moment.
  while (module.ParkedCallCount() < static_cast<size_t>(held))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The thread target is strict equality: not one extra thread for 2,000 parked calls. Resident
  // memory is that of the whole process, including the client sockets and the samples of the
  // earlier parts.
  std::printf(
      "parked %d calls: threads %zu (before %zu, server workers %zu) | resident %.1f MiB (before %.1f MiB, "
      "target < 200 MiB in total) %s\n",
      held, ThreadCount(), threads_before, server.WorkerCount(), ResidentMiB(), rss_before,
      ThreadCount() == threads_before && ResidentMiB() < 200 ? "met" : "NOT met");
  // io is declared after the vector and would be destroyed before it, so the sockets are closed
  // and released here while their context still exists.
  sockets.clear();
  server.StopListen();  // before the module and group go away
  // A missed target is only printed; it does not change the exit code.
  return 0;
}
