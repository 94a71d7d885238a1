// Portal client throughput: a host-like module sends a 64 KiB call every
// pass to its group of 1, 10 and 30 receiving portal clients through a
// gateway on loopback. Beside it, in the same run, the gateway's raw relay:
// the same payload sent as "Put" rows to the same group and fetched with
// "Get" by plain remote-call clients, without the portal client.
//
// Two raw peers run beside the portal client:
//  - "raw": the payload is packed and compressed once in advance and the
//    receivers only count the rows; this is the relay's own cost.
//  - "raw+z": the sender packs and compresses every call with the portal
//    client's row codec at its level and every receiver inflates and unpacks
//    each row, the work the portal client must do for the same bytes on the
//    wire; the ratio against it is what the client stack adds beyond that
//    work.
//
// Figures per configuration: calls per second delivered to each receiver
// and the process CPU time per sent call; the client stack's cost is the
// portal time per call over the raw time per call (target <= 1.30).
//
// Usage: bench_portal_client [normal|max|fast|off [receivers]]  (the client's DataCompress)
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pack/log_writer.h"
#include "pack/packed_form.h"
#include "pack/zlib_stream.h"
#include "portal/client/http_portal_client.h"
#include "portal/client/row_codec.h"
#include "portal/gateway/http_gateway.h"
#include "tests/pack/remote_test_support.h"

namespace {

using namespace konvero;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRunTime = 8s;  // keeps the whole run near two minutes
constexpr size_t kPayloadSize = 64 * 1024;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout = 20s) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Figures {
  double calls_per_sec_per_receiver = 0;
  double cpu_ms_per_call = 0;
  bool ok = false;
};

// ---- portal side

struct Feeder : portal::client::PortalModule {
  std::string payload;
  std::atomic<bool> on{false};
  ~Feeder() override { SetClient(nullptr); }
  bool WantsToSend(pack::Connection*) override { return on; }
  void ExecuteSend(pack::Connection* sender) override {
    pack::FunctionCall f("frame");
    f.SetString("d", payload);
    Client()->SendToMyGroup(sender, "g", std::move(f));
  }
};

struct Counter : portal::client::PortalModule {
  std::atomic<long> frames{0};
  ~Counter() override { SetClient(nullptr); }
  void HandleUserData(pack::Connection*, const std::string&, const pack::FunctionCall& data) override {
    if (data.FunctionName() == "frame") ++frames;
  }
};

portal::client::CompressLevel g_level = portal::client::CompressLevel::kNormal;

std::unique_ptr<portal::client::HttpPortalClient> PortalClient(uint16_t port, const std::string& name) {
  auto c = std::make_unique<portal::client::HttpPortalClient>(nullptr, nullptr);
  c->data_compress = g_level;
  c->SetGateAddr("127.0.0.1");
  c->SetGatePort(std::to_string(port));
  c->SetDataEncrypt(16);
  c->SetDataForceEncrypt(true);
  c->SetLoginUserName(name);
  c->SetPingGatewayIntervalInSec(0);
  return c;
}

Figures RunPortal(uint16_t port, int receivers, const std::string& payload) {
  std::string tag = "p" + std::to_string(receivers);
  auto host = PortalClient(port, tag + "host");
  Feeder feeder;
  feeder.payload = payload;
  feeder.SetClient(host.get());
  std::vector<std::unique_ptr<portal::client::HttpPortalClient>> clients;
  std::vector<std::unique_ptr<Counter>> counters;
  for (int i = 0; i < receivers; ++i) {
    clients.push_back(PortalClient(port, tag + "r" + std::to_string(i)));
    counters.push_back(std::make_unique<Counter>());
    counters.back()->SetClient(clients.back().get());
    clients.back()->SetActive(true);
  }
  host->SetActive(true);
  Figures f;
  if (!WaitFor([&] {
        if (!host->LoggedIn()) return false;
        for (auto& c : clients)
          if (!c->LoggedIn()) return false;
        return true;
      }))
    return f;
  std::atomic<int> joined{0};
  host->on_user_joined_my_group = [&](portal::client::PortalClientBase&, const std::string&,
                                      const std::string&) { ++joined; };
  for (int i = 0; i < receivers; ++i) host->AddUserToMyGroup(nullptr, tag + "r" + std::to_string(i), "g");
  if (!WaitFor([&] { return joined == receivers; })) return f;

  feeder.on = true;
  host->SendPing(nullptr);
  std::this_thread::sleep_for(1s);  // warm up
  long before = 0;
  for (auto& c : counters) before += c->frames;
  double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(kRunTime);
  long after = 0;
  for (auto& c : counters) after += c->frames;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  feeder.on = false;
  long delivered = after - before;
  f.calls_per_sec_per_receiver = delivered / secs / receivers;
  f.cpu_ms_per_call = delivered > 0 ? cpu * 1000 / (double(delivered) / receivers) : 0;
  f.ok = delivered > 0;
  host->SetActive(false);
  for (auto& c : clients) c->SetActive(false);
  return f;
}

// ---- raw relay

struct RawUser {
  pack::testing::LoopbackClient rpc;
  std::string name;
  int tick = 0;
  RawUser(uint16_t port, std::string user) : rpc(port), name(std::move(user)) {
    rpc.module.encryption_key = 16;
    rpc.module.force_encryption = true;
  }
  pack::Value Call(pack::FunctionCall f) { return std::move(rpc.Call(std::move(f)).result); }
  bool Login() {
    pack::FunctionCall f("Login");
    f.SetText("user", name);
    f.SetText("pwd", "");
    f.SetString("id", "raw-" + name);
    return Call(std::move(f)).Kind() != pack::ValueKind::kException;
  }
  int Next() { return tick = tick % 99 + 1; }
  pack::Value Put(pack::Record row) {
    pack::FunctionCall f("Put");
    f.SetInteger("x", Next());
    f.NewDataSet("p").Append() = std::move(row);
    return Call(std::move(f));
  }
};

// same_work: compress every call on the sender, inflate and unpack every row
// on the receivers, as the portal client does.
Figures RunRaw(uint16_t port, int receivers, const std::string& payload,
               const std::string& compressed_payload, bool same_work) {
  std::string tag = (same_work ? "z" : "w") + std::to_string(receivers);
  RawUser host(port, tag + "host");
  std::vector<std::unique_ptr<RawUser>> users;
  Figures f;
  if (!host.Login()) return f;
  for (int i = 0; i < receivers; ++i) {
    users.push_back(std::make_unique<RawUser>(port, tag + "r" + std::to_string(i)));
    if (!users.back()->Login()) return f;
    pack::Record join;
    join.SetText("s", "g");
    join.SetText("user", users.back()->name);
    host.Put(std::move(join));
  }
  // The group notices the host got about its own group count as its pending
  // messages until it fetches them; a "Put" is held while any are pending.
  for (int i = 0; i < 3; ++i) {
    pack::FunctionCall get("Get");
    get.SetInteger("x", host.Next());
    host.Call(std::move(get));
  }
  std::atomic<bool> running{true};
  std::atomic<long> frames{0};
  std::vector<std::thread> threads;
  for (auto& u : users) {
    threads.emplace_back([&, user = u.get()] {
      portal::client::RowInflater inflater;
      while (running) {
        pack::FunctionCall get("Get");
        get.SetInteger("x", user->Next());
        pack::Value got = user->Call(std::move(get));
        if (got.Kind() != pack::ValueKind::kRecord) continue;
        const pack::Value& list = got.AsRecord()[host.name];
        if (list.Kind() != pack::ValueKind::kArray) continue;
        for (const pack::Value& item : list.AsArray().Items()) {
          if (item.Kind() != pack::ValueKind::kString) continue;
          if (!same_work) {
            ++frames;
            continue;
          }
          pack::Value call = pack::Unpack(inflater.Inflate(item.Bytes(), 64u << 20));
          if (call.Kind() == pack::ValueKind::kFunction && call.AsFunction().FunctionName() == "frame")
            ++frames;
        }
      }
    });
  }
  threads.emplace_back([&] {
    portal::client::RowDeflater deflater;
    while (running) {
      pack::Record row;
      row.SetText("fn", "g");
      if (same_work) {
        pack::FunctionCall frame("frame");
        frame.SetString("d", payload);
        row.Set("d", pack::Value::String(deflater.PackAndCompress(pack::Value::FromFunction(std::move(frame)),
                                                                  portal::client::ZlibLevelOf(g_level))));
      } else {
        row.Set("d", pack::Value::String(compressed_payload));
      }
      host.Put(std::move(row));
    }
  });
  std::this_thread::sleep_for(1s);
  long before = frames;
  double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(kRunTime);
  long delivered = frames - before;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  running = false;
  for (auto& t : threads) t.join();
  f.calls_per_sec_per_receiver = delivered / secs / receivers;
  f.cpu_ms_per_call = delivered > 0 ? cpu * 1000 / (double(delivered) / receivers) : 0;
  f.ok = delivered > 0;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> group_sizes = {1, 10, 30};
  if (argc > 2) group_sizes = {std::atoi(argv[2])};  // one group size alone (for profiling)
  if (argc > 1) {
    std::string level = argv[1];
    if (level == "max")
      g_level = portal::client::CompressLevel::kMax;
    else if (level == "fast")
      g_level = portal::client::CompressLevel::kFast;
    else if (level == "off")
      g_level = portal::client::CompressLevel::kOff;
    else if (level != "normal") {
      std::fprintf(stderr, "usage: %s [normal|max|fast|off [receivers]]\n", argv[0]);
      return 2;
    }
  }
  auto dir = std::filesystem::temp_directory_path() / ("konvero-bench-portal-" + std::to_string(::getpid()));
  pack::LogWriter log(dir / "logs");
  portal::gateway::HttpGateway gateway(&log, "bench-key");
  gateway.InternalProvider().hash_cost = {1, 8192};
  gateway.SetSrvServerAddr("127.0.0.1");
  gateway.SetSrvServerPort("0");
  gateway.response_timeout = 2000;
  if (!gateway.Listen()) {
    std::fprintf(stderr, "the gateway cannot listen\n");
    return 1;
  }
  uint16_t port = gateway.InternalHttpServer().LocalPort();

  // Screen updates arrive compressed already: random bytes stand for them.
  std::string payload(kPayloadSize, '\0');
  std::mt19937 random(7);
  for (char& c : payload) c = static_cast<char>(random());
  pack::FunctionCall frame("frame");
  frame.SetString("d", payload);
  std::string raw_row = pack::ZCompress(pack::Pack(frame), portal::client::ZlibLevelOf(g_level));

  std::printf(
      "64 KiB call to a group, zlib level %d, %lld s per run; calls/s per receiver, process CPU ms per sent "
      "call\n",
      portal::client::ZlibLevelOf(g_level), static_cast<long long>(kRunTime.count()));
  std::printf("%-9s %9s %9s %9s %8s %8s %8s %7s %7s\n", "receivers", "portal/s", "raw/s", "raw+z/s",
              "portalCPU", "rawCPU", "raw+zCPU", "ratio", "ratio+z");
  bool all_ok = true;
  for (int receivers : group_sizes) {
    Figures portal = RunPortal(port, receivers, payload);
    Figures raw = RunRaw(port, receivers, payload, raw_row, false);
    Figures same = RunRaw(port, receivers, payload, raw_row, true);
    all_ok &= portal.ok && raw.ok && same.ok;
    auto ratio_to = [&](const Figures& peer) {
      return portal.calls_per_sec_per_receiver > 0
                 ? peer.calls_per_sec_per_receiver / portal.calls_per_sec_per_receiver
                 : 0;
    };
    double ratio = ratio_to(raw), ratio_same = ratio_to(same);
    std::printf("%-9d %9.1f %9.1f %9.1f %8.3f %8.3f %8.3f %7.2f %7.2f %s\n", receivers,
                portal.calls_per_sec_per_receiver, raw.calls_per_sec_per_receiver,
                same.calls_per_sec_per_receiver, portal.cpu_ms_per_call, raw.cpu_ms_per_call,
                same.cpu_ms_per_call, ratio, ratio_same,
                ratio > 0 && ratio <= 1.30 ? "(target <= 1.30 met)" : "(target <= 1.30 missed)");
    std::fflush(stdout);
  }
  gateway.StopListen();
  std::filesystem::remove_all(dir);
  return all_ok ? 0 : 1;
}
