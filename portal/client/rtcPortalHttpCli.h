// The portal client over HTTP: two connections of its own, one carrying the
// "Get" loop and one carrying "Put" and the other calls, with the settings
// that reach both at once and a status event per connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pack/http_client.h"
#include "portal/client/rtcPortalCli.h"

namespace konvero {

enum TRtcPHttpConnStatus { rtccClosed = 0, rtccOpen = 1, rtccSending = 2, rtccReceiving = 3, rtccError = 4 };

using TRtcHttpPortalClientEvent = std::function<void(TAbsPortalClient& Sender, TRtcPHttpConnStatus Status)>;

inline constexpr const char* kGatewayPath = "/$rdgate";

class TRtcHttpPortalClient : public TRtcPortalCli {
 public:
  TRtcHttpPortalClient(MainThreadDispatcher* dispatcher, LogWriter* log);
  // Ignores every further answer, closes both connections and frees them.
  ~TRtcHttpPortalClient() override;

  TRtcHttpPortalClientEvent OnStatusGet, OnStatusPut;

  // True when either connection is open.
  bool Connected() const;
  // True asks both connections to connect; false disconnects.
  void setConnected(bool value);
  // Ends the portal session; setting false also closes both connections.
  void setActive(bool value) override;

  // Each setter below does nothing for the current value; otherwise it
  // disconnects first (except Gate_Timeout) and applies the value to both.
  bool MultiThreaded() const { return multiThreaded_; }
  void setMultiThreaded(bool value);
  const std::string& GateAddr() const { return gateAddr_; }
  void setGateAddr(const std::string& value);
  const std::string& GatePort() const { return gatePort_; }
  void setGatePort(const std::string& value);
  // Path prefix of a gateway hosted inside a web server; the gateway path
  // becomes "<prefix>/gate", or "/$rdgate" for an empty prefix.
  const std::string& Gate_ISAPI() const { return gateISAPI_; }
  void setGate_ISAPI(const std::string& value);
  const std::string& GatewayPath() const { return gatewayPath_; }
  int Gate_Timeout() const { return gateTimeout_; }
  void setGate_Timeout(int seconds);
  std::shared_ptr<TRtcCryptPlugin> Gate_CryptPlugin() const { return cryptPlugin_; }
  void setGate_CryptPlugin(std::shared_ptr<TRtcCryptPlugin> value);
  bool Gate_Proxy() const { return gateProxy_; }
  void setGate_Proxy(bool value);
  bool Gate_SSL() const { return gateSSL_; }
  void setGate_SSL(bool value);
  bool Gate_WinHttp() const { return gateWinHttp_; }
  void setGate_WinHttp(bool value);
  const std::string& Gate_ProxyAddr() const { return proxy_.ProxyAddr; }
  void setGate_ProxyAddr(const std::string& value);
  const std::string& Gate_ProxyBypass() const { return proxy_.ProxyBypass; }
  void setGate_ProxyBypass(const std::string& value);
  const std::string& Gate_ProxyUserName() const { return proxy_.ProxyUserName; }
  void setGate_ProxyUserName(const std::string& value);
  const std::string& Gate_ProxyPassword() const { return proxy_.ProxyPassword; }
  void setGate_ProxyPassword(const std::string& value);
  // Each connection's own; changing them neither compares nor disconnects.
  TRtcTimeoutsOfAPI& TimeoutsOfAP_Get() { return clientForGet_->TimeoutsOfAPI; }
  TRtcTimeoutsOfAPI& TimeoutsOfAP_Put() { return clientForPut_->TimeoutsOfAPI; }

  // Drops every queued request and closes both connections.
  void Disconnect();
  // When connected: disconnects and waits until both connections are closed
  // (at most StopWait, 10 s).
  void Stop();
  std::chrono::milliseconds StopWait{10000};

  // The connections, for status displays and tests.
  TRtcHttpClient& ConnectionForGet() { return *clientForGet_; }
  TRtcHttpClient& ConnectionForPut() { return *clientForPut_; }

 protected:
  bool PutConnected() const override { return clientForPut_ && clientForPut_->isConnected(); }

 private:
  void WireStatus(TRtcHttpClient& connection, bool forGet);
  void ReportStatus(TRtcHttpClient& connection, bool forGet, TRtcPHttpConnStatus status);
  template <class T, class Apply>
  void Change(T& field, const T& value, bool disconnect, Apply apply);
  void BothConnections(const std::function<void(TRtcHttpClient&)>& op);

  std::string gateAddr_, gatePort_, gateISAPI_, gatewayPath_ = kGatewayPath;
  int gateTimeout_ = 30;
  bool multiThreaded_ = false, gateProxy_ = false, gateSSL_ = false, gateWinHttp_ = false;
  TRtcUserLogin proxy_;
  std::shared_ptr<TRtcCryptPlugin> cryptPlugin_;
  std::unique_ptr<TRtcHttpClient> clientForGet_, clientForPut_;
};

}  // namespace konvero
