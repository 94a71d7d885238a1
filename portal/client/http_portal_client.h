// The portal client over HTTP: two connections of its own, one carrying the
// "Get" loop and one carrying "Put" and the other calls, with the settings
// that reach both at once and a status event per connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pack/http_client.h"
#include "portal/client/portal_client.h"

namespace konvero::portal::client {

enum class HttpConnectionStatus { kClosed = 0, kOpen = 1, kSending = 2, kReceiving = 3, kError = 4 };

using HttpPortalClientEvent = std::function<void(PortalClientBase& sender, HttpConnectionStatus status)>;

inline constexpr const char* kGatewayPath = "/$rdgate";

class HttpPortalClient : public PortalClient {
 public:
  HttpPortalClient(platform::MainThreadDispatcher* dispatcher, pack::LogWriter* log);
  // Ignores every further answer, closes both connections and frees them.
  ~HttpPortalClient() override;

  HttpPortalClientEvent on_status_get, on_status_put;

  // True when either connection is open.
  bool Connected() const;
  // True asks both connections to connect; false disconnects.
  void SetConnected(bool value);
  // Ends the portal session; setting false also closes both connections.
  void SetActive(bool value) override;
  // Also gives both connections the short back-off of a client that keeps its connection: a
  // connect that fails is tried again after 0.1 s, then 0.2, 0.4, 0.8 and every second after.
  void SetKeepConnected(bool value) override;

  // Each setter below does nothing for the current value; otherwise it
  // disconnects first (except Gate_Timeout) and applies the value to both.
  bool MultiThreaded() const { return multi_threaded_; }
  void SetMultiThreaded(bool value);
  const std::string& GateAddr() const { return gate_addr_; }
  void SetGateAddr(const std::string& value);
  const std::string& GatePort() const { return gate_port_; }
  void SetGatePort(const std::string& value);
  // Path prefix of a gateway hosted inside a web server; the gateway path
  // becomes "<prefix>/gate", or "/$rdgate" for an empty prefix.
  const std::string& GateIsapi() const { return gate_isapi_; }
  void SetGateIsapi(const std::string& value);
  const std::string& GatewayPath() const { return gateway_path_; }
  int GateTimeout() const { return gate_timeout_; }
  void SetGateTimeout(int seconds);
  std::shared_ptr<pack::CryptPlugin> GateCryptPlugin() const { return crypt_plugin_; }
  void SetGateCryptPlugin(std::shared_ptr<pack::CryptPlugin> value);
  bool GateProxy() const { return gate_proxy_; }
  void SetGateProxy(bool value);
  bool GateSsl() const { return gate_ssl_; }
  void SetGateSsl(bool value);
  bool GateWinHttp() const { return gate_win_http_; }
  void SetGateWinHttp(bool value);
  const std::string& GateProxyAddr() const { return proxy_.proxy_addr; }
  void SetGateProxyAddr(const std::string& value);
  const std::string& GateProxyBypass() const { return proxy_.proxy_bypass; }
  void SetGateProxyBypass(const std::string& value);
  const std::string& GateProxyUserName() const { return proxy_.proxy_user_name; }
  void SetGateProxyUserName(const std::string& value);
  const std::string& GateProxyPassword() const { return proxy_.proxy_password; }
  void SetGateProxyPassword(const std::string& value);
  // Each connection's own; changing them neither compares nor disconnects.
  pack::ApiTimeouts& TimeoutsOfApGet() { return client_for_get_->timeouts_of_api; }
  pack::ApiTimeouts& TimeoutsOfApPut() { return client_for_put_->timeouts_of_api; }

  // The presenter's identity both connections must see proven in their
  // handshakes: a fingerprint from a meeting link, or, when it is empty, a
  // check that decides on the identity the gateway proves (trust on first
  // use; it returns the reason to refuse, or nothing). Either one makes each
  // session start with an authenticated handshake. A refused identity ends
  // in the wrong-key error; IdentityProblem() then says what it means.
  void SetPresenterIdentity(std::string expected_fingerprint,
                            std::function<std::string(const std::string& fingerprint)> check = {});
  // The fingerprint the gateway proved last, and why it was refused, if it was.
  std::string PresenterIdentity();
  std::string IdentityProblem();

  // Drops every queued request and closes both connections.
  void Disconnect();
  // When connected: disconnects and waits until both connections are closed
  // (at most StopWait, 10 s).
  void Stop();
  std::chrono::milliseconds stop_wait{10000};

  // The connections, for status displays and tests.
  pack::HttpClient& ConnectionForGet() { return *client_for_get_; }
  pack::HttpClient& ConnectionForPut() { return *client_for_put_; }

 protected:
  bool PutConnected() const override { return client_for_put_ && client_for_put_->IsConnected(); }
  void DropConnections() override { Disconnect(); }

 private:
  void WireStatus(pack::HttpClient& connection, bool for_get);
  void ReportStatus(pack::HttpClient& connection, bool for_get, HttpConnectionStatus status);
  template <class T, class Apply>
  void Change(T& field, const T& value, bool disconnect, Apply apply);
  void BothConnections(const std::function<void(pack::HttpClient&)>& op);

  std::string gate_addr_, gate_port_, gate_isapi_, gateway_path_ = kGatewayPath;
  int gate_timeout_ = 30;
  bool multi_threaded_ = false, gate_proxy_ = false, gate_ssl_ = false, gate_win_http_ = false;
  pack::UserLogin proxy_;
  std::shared_ptr<pack::CryptPlugin> crypt_plugin_;
  StateSignal disconnected_;  // told when either connection closes
  std::unique_ptr<pack::HttpClient> client_for_get_, client_for_put_;
};

}  // namespace konvero::portal::client
