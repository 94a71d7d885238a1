/*
 * Runs the portal client over a pair of HTTP connections and gives them the same settings. The
 * constructor configures both and wires their events before handing them to the base class; most
 * setters go through Change(), which stores a value and applies it to both. Connection events pass
 * through ReportStatus() to the status handlers, on the main thread when auto_sync_events asks for
 * it. A connection thread may therefore be waiting for the main thread while that thread closes
 * the connections, so Stop() and the destructor wait in a way that keeps the main thread's work
 * running.
 */
#include "portal/client/http_portal_client.h"

namespace konvero::portal::client {

HttpPortalClient::HttpPortalClient(platform::MainThreadDispatcher* dispatcher, pack::LogWriter* log)
    : PortalClient(dispatcher, log),
      disconnected_(dispatcher),
      client_for_get_(std::make_unique<pack::HttpClient>()),
      client_for_put_(std::make_unique<pack::HttpClient>()) {
  for (pack::HttpClient* c : {client_for_get_.get(), client_for_put_.get()}) {
    c->auto_connect = true;
    c->reconnect_on.connect_error = true;
    c->reconnect_on.connect_fail = true;
    c->reconnect_on.connect_lost = true;
    c->reconnect_on.wait = 2;
    c->timeout.after_connecting = gate_timeout_;
    c->dispatcher = dispatcher;
  }
  WireStatus(*client_for_get_, true);
  WireStatus(*client_for_put_, false);
  AttachConnections(client_for_get_.get(), client_for_put_.get());
  SetGatewayPath(gateway_path_);
}

// The order matters: shutdown is announced first, then the connections are closed and drained, and
// only then freed, because handlers on connection threads use this object.
HttpPortalClient::~HttpPortalClient() {
  BeginShutdown();
  Disconnect();
  // Connection threads that wait for the main thread get it meanwhile.
  DrainConnections(stop_wait);
  client_for_get_.reset();
  client_for_put_.reset();
  AttachConnections(nullptr, nullptr);
}

void HttpPortalClient::WireStatus(pack::HttpClient& connection, bool for_get) {
  // Builds one handler per status. The flag and the status are captured by value because the
  // handlers outlive this call.
  auto report = [this, for_get](HttpConnectionStatus status) {
    return [this, for_get, status](pack::HttpClient& c) { ReportStatus(c, for_get, status); };
  };
  connection.on_connect = report(HttpConnectionStatus::kOpen);
  connection.on_begin_request = report(HttpConnectionStatus::kSending);
  connection.on_response_data = report(HttpConnectionStatus::kReceiving);
  connection.on_response_done = report(HttpConnectionStatus::kOpen);
  connection.on_response_abort = report(HttpConnectionStatus::kError);
  connection.on_disconnect = [this, for_get](pack::HttpClient& c) {
    // Notified before the status goes out: ReportStatus() may wait for the main thread, which may
    // itself be in Stop() waiting for this signal.
    disconnected_.Notify();  // the connection reads as closed from here on
    ReportStatus(c, for_get, HttpConnectionStatus::kClosed);
  };
  connection.on_connect_error = [this, for_get](pack::HttpClient& c, const std::string&) {
    ReportStatus(c, for_get, HttpConnectionStatus::kError);
  };
}

void HttpPortalClient::ReportStatus(pack::HttpClient& connection, bool for_get, HttpConnectionStatus status) {
  if (ShuttingDown()) return;
  const HttpPortalClientEvent& event = for_get ? on_status_get : on_status_put;
  if (!event) return;
  if (!auto_sync_events || connection.InMainThread()) return event(*this, status);
  // A refused entry drops the status. Once entered, catching the exception below lets
  // LeaveMainThreadWait() follow a failed Sync() too.
  if (!EnterMainThreadWait()) return;
  try {
    connection.Sync([&] { event(*this, status); });
  } catch (const std::exception&) {
    // The main loop has gone: a status nobody can show any more.
  }
  LeaveMainThreadWait();
}

bool HttpPortalClient::Connected() const {
  if (!client_for_get_ || !client_for_put_) return false;
  return client_for_get_->IsConnected() || client_for_put_->IsConnected();
}

void HttpPortalClient::SetConnected(bool value) {
  if (value)
    BothConnections([](pack::HttpClient& c) { c.Connect(); });
  else
    Disconnect();
}

void HttpPortalClient::SetActive(bool value) {
  PortalClient::SetActive(value);
  // The connections close only if the base class reports the session as inactive afterwards.
  if (!value && !Active()) Disconnect();
}

void HttpPortalClient::SetKeepConnected(bool value) {
  PortalClient::SetKeepConnected(value);
  BothConnections([value](pack::HttpClient& c) {
    c.reconnect_on.first_wait_ms = value ? 100 : 0;
    c.reconnect_on.wait = value ? 1 : 2;
  });
}

void HttpPortalClient::BothConnections(const std::function<void(pack::HttpClient&)>& op) {
  // The pointers are null once the destructor has freed the connections.
  if (client_for_get_) op(*client_for_get_);
  if (client_for_put_) op(*client_for_put_);
}

void HttpPortalClient::Disconnect() {
  BothConnections([](pack::HttpClient& c) {
    c.SkipRequests();
    c.Disconnect();
  });
}

void HttpPortalClient::SetPresenterIdentity(std::string expected_fingerprint,
                                            std::function<std::string(const std::string&)> check) {
  for (pack::ClientModule* module : {&GetModule(), &PutModule()}) {
    module->expected_identity = expected_fingerprint;
    module->on_check_identity = check;
  }
}

std::string HttpPortalClient::PresenterIdentity() {
  std::string proven = PutModule().PresenterIdentity();
  return proven.empty() ? GetModule().PresenterIdentity() : proven;
}

std::string HttpPortalClient::IdentityProblem() {
  std::string problem = PutModule().IdentityProblem();
  return problem.empty() ? GetModule().IdentityProblem() : problem;
}

void HttpPortalClient::Stop() {
  if (!Connected()) return;
  // With auto_connect on, a connection could open again during the wait, and Connected() might not
  // turn false.
  BothConnections([](pack::HttpClient& c) { c.auto_connect = false; });
  Disconnect();
  // Woken by each connection's disconnect. A connection thread may be
  // waiting for the main thread (a status event) before it can close, so the
  // main thread keeps running its loop's work meanwhile.
  disconnected_.Wait([this] { return !Connected(); }, StateSignal::Clock::now() + stop_wait);
  // Requests queued during the wait are dropped before auto_connect returns, or they could open
  // the connections again. This also runs when the wait ended by its time limit.
  BothConnections([](pack::HttpClient& c) {
    c.SkipRequests();
    c.auto_connect = true;
  });
}

// An equal value returns before anything is disconnected. Otherwise the connections are told to
// close while the old setting still holds, then the field and both connections take the new one.
// `apply` has run by the time this returns, so the setters may capture their argument by
// reference.
template <class T, class Apply>
void HttpPortalClient::Change(T& field, const T& value, bool disconnect, Apply apply) {
  if (field == value) return;
  if (disconnect) Disconnect();
  field = value;
  BothConnections(apply);
}

void HttpPortalClient::SetMultiThreaded(bool value) {
  Change(multi_threaded_, value, true, [value](pack::HttpClient& c) { c.multi_threaded = value; });
}

void HttpPortalClient::SetGateAddr(const std::string& value) {
  Change(gate_addr_, value, true, [&value](pack::HttpClient& c) { c.server_addr = value; });
  SetModuleHost(gate_addr_);
}

void HttpPortalClient::SetGatePort(const std::string& value) {
  Change(gate_port_, value, true, [&value](pack::HttpClient& c) { c.server_port = value; });
}

void HttpPortalClient::SetGateIsapi(const std::string& value) {
  size_t b = 0, e = value.size();
  while (b < e && static_cast<unsigned char>(value[b]) < 33) ++b;
  while (e > b && static_cast<unsigned char>(value[e - 1]) < 33) --e;
  // Trimmed before the comparison, so that added blanks alone cause no disconnect: " /app "
  // becomes "/app" and gives the path "/app/gate". Characters up to 32 count as blanks.
  std::string trimmed = value.substr(b, e - b);
  if (trimmed == gate_isapi_) return;
  Disconnect();
  gate_isapi_ = trimmed;
  gateway_path_ = trimmed.empty() ? kGatewayPath : trimmed + "/gate";
  SetGatewayPath(gateway_path_);
}

void HttpPortalClient::SetGateTimeout(int seconds) {
  // Passes false for `disconnect`: the timeout changes with the connections left open.
  Change(gate_timeout_, seconds, false,
         [seconds](pack::HttpClient& c) { c.timeout.after_connecting = seconds; });
}

void HttpPortalClient::SetGateCryptPlugin(std::shared_ptr<pack::CryptPlugin> value) {
  // Shared pointers compare by address, so another plugin object counts as a change even if it is
  // set up alike.
  Change(crypt_plugin_, value, true, [&value](pack::HttpClient& c) { c.crypt_plugin = value; });
}

void HttpPortalClient::SetGateProxy(bool value) {
  Change(gate_proxy_, value, true, [value](pack::HttpClient& c) { c.use_proxy = value; });
}

void HttpPortalClient::SetGateSsl(bool value) {
  Change(gate_ssl_, value, true, [value](pack::HttpClient& c) { c.use_ssl = value; });
}

void HttpPortalClient::SetGateWinHttp(bool value) {
  Change(gate_win_http_, value, true, [value](pack::HttpClient& c) { c.use_win_http = value; });
}

void HttpPortalClient::SetGateProxyAddr(const std::string& value) {
  // proxy_ is the client's own copy, which the getters return; each connection keeps its values in
  // its own user_login.
  Change(proxy_.proxy_addr, value, true, [&value](pack::HttpClient& c) { c.user_login.proxy_addr = value; });
}

void HttpPortalClient::SetGateProxyBypass(const std::string& value) {
  Change(proxy_.proxy_bypass, value, true,
         [&value](pack::HttpClient& c) { c.user_login.proxy_bypass = value; });
}

void HttpPortalClient::SetGateProxyUserName(const std::string& value) {
  Change(proxy_.proxy_user_name, value, true,
         [&value](pack::HttpClient& c) { c.user_login.proxy_user_name = value; });
}

void HttpPortalClient::SetGateProxyPassword(const std::string& value) {
  Change(proxy_.proxy_password, value, true,
         [&value](pack::HttpClient& c) { c.user_login.proxy_password = value; });
}

}  // namespace konvero::portal::client
