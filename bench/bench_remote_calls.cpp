// Remote-call figures, each beside its peer in the same run:
//  1. small-call round trip (p50, p99) against a bare Beast echo server, with
//     clients of the same shape: a blocking call against a blocking client on
//     the calling thread, and a queued call (sent by the connection thread,
//     answered back to the caller) against an echo client that hands each
//     request to an io thread and waits for the answer the same way;
//  2. wake latency of a parked call woken from another thread;
//  3. 2,000 parked calls at once: threads and resident memory.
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
#include "pack/packed_form.h"
#include "pack/server_module.h"

namespace {

using namespace konvero;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// A bare Beast keep-alive echo server on one thread.
struct EchoServer {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;
  EchoServer() {
    thread = std::thread([this] {
      auto socket = acceptor.accept();
      socket.set_option(asio::ip::tcp::no_delay(true));
      beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> req;
        beast::error_code ec;
        http::read(socket, buffer, req, ec);
        if (ec) return;
        http::response<http::string_body> res{http::status::ok, 11};
        res.body() = req.body();
        res.prepare_payload();
        http::write(socket, res, ec);
      }
    });
  }
  ~EchoServer() { thread.join(); }
};

std::vector<double> EchoRoundTrips(int n, const std::string& body) {
  EchoServer echo;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(echo.acceptor.local_endpoint());
  socket.set_option(asio::ip::tcp::no_delay(true));
  beast::flat_buffer buffer;
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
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
  auto work = asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  beast::tcp_stream stream(io);
  stream.connect(echo.acceptor.local_endpoint());
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
  beast::flat_buffer buffer;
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
        res = {};
        http::async_read(stream, buffer, res, [&](beast::error_code, size_t) { done.set_value(); });
      });
    });
    done.get_future().wait();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  asio::post(io, [&] { stream.close(); });
  work.reset();
  ioThread.join();
  return us;
}

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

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
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  TRtcHttpServer server;
  server.ServerAddr = "127.0.0.1";
  server.ServerPort = "0";
  TRtcServerModule module;
  TRtcFunctionGroup group;
  module.ModuleFileName = "/$rdgate";
  module.AutoSessions = true;
  module.FunctionGroup = &group;
  module.setServer(&server);
  std::mutex parkedLock;
  std::vector<std::shared_ptr<TRtcDelayedCall>> parked;
  group.RegisterFunction("echo", [](TRtcServerConnection&, TRtcFunctionInfo& p, TRtcValue& r) { r = p.field("v").copy(); });
  TRtcFunctionHandler hold = [&](TRtcServerConnection& s, TRtcFunctionInfo& p, TRtcValue& r) {
    if (p.asBoolean("$run")) {
      r = TRtcValue::Boolean(true);
      return;
    }
    p.setBoolean("$run", true);
    auto call = PrepareDelayedCall(120000, p.copy(), *group.FindFunction("hold"));
    {
      std::lock_guard lock(parkedLock);
      parked.push_back(call);
    }
    PostDelayedCall(s, call);
  };
  group.RegisterFunction("hold", hold);
  server.Listen();

  // 1. Small-call round trip.
  const int n = 5000;
  TRtcFunctionInfo sample("echo");
  sample.setText("v", "ping");
  auto echoUs = EchoRoundTrips(n, Pack(sample));
  auto handedOffEchoUs = HandedOffEchoRoundTrips(n, Pack(sample));
  TRtcHttpClient client;
  client.ServerAddr = "127.0.0.1";
  client.ServerPort = std::to_string(server.LocalPort());
  client.AutoConnect = true;
  TRtcClientModule calls;
  calls.Client = &client;
  calls.ModuleFileName = "/$rdgate";
  std::vector<double> callUs, blockingUs;
  for (int i = 0; i < n; ++i) {
    std::promise<void> done;
    TRtcResult result;
    result.OnReturn = [&](TRtcConnection&, TRtcValue&, TRtcValue&) { done.set_value(); };
    auto start = Clock::now();
    calls.Call(result, sample.copy());
    done.get_future().wait();
    callUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  {
    TRtcResult result;
    for (int i = 0; i < n; ++i) {
      auto start = Clock::now();
      calls.CallAndWait(result, sample.copy());
      blockingUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  double echo50 = Percentile(echoUs, 0.5), blocking50 = Percentile(blockingUs, 0.5);
  double handedOff50 = Percentile(handedOffEchoUs, 0.5), call50 = Percentile(callUs, 0.5);
  std::printf("round trip  blocking call p50 %.1f us p99 %.1f us | bare Beast echo, blocking client p50 %.1f us p99 %.1f us | ratio p50 %.2f (target <= 1.5) %s\n",
              blocking50, Percentile(blockingUs, 0.99), echo50, Percentile(echoUs, 0.99), blocking50 / echo50,
              blocking50 <= 1.5 * echo50 ? "met" : "NOT met");
  std::printf("round trip  queued call p50 %.1f us p99 %.1f us | bare Beast echo, client on an io thread p50 %.1f us p99 %.1f us | ratio p50 %.2f (target <= 1.5) %s\n",
              call50, Percentile(callUs, 0.99), handedOff50, Percentile(handedOffEchoUs, 0.99), call50 / handedOff50,
              call50 <= 1.5 * handedOff50 ? "met" : "NOT met");

  // 2. Wake latency: park, wake from this thread, time until the answer arrives.
  std::vector<double> wakeUs, pokeUs;
  for (int i = 0; i < 500; ++i) {
    std::promise<void> done;
    TRtcResult result;
    result.OnReturn = [&](TRtcConnection&, TRtcValue&, TRtcValue&) { done.set_value(); };
    calls.Call(result, TRtcFunctionInfo("hold"));
    std::shared_ptr<TRtcDelayedCall> call;
    while (!call) {
      std::lock_guard lock(parkedLock);
      if (!parked.empty()) call = std::move(parked.back()), parked.clear();
    }
    while (module.ParkedCallCount() == 0) std::this_thread::yield();
    auto start = Clock::now();
    call->WakeUp();
    done.get_future().wait();
    wakeUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::printf("wake latency p50 %.1f us p99 %.1f us (target p50 <= 1000 us) %s | peer: plain call p50 %.1f us\n",
              Percentile(wakeUs, 0.5), Percentile(wakeUs, 0.99), Percentile(wakeUs, 0.5) <= 1000 ? "met" : "NOT met", call50);

  // 3. 2,000 parked calls, each on its own connection.
  size_t threadsBefore = ThreadCount();
  double rssBefore = ResidentMiB();
  const int held = 2000;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
  asio::io_context io;
  std::string body = Pack(TRtcFunctionInfo("hold"));
  std::string request = "POST /$rdgate HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (int i = 0; i < held; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->connect({asio::ip::make_address("127.0.0.1"), server.LocalPort()});
    asio::write(*s, asio::buffer(request));
    sockets.push_back(std::move(s));
  }
  while (module.ParkedCallCount() < static_cast<size_t>(held)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::printf("parked %d calls: threads %zu (before %zu, server workers %zu) | resident %.1f MiB (before %.1f MiB, target < 200 MiB in total) %s\n",
              held, ThreadCount(), threadsBefore, server.WorkerCount(), ResidentMiB(), rssBefore,
              ThreadCount() == threadsBefore && ResidentMiB() < 200 ? "met" : "NOT met");
  sockets.clear();
  server.StopListen();  // before the module and group go away
  return 0;
}
