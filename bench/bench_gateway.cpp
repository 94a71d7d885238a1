// The gateway under load, each figure beside its peer from the same run:
//  1. relay latency of a small "Put" to a receiver that holds a "Get",
//     against the round trip of a plain remote call of the same size;
//  2. 50 sender/receiver pairs relaying for 10 s: messages per second and
//     the gateway's CPU;
//  3. 1,000 logged-in clients each holding a "Get": the gateway's resident
//     memory and threads;
//  4. a 1 MB group message to 50 members: the gateway's memory growth.
// The gateway (and the echo server of the peer figure) run in a child
// process, so that its CPU, memory and threads are its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pack/client_module.h"
#include "pack/http_server.h"
#include "pack/log_writer.h"
#include "pack/server_module.h"
#include "portal/gateway/nxpPortalHTTPGateway.h"

namespace {

using namespace konvero;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ------------------------------------------------------------------ the child: gateway and echo server

[[noreturn]] void RunServers(int portPipe) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  LogWriter log(std::filesystem::temp_directory_path() / "konvero-bench-gateway-logs");
  TnxPortalHTTPGateway gateway(&log, "bench-key-15chr");
  // Logins are not what is measured here: keep password hashing cheap.
  gateway.InternalProvider().HashCost = {1, 8192};
  gateway.setSrvServerAddr("127.0.0.1");
  gateway.setSrvServerPort("0");
  gateway.Listen();

  TRtcHttpServer echoServer;
  echoServer.ServerAddr = "127.0.0.1";
  echoServer.ServerPort = "0";
  TRtcFunctionGroup echoGroup;
  echoGroup.RegisterFunction("Echo", [](TRtcServerConnection&, TRtcFunctionInfo& p, TRtcValue& r) {
    r = p.extract("d");
  });
  TRtcServerModule echoModule;
  echoModule.ModuleFileName = "/$rdgate";
  echoModule.AutoSessions = true;
  echoModule.EncryptionKey = 16;
  echoModule.ForceEncryption = true;
  echoModule.FunctionGroup = &echoGroup;
  echoModule.setServer(&echoServer);
  echoServer.Listen();

  uint16_t ports[2] = {gateway.InternalHttpServer().LocalPort(), echoServer.LocalPort()};
  if (write(portPipe, ports, sizeof ports) != sizeof ports) _exit(1);
  close(portPipe);
  int signal;
  sigwait(&stop, &signal);
  echoServer.StopListen();
  gateway.StopListen();
  _exit(0);
}

struct ProcessFigures {
  double cpuSeconds = 0;
  long rssKiB = 0;
  int threads = 0;
};

ProcessFigures Measure(pid_t pid) {
  ProcessFigures f;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
    if (i == 20) f.threads = std::stoi(field);
  }
  f.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::stol(line.substr(6));
  return f;
}

// ------------------------------------------------------------------ clients

class Client {
 public:
  Client(uint16_t port, std::string user) : user_(std::move(user)) {
    http_.ServerAddr = "127.0.0.1";
    http_.ServerPort = std::to_string(port);
    http_.AutoConnect = true;
    module_.Client = &http_;
    module_.ModuleFileName = "/$rdgate";
    module_.EncryptionKey = 16;
    module_.ForceEncryption = true;
  }

  // A call whose answer goes to `done` on the connection's thread.
  void CallAsync(TRtcFunctionInfo call, std::function<void(TRtcValue&)> done) {
    auto result = std::make_shared<TRtcResult>();
    result->OnReturn = [result, done](TRtcConnection&, TRtcValue&, TRtcValue& r) mutable {
      done(r);
      result->OnReturn = nullptr;  // releases the self-reference once answered
    };
    result->RequestAborted = [result](TRtcConnection&, TRtcValue&, TRtcValue&) mutable {
      result->RequestAborted = nullptr;
    };
    module_.Call(*result, std::move(call));
  }
  TRtcValue Call(TRtcFunctionInfo call) {
    auto promise = std::make_shared<std::promise<TRtcValue>>();
    auto future = promise->get_future();
    CallAsync(std::move(call), [promise](TRtcValue& r) { promise->set_value(std::move(r)); });
    if (future.wait_for(30s) != std::future_status::ready) return TRtcValue::Exception("time-out");
    return future.get();
  }
  void Login() {
    TRtcFunctionInfo f("Login");
    f.setText("user", user_);
    f.setText("pwd", "");
    f.setString("id", "id-" + user_);
    TRtcValue r = Call(std::move(f));
    if (r.kind() == ValueKind::Exception) std::fprintf(stderr, "login %s: %s\n", user_.c_str(), r.asException().c_str());
  }
  TRtcFunctionInfo GetCall() {
    TRtcFunctionInfo f("Get");
    f.setInteger("x", NextTick(getTick_));
    return f;
  }
  TRtcFunctionInfo PutCall(std::vector<TRtcRecord> rows) {
    TRtcFunctionInfo f("Put");
    f.setInteger("x", NextTick(putTick_));
    TRtcDataSet& p = f.newDataSet("p");
    for (TRtcRecord& row : rows) p.Append() = std::move(row);
    return f;
  }
  const std::string& User() const { return user_; }

 private:
  static int NextTick(std::atomic<int>& t) { return t = t % 99 + 1; }
  std::string user_;
  TRtcHttpClient http_;
  TRtcClientModule module_;
  std::atomic<int> getTick_{0}, putTick_{0};
};

TRtcRecord DataRow(const char* key, const std::string& to, std::string payload) {
  TRtcRecord r;
  r.setText(key, to);
  r.setString("d", std::move(payload));
  return r;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ------------------------------------------------------------------ 1. latency

void RelayLatency(uint16_t gatewayPort, uint16_t echoPort) {
  const int samples = 1000;
  const std::string payload(100, 'm');
  Client a(gatewayPort, "lat-a"), b(gatewayPort, "lat-b"), echo(echoPort, "echo");
  a.Login();
  b.Login();

  // The three kinds of sample take turns, each after the same idle pause
  // (threads asleep at the start), so that drift of the machine over the run
  // weighs on all three alike.
  std::vector<double> roundTrips, gatewayTrips, relays;
  int emptyAnswers = 0;
  for (int i = 0; i < samples + 50; ++i) {
    bool counted = i >= 50;

    TRtcFunctionInfo f("Echo");
    f.setString("d", payload);
    std::this_thread::sleep_for(2ms);
    auto t0 = Clock::now();
    echo.Call(std::move(f));
    if (counted) roundTrips.push_back(Ms(Clock::now() - t0));

    // The gateway's own round trip: a "Put" without rows, answered at once.
    std::this_thread::sleep_for(2ms);
    t0 = Clock::now();
    a.Call(a.PutCall({}));
    if (counted) gatewayTrips.push_back(Ms(Clock::now() - t0));

    std::promise<Clock::time_point> arrived;
    auto arrival = arrived.get_future();
    // An empty answer (a wake that found no held "Get") is asked again.
    std::function<void(TRtcValue&)> onGet = [&](TRtcValue& r) {
      if (!r.isNull()) return arrived.set_value(Clock::now());
      ++emptyAnswers;
      b.CallAsync(b.GetCall(), onGet);
    };
    b.CallAsync(b.GetCall(), onGet);
    std::this_thread::sleep_for(2ms);  // let the "Get" be parked at the gateway
    t0 = Clock::now();
    std::vector<TRtcRecord> rows;
    rows.push_back(DataRow("to", "lat-b", payload));
    a.CallAsync(a.PutCall(std::move(rows)), [](TRtcValue&) {});
    if (arrival.wait_for(10s) != std::future_status::ready) {
      std::printf("  relay sample %d lost\n", i);
      continue;
    }
    if (counted) relays.push_back(Ms(arrival.get() - t0));
  }
  double rt50 = Percentile(roundTrips, 0.5), relay50 = Percentile(relays, 0.5);
  std::printf("1. relay latency (100-byte message, receiver holding a \"Get\"), %d samples\n", samples);
  std::printf("   plain remote call round trip: p50 %.3f ms, p99 %.3f ms\n", rt50, Percentile(roundTrips, 0.99));
  std::printf("   gateway round trip (no rows): p50 %.3f ms, p99 %.3f ms\n", Percentile(gatewayTrips, 0.5),
              Percentile(gatewayTrips, 0.99));
  std::printf("   relay Put -> held Get:        p50 %.3f ms, p99 %.3f ms (%d empty answers asked again)\n", relay50,
              Percentile(relays, 0.99), emptyAnswers);
  std::printf("   relay p50 / round trip p50 = %.2f  (target <= 2.0: %s)\n", relay50 / rt50,
              relay50 <= 2 * rt50 ? "met" : "NOT met");
}

// ------------------------------------------------------------------ 2. throughput

void Throughput(uint16_t gatewayPort, pid_t gateway, int seconds) {
  const int pairs = 50;
  const std::string payload(1000, 't');
  std::vector<std::unique_ptr<Client>> senders, receivers;
  for (int i = 0; i < pairs; ++i) {
    senders.push_back(std::make_unique<Client>(gatewayPort, "snd" + std::to_string(i)));
    receivers.push_back(std::make_unique<Client>(gatewayPort, "rcv" + std::to_string(i)));
    senders.back()->Login();
    receivers.back()->Login();
  }
  std::atomic<bool> running{true};
  std::atomic<long> delivered{0};
  std::atomic<int> inFlight{0};
  std::function<void(Client&)> receive = [&](Client& c) {
    ++inFlight;
    c.CallAsync(c.GetCall(), [&, &c = c](TRtcValue& r) {
      if (r.kind() == ValueKind::Record)
        for (const auto& f : r.asRecord().fields())
          if (f.value.kind() == ValueKind::Array) delivered += static_cast<long>(f.value.asArray().count());
      if (running) receive(c);
      --inFlight;
    });
  };
  std::function<void(Client&, const std::string&)> send = [&](Client& c, const std::string& to) {
    ++inFlight;
    std::vector<TRtcRecord> rows;
    rows.push_back(DataRow("to", to, payload));
    c.CallAsync(c.PutCall(std::move(rows)), [&, &c = c, to](TRtcValue&) {
      if (running) send(c, to);
      --inFlight;
    });
  };
  for (int i = 0; i < pairs; ++i) receive(*receivers[i]);
  ProcessFigures before = Measure(gateway);
  auto t0 = Clock::now();
  for (int i = 0; i < pairs; ++i) send(*senders[i], receivers[i]->User());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long count = delivered.load();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  ProcessFigures after = Measure(gateway);
  running = false;
  // Release the receivers' held "Get"s with one last message each.
  Client closer(gatewayPort, "closer");
  closer.Login();
  std::vector<TRtcRecord> rows;
  for (auto& r : receivers) rows.push_back(DataRow("to", r->User(), "bye"));
  closer.CallAsync(closer.PutCall(std::move(rows)), [](TRtcValue&) {});
  for (auto deadline = Clock::now() + 25s; inFlight > 0 && Clock::now() < deadline;) std::this_thread::sleep_for(10ms);
  std::printf("2. throughput: %d sender/receiver pairs, 1000-byte messages, %.1f s\n", pairs, wall);
  std::printf("   %.0f messages/s delivered; gateway CPU %.2f s per s of wall time (%.1f us per message)\n",
              static_cast<double>(count) / wall, (after.cpuSeconds - before.cpuSeconds) / wall,
              1e6 * (after.cpuSeconds - before.cpuSeconds) / std::max(1L, count));
}

// ------------------------------------------------------------------ 3. many held "Get"s

void ManyHeldGets(uint16_t gatewayPort, pid_t gateway) {
  const int clients = 1000;
  ProcessFigures idle = Measure(gateway);
  std::vector<std::unique_ptr<Client>> all;
  for (int i = 0; i < clients; ++i) {
    all.push_back(std::make_unique<Client>(gatewayPort, "held" + std::to_string(i)));
    all.back()->Login();
    all.back()->CallAsync(all.back()->GetCall(), [](TRtcValue&) {});
  }
  std::this_thread::sleep_for(1s);  // the last "Get"s reach the gateway
  ProcessFigures held = Measure(gateway);
  std::printf("3. %d logged-in clients each holding a \"Get\"\n", clients);
  std::printf("   gateway resident memory %.1f MB (%.1f MB before; target < 300 MB: %s), threads %d (%d before: %s)\n",
              static_cast<double>(held.rssKiB) / 1024, static_cast<double>(idle.rssKiB) / 1024,
              held.rssKiB < 300 * 1024 ? "met" : "NOT met", held.threads, idle.threads,
              held.threads - idle.threads < 10 ? "no thread per client" : "threads grow with clients");
  // Release them all with one message each, so that the clients close cleanly.
  Client closer(gatewayPort, "closer3");
  closer.Login();
  std::vector<TRtcRecord> rows;
  for (auto& c : all) rows.push_back(DataRow("to", c->User(), "bye"));
  closer.Call(closer.PutCall(std::move(rows)));
}

// ------------------------------------------------------------------ 4. group message memory

void GroupMessageMemory(uint16_t gatewayPort, pid_t gateway) {
  const int members = 50;
  Client host(gatewayPort, "grouphost");
  host.Login();
  std::vector<std::unique_ptr<Client>> all;
  std::vector<TRtcRecord> subscribe;
  for (int i = 0; i < members; ++i) {
    all.push_back(std::make_unique<Client>(gatewayPort, "member" + std::to_string(i)));
    all.back()->Login();
    TRtcRecord row;
    row.setText("s", "desk");
    row.setText("user", all.back()->User());
    subscribe.push_back(std::move(row));
  }
  host.Call(host.PutCall(std::move(subscribe)));
  for (auto& m : all) m->Call(m->GetCall());  // take the group notices
  host.Call(host.GetCall());
  std::this_thread::sleep_for(300ms);
  ProcessFigures before = Measure(gateway);
  std::vector<TRtcRecord> rows;
  rows.push_back(DataRow("fn", "desk", std::string(1 << 20, 'g')));
  host.CallAsync(host.PutCall(std::move(rows)), [](TRtcValue&) {});  // held until fetched
  std::this_thread::sleep_for(1s);
  ProcessFigures queued = Measure(gateway);
  double growth = static_cast<double>(queued.rssKiB - before.rssKiB) / 1024;
  std::printf("4. a 1 MB group message queued for %d members\n", members);
  std::printf("   gateway memory growth %.1f MB (one copy per member would be %d MB; target about 1 MB: %s)\n", growth,
              members, growth < 5 ? "met" : "NOT met");
  for (auto& m : all) m->Call(m->GetCall());
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  int only = 0;  // --only=N runs figure N alone (for profiling)
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--seconds=", 0) == 0) seconds = std::stoi(arg.substr(10));
    if (arg.rfind("--only=", 0) == 0) only = std::stoi(arg.substr(7));
  }
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    RunServers(fds[1]);
  }
  close(fds[1]);
  uint16_t ports[2];
  if (read(fds[0], ports, sizeof ports) != sizeof ports) {
    std::fprintf(stderr, "the gateway did not start\n");
    return 1;
  }
  std::printf("Gateway benchmark (gateway in process %d on port %u)\n", child, ports[0]);
  if (only == 0 || only == 1) RelayLatency(ports[0], ports[1]);
  if (only == 0 || only == 2) Throughput(ports[0], child, seconds);
  if (only == 0 || only == 3) ManyHeldGets(ports[0], child);
  if (only == 0 || only == 4) GroupMessageMemory(ports[0], child);
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  return 0;
}
