// A gateway listening on loopback with short time-outs, and portal-like
// clients that speak to it through the remote-call client.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "pack/log_writer.h"
#include "pack/packed_form.h"
#include "portal/gateway/nxpPortalHTTPGateway.h"
#include "tests/pack/remote_test_support.h"

namespace konvero::testing {

class GatewayTest : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("konvero-gateway-" + std::to_string(::getpid()));
  LogWriter log{dir / "logs"};
  TnxPortalHTTPGateway gateway{&log, "default-key-15c"};

  void SetUp() override {
    gateway.InternalProvider().HashCost = {1, 8192};
    gateway.setSrvServerAddr("127.0.0.1");
    gateway.setSrvServerPort("0");
    gateway.ResponseTimeout = 2000;
    gateway.ServerModule().SessionSweepIntervalMs = 20;
    ASSERT_TRUE(gateway.Listen());
  }
  void TearDown() override {
    gateway.StopListen();
    std::filesystem::remove_all(dir);
  }
  uint16_t Port() { return gateway.InternalHttpServer().LocalPort(); }

  // One portal-like client: one session that logs in, then calls.
  struct Client {
    LoopbackClient rpc;
    std::string user, id;
    int tick = 0;

    Client(uint16_t port, std::string name, std::string loginId)
        : rpc(port), user(std::move(name)), id(std::move(loginId)) {
      rpc.module.EncryptionKey = 16;
      rpc.module.ForceEncryption = true;
    }

    TRtcValue Call(TRtcFunctionInfo call) {
      LoopbackClient::Outcome o = rpc.Call(std::move(call));
      EXPECT_FALSE(o.aborted) << "call given up";
      return std::move(o.result);
    }
    // The exception text of a call's answer, or "" when it answered normally.
    std::string Error(TRtcFunctionInfo call) {
      TRtcValue r = Call(std::move(call));
      return r.kind() == ValueKind::Exception ? r.asException() : std::string();
    }
    TRtcFunctionInfo LoginCall(const std::string& pwd = "") const {
      TRtcFunctionInfo f("Login");
      f.setText("user", user);
      f.setText("pwd", pwd);
      f.setString("id", id);
      f.setString("UserName", "tester");
      f.setText("IP", "10.1.2.3,");
      f.setText("ComputerName", "pc-" + user);
      f.setText("ClientVersion", "1");
      return f;
    }
    std::string Login(const std::string& pwd = "") { return Error(LoginCall(pwd)); }
    std::string Switch(const char* what, bool on) {
      TRtcFunctionInfo f(what);
      f.setBoolean("on", on);
      return Error(std::move(f));
    }
    TRtcValue Get(int x) {
      TRtcFunctionInfo f("Get");
      f.setInteger("x", x);
      return Call(std::move(f));
    }
    TRtcValue Get() { return Get(NextTick()); }
    // Asks again after an empty answer, as a portal client's receive loop does
    // (a wake that found no held "Get" answers the next one at once, empty).
    TRtcValue Receive(int tries = 5) {
      TRtcValue got;
      for (int i = 0; i < tries && got.isNull(); ++i) got = Get();
      return got;
    }
    // A "Put" of the given rows (each a record) with tick x.
    template <class... Rows>
    TRtcValue PutAt(int x, Rows... rows) {
      TRtcFunctionInfo f("Put");
      f.setInteger("x", x);
      TRtcDataSet& p = f.newDataSet("p");
      ((p.Append() = std::move(rows)), ...);
      return Call(std::move(f));
    }
    template <class... Rows>
    TRtcValue Put(Rows... rows) {
      return PutAt(NextTick(), std::move(rows)...);
    }
    int NextTick() { return tick = tick % 99 + 1; }
  };

  std::unique_ptr<Client> NewClient(const std::string& user, const std::string& id = "") {
    return std::make_unique<Client>(Port(), user, id.empty() ? "id-" + user : id);
  }
};

inline TRtcRecord DataTo(const std::string& to, TRtcValue d) {
  TRtcRecord r;
  r.setText("to", to);
  r.set("d", std::move(d));
  return r;
}

inline TRtcRecord DataToGroup(const std::string& group, TRtcValue d) {
  TRtcRecord r;
  r.setText("fn", group);
  r.set("d", std::move(d));
  return r;
}

inline TRtcRecord GroupRow(const char* kind, const std::string& group, const std::string& user) {
  TRtcRecord r;
  r.setText(kind, group);
  if (!user.empty()) r.setText("user", user);
  return r;
}

// The messages from one sender in a "Get" answer.
inline const TRtcArray& From(const TRtcValue& batch, const std::string& sender) {
  static const TRtcArray kNone;
  if (batch.kind() != ValueKind::Record) return kNone;
  const TRtcValue& list = batch.asRecord()[sender];
  return list.kind() == ValueKind::Array ? list.asArray() : kNone;
}

}  // namespace konvero::testing
