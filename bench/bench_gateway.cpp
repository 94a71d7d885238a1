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
#include "portal/gateway/http_gateway.h"

namespace {

using namespace konvero;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ------------------------------------------------------------------ the child: gateway and echo server

[[noreturn]] void RunServers(int port_pipe) {
  // SIGTERM is blocked before the gateway or the echo server exists, because new threads inherit
  // the mask of the thread that starts them. If it were blocked later, a thread without the mask
  // could receive the signal and its default action would end the process before the sigwait below
  // could stop both servers.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  pack::LogWriter log(std::filesystem::temp_directory_path() / "konvero-bench-gateway-logs");
  portal::gateway::HttpGateway gateway(&log, "bench-key-15chr");
  // Logins are not what is measured here: keep password hashing cheap.
  gateway.InternalProvider().hash_cost = {1, 8192};
  gateway.SetSrvServerAddr("127.0.0.1");
  // Port "0" lets the system pick a free port, so a run doesn't collide with another server. The
  // number really bound is read back through LocalPort() once both servers listen.
  gateway.SetSrvServerPort("0");
  gateway.Listen();

  pack::HttpServer echo_server;
  echo_server.server_addr = "127.0.0.1";
  echo_server.server_port = "0";
  pack::FunctionGroup echo_group;
  echo_group.RegisterFunction(
      "Echo", [](pack::ServerConnection&, pack::FunctionCall& p, pack::Value& r) { r = p.Extract("d"); });
  pack::ServerModule echo_module;
  // File name, key length and forced encryption are the same values that the Client constructor
  // sets, so one Client class can talk to both servers and the plain call carries the same
  // encryption settings as the relay.
  echo_module.module_file_name = "/$rdgate";
  echo_module.auto_sessions = true;
  echo_module.encryption_key = 16;
  echo_module.force_encryption = true;
  echo_module.function_group = &echo_group;
  echo_module.SetServer(&echo_server);
  echo_server.Listen();

  // The order is fixed: gateway first, echo second, as main reads it. Sending the ports only after
  // both Listen() calls also tells the parent that it may connect.
  uint16_t ports[2] = {gateway.InternalHttpServer().LocalPort(), echo_server.LocalPort()};
  if (write(port_pipe, ports, sizeof ports) != sizeof ports) _exit(1);
  close(port_pipe);
  int signal;
  sigwait(&stop, &signal);
  echo_server.StopListen();
  gateway.StopListen();
  // _exit skips the destructors of the objects above, the atexit handlers and the flushing of
  // stdio buffers that fork copied from the parent.
  _exit(0);
}

// cpu_seconds is a running total since the process started, so only the difference of two
// measurements means anything. Memory and threads are values of the moment.
struct ProcessFigures {
  double cpu_seconds = 0;
  long rss_ki_b = 0;
  int threads = 0;
};

// Takes a snapshot from /proc, so it works on Linux only and the process must still exist when it
// is called.
ProcessFigures Measure(pid_t pid) {
  ProcessFigures f;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The second field is the program name in parentheses and may itself hold spaces or a ')', so
  // parsing starts behind the last ')'. For "42 (a b) S 1" the stream begins at "S".
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Counting starts at 3 because the pid and the name have been cut off. Fields 14 and 15 are user
  // and system time in clock ticks, field 20 is the thread count.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
    if (i == 20) f.threads = std::stoi(field);
  }
  // With 100 ticks per second, 150 user and 50 system ticks give 2.0 seconds.
  f.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // stol skips the blanks before the number and stops at the unit: "VmRSS:   20480 kB" yields
  // 20480. Without such a line the figure stays 0.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) f.rss_ki_b = std::stol(line.substr(6));
  return f;
}

// ------------------------------------------------------------------ clients

class Client {
 public:
  Client(uint16_t port, std::string user) : user_(std::move(user)) {
    http_.server_addr = "127.0.0.1";
    http_.server_port = std::to_string(port);
    http_.auto_connect = true;
    module_.client = &http_;
    module_.module_file_name = "/$rdgate";
    module_.encryption_key = 16;
    module_.force_encryption = true;
  }

  // A call whose answer goes to `done` on the connection's thread.
  void CallAsync(pack::FunctionCall call, std::function<void(pack::Value&)> done) {
    // The answer arrives after this function has returned, so the callbacks themselves hold the
    // CallResult by shared_ptr. An aborted request doesn't run `done`, so whoever waits for it
    // needs a time limit of its own, as Call and the loops below have.
    auto result = std::make_shared<pack::CallResult>();
    result->on_return = [result, done](pack::Connection&, pack::Value&, pack::Value& r) mutable {
      done(r);
      result->on_return = nullptr;  // releases the self-reference once answered
    };
    result->request_aborted = [result](pack::Connection&, pack::Value&, pack::Value&) mutable {
      result->request_aborted = nullptr;
    };
    module_.Call(*result, std::move(call));
  }
  pack::Value Call(pack::FunctionCall call) {
    // The promise is shared because an answer may still come after the 30 s wait has given up and
    // this function has returned. The shared_ptr also makes the lambda copyable, which
    // std::function requires and a bare promise would prevent.
    auto promise = std::make_shared<std::promise<pack::Value>>();
    auto future = promise->get_future();
    CallAsync(std::move(call), [promise](pack::Value& r) { promise->set_value(std::move(r)); });
    if (future.wait_for(30s) != std::future_status::ready) return pack::Value::Exception("time-out");
    return future.get();
  }
  // A failed login, a time-out included, is only reported on stderr and the run goes on, so check
  // stderr before believing odd figures.
  void Login() {
    pack::FunctionCall f("Login");
    f.SetText("user", user_);
    f.SetText("pwd", "");
    f.SetString("id", "id-" + user_);
    pack::Value r = Call(std::move(f));
    if (r.Kind() == pack::ValueKind::kException)
      std::fprintf(stderr, "login %s: %s\n", user_.c_str(), r.AsException().c_str());
  }
  pack::FunctionCall GetCall() {
    pack::FunctionCall f("Get");
    f.SetInteger("x", NextTick(get_tick_));
    return f;
  }
  // Takes the rows by value and moves them into the data set, which spares a second copy of large
  // payloads. An empty list still sends a "Put" with an empty "p".
  pack::FunctionCall PutCall(std::vector<pack::Record> rows) {
    pack::FunctionCall f("Put");
    f.SetInteger("x", NextTick(put_tick_));
    pack::DataSet& p = f.NewDataSet("p");
    for (pack::Record& row : rows) p.Append() = std::move(row);
    return f;
  }
  const std::string& User() const { return user_; }

 private:
  // Cycles through 1 to 99 and never yields 0: 0 becomes 1, 98 becomes 99, 99 becomes 1. Load and
  // store are separate steps, so a counter must not be advanced by two threads at once. "Get" and
  // "Put" each have their own.
  static int NextTick(std::atomic<int>& t) { return t = t % 99 + 1; }
  std::string user_;
  // Declared before module_, which keeps a pointer to it, so that it is destroyed after module_.
  pack::HttpClient http_;
  pack::ClientModule module_;
  std::atomic<int> get_tick_{0}, put_tick_{0};
};

// `key` chooses the kind of destination: the figures use "to" with a user name and "fn" with the
// name of a group.
pack::Record DataRow(const char* key, const std::string& to, std::string payload) {
  pack::Record r;
  r.SetText(key, to);
  r.SetString("d", std::move(payload));
  return r;
}

// Sorts its own copy, so the caller's samples keep their order. With 1000 samples, p = 0.5 picks
// index 500 and p = 0.99 index 990; the min keeps p = 1.0 at the last element. No samples give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// ------------------------------------------------------------------ 1. latency

void RelayLatency(uint16_t gateway_port, uint16_t echo_port) {
  const int samples = 1000;
  const std::string payload(100, 'm');
  Client a(gateway_port, "lat-a"), b(gateway_port, "lat-b"), echo(echo_port, "echo");
  a.Login();
  b.Login();

  // The three kinds of sample take turns, each after the same idle pause
  // (threads asleep at the start), so that drift of the machine over the run
  // weighs on all three alike.
  std::vector<double> round_trips, gateway_trips, relays;
  int empty_answers = 0;
  for (int i = 0; i < samples + 50; ++i) {
    // The first 50 rounds run in full but are not recorded, which keeps first-call costs out and
    // leaves 1000 counted rounds.
    bool counted = i >= 50;

    pack::FunctionCall f("Echo");
    f.SetString("d", payload);
    std::this_thread::sleep_for(2ms);
    auto t0 = Clock::now();
    echo.Call(std::move(f));
    if (counted) round_trips.push_back(Ms(Clock::now() - t0));

    // The gateway's own round trip: a "Put" without rows, answered at once.
    std::this_thread::sleep_for(2ms);
    t0 = Clock::now();
    a.Call(a.PutCall({}));
    if (counted) gateway_trips.push_back(Ms(Clock::now() - t0));

    // A promise can be set only once, so each round has a new one.
    std::promise<Clock::time_point> arrived;
    auto arrival = arrived.get_future();
    // An empty answer (a wake that found no held "Get") is asked again.
    std::function<void(pack::Value&)> on_get = [&](pack::Value& r) {
      if (!r.IsNull()) return arrived.set_value(Clock::now());
      ++empty_answers;
      b.CallAsync(b.GetCall(), on_get);
    };
    b.CallAsync(b.GetCall(), on_get);
    std::this_thread::sleep_for(2ms);  // let the "Get" be parked at the gateway
    // The clock starts before the row is built, so building and sending the "Put" count towards
    // the relay time.
    t0 = Clock::now();
    std::vector<pack::Record> rows;
    rows.push_back(DataRow("to", "lat-b", payload));
    a.CallAsync(a.PutCall(std::move(rows)), [](pack::Value&) {});
    if (arrival.wait_for(10s) != std::future_status::ready) {
      std::printf("  relay sample %d lost\n", i);
      // A lost sample is left out of `relays`, so its percentiles may rest on fewer than 1000
      // values.
      continue;
    }
    if (counted) relays.push_back(Ms(arrival.get() - t0));
  }
  double rt50 = Percentile(round_trips, 0.5), relay50 = Percentile(relays, 0.5);
  std::printf("1. relay latency (100-byte message, receiver holding a \"Get\"), %d samples\n", samples);
  std::printf("   plain remote call round trip: p50 %.3f ms, p99 %.3f ms\n", rt50,
              Percentile(round_trips, 0.99));
  std::printf("   gateway round trip (no rows): p50 %.3f ms, p99 %.3f ms\n", Percentile(gateway_trips, 0.5),
              Percentile(gateway_trips, 0.99));
  std::printf("   relay Put -> held Get:        p50 %.3f ms, p99 %.3f ms (%d empty answers asked again)\n",
              relay50, Percentile(relays, 0.99), empty_answers);
  // A relay p50 of 0.40 ms against a round trip of 0.25 ms prints 1.60 and meets the target.
  std::printf("   relay p50 / round trip p50 = %.2f  (target <= 2.0: %s)\n", relay50 / rt50,
              relay50 <= 2 * rt50 ? "met" : "NOT met");
}

// ------------------------------------------------------------------ 2. throughput

void Throughput(uint16_t gateway_port, pid_t gateway, int seconds) {
  const int pairs = 50;
  const std::string payload(1000, 't');
  std::vector<std::unique_ptr<Client>> senders, receivers;
  for (int i = 0; i < pairs; ++i) {
    senders.push_back(std::make_unique<Client>(gateway_port, "snd" + std::to_string(i)));
    receivers.push_back(std::make_unique<Client>(gateway_port, "rcv" + std::to_string(i)));
    senders.back()->Login();
    receivers.back()->Login();
  }
  // The callbacks use these locals by reference from other threads, which is why the function
  // drains the calls in flight before it ends.
  std::atomic<bool> running{true};
  std::atomic<long> delivered{0};
  std::atomic<int> in_flight{0};
  std::function<void(Client&)> receive = [&](Client& c) {
    ++in_flight;
    // One answer can carry several messages, so the rows of its arrays are counted, not the
    // answers: an array of three rows adds 3, an answer without an array adds nothing.
    c.CallAsync(c.GetCall(), [&, &c = c](pack::Value& r) {
      if (r.Kind() == pack::ValueKind::kRecord)
        for (const auto& f : r.AsRecord().Fields())
          if (f.value.Kind() == pack::ValueKind::kArray)
            delivered += static_cast<long>(f.value.AsArray().Count());
      // The next call is counted before this one is taken off, so in_flight can't touch zero
      // between two calls of a client that is still going.
      if (running) receive(c);
      --in_flight;
    });
  };
  std::function<void(Client&, const std::string&)> send = [&](Client& c, const std::string& to) {
    ++in_flight;
    std::vector<pack::Record> rows;
    rows.push_back(DataRow("to", to, payload));
    // Each sender has one "Put" outstanding and sends the next when it is answered, so the rate
    // adapts to the gateway. `to` is captured by copy because the parameter is a reference that
    // may not last until the answer.
    c.CallAsync(c.PutCall(std::move(rows)), [&, &c = c, to](pack::Value&) {
      if (running) send(c, to);
      --in_flight;
    });
  };
  // The receivers ask first, so that "Get"s are on their way before the first message. The CPU
  // baseline follows the logins and leaves their cost out.
  for (int i = 0; i < pairs; ++i) receive(*receivers[i]);
  ProcessFigures before = Measure(gateway);
  auto t0 = Clock::now();
  for (int i = 0; i < pairs; ++i) send(*senders[i], receivers[i]->User());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long count = delivered.load();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  ProcessFigures after = Measure(gateway);
  // Cleared after the figures are taken, so the winding down isn't measured, and before the
  // closing messages, so that a released receiver doesn't ask again.
  running = false;
  // Release the receivers' held "Get"s with one last message each.
  Client closer(gateway_port, "closer");
  closer.Login();
  std::vector<pack::Record> rows;
  for (auto& r : receivers) rows.push_back(DataRow("to", r->User(), "bye"));
  closer.CallAsync(closer.PutCall(std::move(rows)), [](pack::Value&) {});
  // The deadline is needed because an aborted call never lowers in_flight.
  for (auto deadline = Clock::now() + 25s; in_flight > 0 && Clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  std::printf("2. throughput: %d sender/receiver pairs, 1000-byte messages, %.1f s\n", pairs, wall);
  // 5 s of CPU for 100,000 messages prints 50.0 us per message. The max avoids a division by zero
  // when nothing was delivered.
  std::printf("   %.0f messages/s delivered; gateway CPU %.2f s per s of wall time (%.1f us per message)\n",
              static_cast<double>(count) / wall, (after.cpu_seconds - before.cpu_seconds) / wall,
              1e6 * (after.cpu_seconds - before.cpu_seconds) / std::max(1L, count));
}

// ------------------------------------------------------------------ 3. many held "Get"s

void ManyHeldGets(uint16_t gateway_port, pid_t gateway) {
  const int clients = 1000;
  ProcessFigures idle = Measure(gateway);
  std::vector<std::unique_ptr<Client>> all;
  for (int i = 0; i < clients; ++i) {
    all.push_back(std::make_unique<Client>(gateway_port, "held" + std::to_string(i)));
    all.back()->Login();
    // Login waits for its answer but the "Get" doesn't, so the clients are set up one after
    // another while their "Get"s stay open together.
    all.back()->CallAsync(all.back()->GetCall(), [](pack::Value&) {});
  }
  std::this_thread::sleep_for(1s);  // the last "Get"s reach the gateway
  ProcessFigures held = Measure(gateway);
  std::printf("3. %d logged-in clients each holding a \"Get\"\n", clients);
  // The memory target applies to the whole process, 300 * 1024 = 307200 KiB, not to the growth.
  // Fewer than 10 additional threads for 1000 clients passes as no thread per client.
  std::printf(
      "   gateway resident memory %.1f MB (%.1f MB before; target < 300 MB: %s), threads %d (%d before: "
      "%s)\n",
      static_cast<double>(held.rss_ki_b) / 1024, static_cast<double>(idle.rss_ki_b) / 1024,
      held.rss_ki_b < 300 * 1024 ? "met" : "NOT met", held.threads, idle.threads,
      held.threads - idle.threads < 10 ? "no thread per client" : "threads grow with clients");
  // Release them all with one message each, so that the clients close cleanly.
  Client closer(gateway_port, "closer3");
  closer.Login();
  std::vector<pack::Record> rows;
  for (auto& c : all) rows.push_back(DataRow("to", c->User(), "bye"));
  // Waits for the answer to the "Put", so the clients aren't destroyed before the gateway has
  // answered it.
  closer.Call(closer.PutCall(std::move(rows)));
}

// ------------------------------------------------------------------ 4. group message memory

void GroupMessageMemory(uint16_t gateway_port, pid_t gateway) {
  const int members = 50;
  Client host(gateway_port, "grouphost");
  host.Login();
  std::vector<std::unique_ptr<Client>> all;
  std::vector<pack::Record> subscribe;
  for (int i = 0; i < members; ++i) {
    all.push_back(std::make_unique<Client>(gateway_port, "member" + std::to_string(i)));
    all.back()->Login();
    pack::Record row;
    row.SetText("s", "desk");
    row.SetText("user", all.back()->User());
    subscribe.push_back(std::move(row));
  }
  host.Call(host.PutCall(std::move(subscribe)));
  for (auto& m : all) m->Call(m->GetCall());  // take the group notices
  // The host fetches what is waiting for it too, so that the baseline below is taken with the
  // notices collected.
  host.Call(host.GetCall());
  std::this_thread::sleep_for(300ms);
  ProcessFigures before = Measure(gateway);
  std::vector<pack::Record> rows;
  // 1 << 20 is 1,048,576 bytes. No member has a "Get" open at this point, so the message stays
  // queued while memory is measured.
  rows.push_back(DataRow("fn", "desk", std::string(1 << 20, 'g')));
  host.CallAsync(host.PutCall(std::move(rows)), [](pack::Value&) {});  // held until fetched
  std::this_thread::sleep_for(1s);
  ProcessFigures queued = Measure(gateway);
  // From 40960 to 43008 KiB is a growth of 2.0 MB. The limit of 5 leaves room for overhead yet
  // lies far below the 50 MB of one copy per member. The result can be negative if the process
  // gave memory back meanwhile.
  double growth = static_cast<double>(queued.rss_ki_b - before.rss_ki_b) / 1024;
  std::printf("4. a 1 MB group message queued for %d members\n", members);
  std::printf(
      "   gateway memory growth %.1f MB (one copy per member would be %d MB; target about 1 MB: %s)\n",
      growth, members, growth < 5 ? "met" : "NOT met");
  for (auto& m : all) m->Call(m->GetCall());
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  int only = 0;  // --only=N runs figure N alone (for profiling)
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // rfind with position 0 is a prefix test, and 10 is the length of "--seconds=". The value
    // affects figure 2 only. stoi throws if no number follows.
    if (arg.rfind("--seconds=", 0) == 0) seconds = std::stoi(arg.substr(10));
    if (arg.rfind("--only=", 0) == 0) only = std::stoi(arg.substr(7));
  }
  int fds[2];
  if (pipe(fds) != 0) return 1;
  // The fork comes before any client is created, because a child keeps only the thread that called
  // fork and locks held by others would stay locked in it.
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    RunServers(fds[1]);
  }
  // With the parent's write end closed, the read below returns end of file if the child dies
  // before sending its ports. Left open, it would wait forever.
  close(fds[1]);
  uint16_t ports[2];
  if (read(fds[0], ports, sizeof ports) != sizeof ports) {
    std::fprintf(stderr, "the gateway did not start\n");
    return 1;
  }
  std::printf("Gateway benchmark (gateway in process %d on port %u)\n", child, ports[0]);
  // All figures share one gateway process, so a later one starts with the memory that earlier ones
  // left behind; --only gives it a fresh gateway.
  if (only == 0 || only == 1) RelayLatency(ports[0], ports[1]);
  if (only == 0 || only == 2) Throughput(ports[0], child, seconds);
  if (only == 0 || only == 3) ManyHeldGets(ports[0], child);
  if (only == 0 || only == 4) GroupMessageMemory(ports[0], child);
  // Ends the child's sigwait, which then stops both servers; waitpid collects the child so that it
  // doesn't stay a zombie.
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  return 0;
}
