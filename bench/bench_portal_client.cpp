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
#include "portal/client/rtcPortalCliRowCodec.h"
#include "portal/client/rtcPortalHttpCli.h"
#include "portal/gateway/nxpPortalHTTPGateway.h"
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
  double callsPerSecPerReceiver = 0;
  double cpuMsPerCall = 0;
  bool ok = false;
};

// ---- portal side

struct Feeder : TRtcPModule {
  std::string payload;
  std::atomic<bool> on{false};
  ~Feeder() override { setClient(nullptr); }
  bool WantsToSend(TRtcConnection*) override { return on; }
  void ExecuteSend(TRtcConnection* Sender) override {
    TRtcFunctionInfo f("frame");
    f.setString("d", payload);
    Client()->SendToMyGroup(Sender, "g", std::move(f));
  }
};

struct Counter : TRtcPModule {
  std::atomic<long> frames{0};
  ~Counter() override { setClient(nullptr); }
  void HandleUserData(TRtcConnection*, const std::string&, const TRtcFunctionInfo& Data) override {
    if (Data.FunctionName() == "frame") ++frames;
  }
};

TrtcpCompressLevel gLevel = rtcpCompNormal;


std::unique_ptr<TRtcHttpPortalClient> PortalClient(uint16_t port, const std::string& name) {
  auto c = std::make_unique<TRtcHttpPortalClient>(nullptr, nullptr);
  c->DataCompress = gLevel;
  c->setGateAddr("127.0.0.1");
  c->setGatePort(std::to_string(port));
  c->setDataEncrypt(16);
  c->setDataForceEncrypt(true);
  c->setLoginUserName(name);
  c->setPingGatewayIntervalInSec(0);
  return c;
}

Figures RunPortal(uint16_t port, int receivers, const std::string& payload) {
  std::string tag = "p" + std::to_string(receivers);
  auto host = PortalClient(port, tag + "host");
  Feeder feeder;
  feeder.payload = payload;
  feeder.setClient(host.get());
  std::vector<std::unique_ptr<TRtcHttpPortalClient>> clients;
  std::vector<std::unique_ptr<Counter>> counters;
  for (int i = 0; i < receivers; ++i) {
    clients.push_back(PortalClient(port, tag + "r" + std::to_string(i)));
    counters.push_back(std::make_unique<Counter>());
    counters.back()->setClient(clients.back().get());
    clients.back()->setActive(true);
  }
  host->setActive(true);
  Figures f;
  if (!WaitFor([&] {
        if (!host->LoggedIn()) return false;
        for (auto& c : clients)
          if (!c->LoggedIn()) return false;
        return true;
      }))
    return f;
  std::atomic<int> joined{0};
  host->On_UserJoinedMyGroup = [&](TAbsPortalClient&, const std::string&, const std::string&) { ++joined; };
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
  f.callsPerSecPerReceiver = delivered / secs / receivers;
  f.cpuMsPerCall = delivered > 0 ? cpu * 1000 / (double(delivered) / receivers) : 0;
  f.ok = delivered > 0;
  host->setActive(false);
  for (auto& c : clients) c->setActive(false);
  return f;
}

// ---- raw relay

struct RawUser {
  testing::LoopbackClient rpc;
  std::string name;
  int tick = 0;
  RawUser(uint16_t port, std::string user) : rpc(port), name(std::move(user)) {
    rpc.module.EncryptionKey = 16;
    rpc.module.ForceEncryption = true;
  }
  TRtcValue Call(TRtcFunctionInfo f) { return std::move(rpc.Call(std::move(f)).result); }
  bool Login() {
    TRtcFunctionInfo f("Login");
    f.setText("user", name);
    f.setText("pwd", "");
    f.setString("id", "raw-" + name);
    return Call(std::move(f)).kind() != ValueKind::Exception;
  }
  int Next() { return tick = tick % 99 + 1; }
  TRtcValue Put(TRtcRecord row) {
    TRtcFunctionInfo f("Put");
    f.setInteger("x", Next());
    f.newDataSet("p").Append() = std::move(row);
    return Call(std::move(f));
  }
};

// sameWork: compress every call on the sender, inflate and unpack every row
// on the receivers, as the portal client does.
Figures RunRaw(uint16_t port, int receivers, const std::string& payload, const std::string& compressedPayload,
               bool sameWork) {
  std::string tag = (sameWork ? "z" : "w") + std::to_string(receivers);
  RawUser host(port, tag + "host");
  std::vector<std::unique_ptr<RawUser>> users;
  Figures f;
  if (!host.Login()) return f;
  for (int i = 0; i < receivers; ++i) {
    users.push_back(std::make_unique<RawUser>(port, tag + "r" + std::to_string(i)));
    if (!users.back()->Login()) return f;
    TRtcRecord join;
    join.setText("s", "g");
    join.setText("user", users.back()->name);
    host.Put(std::move(join));
  }
  // The group notices the host got about its own group count as its pending
  // messages until it fetches them; a "Put" is held while any are pending.
  for (int i = 0; i < 3; ++i) {
    TRtcFunctionInfo get("Get");
    get.setInteger("x", host.Next());
    host.Call(std::move(get));
  }
  std::atomic<bool> running{true};
  std::atomic<long> frames{0};
  std::vector<std::thread> threads;
  for (auto& u : users) {
    threads.emplace_back([&, user = u.get()] {
      RowInflater inflater;
      while (running) {
        TRtcFunctionInfo get("Get");
        get.setInteger("x", user->Next());
        TRtcValue got = user->Call(std::move(get));
        if (got.kind() != ValueKind::Record) continue;
        const TRtcValue& list = got.asRecord()[host.name];
        if (list.kind() != ValueKind::Array) continue;
        for (const TRtcValue& item : list.asArray().items()) {
          if (item.kind() != ValueKind::String) continue;
          if (!sameWork) {
            ++frames;
            continue;
          }
          TRtcValue call = Unpack(inflater.Inflate(item.bytes(), 64u << 20));
          if (call.kind() == ValueKind::Function && call.asFunction().FunctionName() == "frame") ++frames;
        }
      }
    });
  }
  threads.emplace_back([&] {
    RowDeflater deflater;
    while (running) {
      TRtcRecord row;
      row.setText("fn", "g");
      if (sameWork) {
        TRtcFunctionInfo frame("frame");
        frame.setString("d", payload);
        row.set("d", TRtcValue::String(deflater.PackAndCompress(TRtcValue::FromFunction(std::move(frame)),
                                                                ZlibLevelOf(gLevel))));
      } else {
        row.set("d", TRtcValue::String(compressedPayload));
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
  f.callsPerSecPerReceiver = delivered / secs / receivers;
  f.cpuMsPerCall = delivered > 0 ? cpu * 1000 / (double(delivered) / receivers) : 0;
  f.ok = delivered > 0;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> groupSizes = {1, 10, 30};
  if (argc > 2) groupSizes = {std::atoi(argv[2])};  // one group size alone (for profiling)
  if (argc > 1) {
    std::string level = argv[1];
    if (level == "max")
      gLevel = rtcpCompMax;
    else if (level == "fast")
      gLevel = rtcpCompFast;
    else if (level == "off")
      gLevel = rtcpCompOff;
    else if (level != "normal") {
      std::fprintf(stderr, "usage: %s [normal|max|fast|off [receivers]]\n", argv[0]);
      return 2;
    }
  }
  auto dir = std::filesystem::temp_directory_path() / ("konvero-bench-portal-" + std::to_string(::getpid()));
  LogWriter log(dir / "logs");
  TnxPortalHTTPGateway gateway(&log, "bench-key");
  gateway.InternalProvider().HashCost = {1, 8192};
  gateway.setSrvServerAddr("127.0.0.1");
  gateway.setSrvServerPort("0");
  gateway.ResponseTimeout = 2000;
  if (!gateway.Listen()) {
    std::fprintf(stderr, "the gateway cannot listen\n");
    return 1;
  }
  uint16_t port = gateway.InternalHttpServer().LocalPort();

  // Screen updates arrive compressed already: random bytes stand for them.
  std::string payload(kPayloadSize, '\0');
  std::mt19937 random(7);
  for (char& c : payload) c = static_cast<char>(random());
  TRtcFunctionInfo frame("frame");
  frame.setString("d", payload);
  std::string rawRow = ZCompress(Pack(frame), ZlibLevelOf(gLevel));

  std::printf("64 KiB call to a group, zlib level %d, %lld s per run; calls/s per receiver, process CPU ms per sent call\n",
              ZlibLevelOf(gLevel), static_cast<long long>(kRunTime.count()));
  std::printf("%-9s %9s %9s %9s %8s %8s %8s %7s %7s\n", "receivers", "portal/s", "raw/s", "raw+z/s", "portalCPU",
              "rawCPU", "raw+zCPU", "ratio", "ratio+z");
  bool allOk = true;
  for (int receivers : groupSizes) {
    Figures portal = RunPortal(port, receivers, payload);
    Figures raw = RunRaw(port, receivers, payload, rawRow, false);
    Figures same = RunRaw(port, receivers, payload, rawRow, true);
    allOk &= portal.ok && raw.ok && same.ok;
    auto ratioTo = [&](const Figures& peer) {
      return portal.callsPerSecPerReceiver > 0 ? peer.callsPerSecPerReceiver / portal.callsPerSecPerReceiver : 0;
    };
    double ratio = ratioTo(raw), ratioSame = ratioTo(same);
    std::printf("%-9d %9.1f %9.1f %9.1f %8.3f %8.3f %8.3f %7.2f %7.2f %s\n", receivers,
                portal.callsPerSecPerReceiver, raw.callsPerSecPerReceiver, same.callsPerSecPerReceiver,
                portal.cpuMsPerCall, raw.cpuMsPerCall, same.cpuMsPerCall, ratio, ratioSame,
                ratio > 0 && ratio <= 1.30 ? "(target <= 1.30 met)" : "(target <= 1.30 missed)");
    std::fflush(stdout);
  }
  gateway.StopListen();
  std::filesystem::remove_all(dir);
  return allOk ? 0 : 1;
}
