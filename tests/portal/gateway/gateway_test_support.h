// A gateway listening on loopback with short time-outs, and portal-like
// clients that speak to it through the remote-call client.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "pack/log_writer.h"
#include "pack/packed_form.h"
#include "portal/gateway/http_gateway.h"
#include "tests/pack/remote_test_support.h"

namespace konvero::portal::gateway::testing {

class GatewayTest : public ::testing::Test {
 protected:
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("konvero-gateway-" + std::to_string(::getpid()));
  pack::LogWriter log_{dir_ / "logs"};
  HttpGateway gateway_{&log_, "default-key-15c"};

  void SetUp() override {
    gateway_.InternalProvider().hash_cost = {1, 8192};
    gateway_.SetSrvServerAddr("127.0.0.1");
    gateway_.SetSrvServerPort("0");
    gateway_.response_timeout = 2000;
    gateway_.server_module().session_sweep_interval_ms = 20;
    ASSERT_TRUE(gateway_.Listen());
  }
  void TearDown() override {
    gateway_.StopListen();
    std::filesystem::remove_all(dir_);
  }
  uint16_t Port() { return gateway_.InternalHttpServer().LocalPort(); }

  // One portal-like client: one session that logs in, then calls.
  struct Client {
    pack::testing::LoopbackClient rpc;
    std::string user, id;
    int tick = 0;

    Client(uint16_t port, std::string name, std::string login_id)
        : rpc(port), user(std::move(name)), id(std::move(login_id)) {
      rpc.module.encryption_key = 16;
      rpc.module.force_encryption = true;
    }

    pack::Value Call(pack::FunctionCall call) {
      pack::testing::LoopbackClient::Outcome o = rpc.Call(std::move(call));
      EXPECT_FALSE(o.aborted) << "call given up";
      return std::move(o.result);
    }
    // The exception text of a call's answer, or "" when it answered normally.
    std::string Error(pack::FunctionCall call) {
      pack::Value r = Call(std::move(call));
      return r.Kind() == pack::ValueKind::kException ? r.AsException() : std::string();
    }
    pack::FunctionCall LoginCall(const std::string& pwd = "") const {
      pack::FunctionCall f("Login");
      f.SetText("user", user);
      f.SetText("pwd", pwd);
      f.SetString("id", id);
      f.SetString("UserName", "tester");
      f.SetText("IP", "10.1.2.3,");
      f.SetText("ComputerName", "pc-" + user);
      f.SetText("ClientVersion", "1");
      return f;
    }
    std::string Login(const std::string& pwd = "") { return Error(LoginCall(pwd)); }
    std::string Switch(const char* what, bool on) {
      pack::FunctionCall f(what);
      f.SetBoolean("on", on);
      return Error(std::move(f));
    }
    pack::Value Get(int x) {
      pack::FunctionCall f("Get");
      f.SetInteger("x", x);
      return Call(std::move(f));
    }
    pack::Value Get() { return Get(NextTick()); }
    // Asks again after an empty answer, as a portal client's receive loop does
    // (a wake that found no held "Get" answers the next one at once, empty).
    pack::Value Receive(int tries = 5) {
      pack::Value got;
      for (int i = 0; i < tries && got.IsNull(); ++i) got = Get();
      return got;
    }
    // A "Put" of the given rows (each a record) with tick x.
    template <class... Rows>
    pack::Value PutAt(int x, Rows... rows) {
      pack::FunctionCall f("Put");
      f.SetInteger("x", x);
      pack::DataSet& p = f.NewDataSet("p");
      ((p.Append() = std::move(rows)), ...);
      return Call(std::move(f));
    }
    template <class... Rows>
    pack::Value Put(Rows... rows) {
      return PutAt(NextTick(), std::move(rows)...);
    }
    int NextTick() { return tick = tick % 99 + 1; }
  };

  std::unique_ptr<Client> NewClient(const std::string& user, const std::string& id = "") {
    return std::make_unique<Client>(Port(), user, id.empty() ? "id-" + user : id);
  }

  // host, bob and carol logged in, bob and carol members of host's group "desk" (the notices of
  // that are waiting for each of them).
  struct DeskGroup {
    std::unique_ptr<Client> host, bob, carol;
  };
  DeskGroup OpenDeskGroup();
};

inline pack::Record DataTo(const std::string& to, pack::Value d) {
  pack::Record r;
  r.SetText("to", to);
  r.Set("d", std::move(d));
  return r;
}

inline pack::Record DataToGroup(const std::string& group, pack::Value d) {
  pack::Record r;
  r.SetText("fn", group);
  r.Set("d", std::move(d));
  return r;
}

inline pack::Record GroupRow(const char* kind, const std::string& group, const std::string& user) {
  pack::Record r;
  r.SetText(kind, group);
  if (!user.empty()) r.SetText("user", user);
  return r;
}

inline GatewayTest::DeskGroup GatewayTest::OpenDeskGroup() {
  DeskGroup g{NewClient("host"), NewClient("bob"), NewClient("carol")};
  for (Client* c : {g.host.get(), g.bob.get(), g.carol.get()}) EXPECT_EQ(c->Login(), "") << c->user;
  g.host->Put(GroupRow("s", "desk", "bob"), GroupRow("s", "desk", "carol"));
  return g;
}

// The messages from one sender in a "Get" answer.
inline const pack::Array& From(const pack::Value& batch, const std::string& sender) {
  static const pack::Array kNone;
  if (batch.Kind() != pack::ValueKind::kRecord) return kNone;
  const pack::Value& list = batch.AsRecord()[sender];
  return list.Kind() == pack::ValueKind::kArray ? list.AsArray() : kNone;
}

}  // namespace konvero::portal::gateway::testing
