/*
 * Gives a portal client two HTTP connections of its own, sends shared settings to both and turns
 * their callbacks into status events. The constructor configures and wires the pair before
 * attaching it to the base class, and the destructor detaches it again. Most setters go through
 * Change, which closes the connections before a new value is stored and applied; the gateway path
 * goes to the base class instead. Status callbacks pass through ReportStatus, which may move from
 * a connection thread to the main thread, so teardown first silences reports and lets waiting
 * threads finish before the connections are freed.
 */
#include "portal/client/rtcPortalHttpCli.h"

#include <thread>

namespace konvero {

TRtcHttpPortalClient::TRtcHttpPortalClient(MainThreadDispatcher* dispatcher, LogWriter* log)
    : TRtcPortalCli(dispatcher, log),
      clientForGet_(std::make_unique<TRtcHttpClient>()),
      clientForPut_(std::make_unique<TRtcHttpClient>()) {
  for (TRtcHttpClient* c : {clientForGet_.get(), clientForPut_.get()}) {
    c->AutoConnect = true;
    c->ReconnectOn.ConnectError = true;
    c->ReconnectOn.ConnectFail = true;
    c->ReconnectOn.ConnectLost = true;
    c->ReconnectOn.Wait = 2;
    c->Timeout.AfterConnecting = gateTimeout_;
    c->Dispatcher = dispatcher;
  }
  WireStatus(*clientForGet_, true);
  WireStatus(*clientForPut_, false);
  AttachConnections(clientForGet_.get(), clientForPut_.get());
  // The default path is passed on here because setGate_ISAPI returns early for an empty prefix,
  // which is also the initial value.
  setGatewayPath(gatewayPath_);
}

// The order matters: BeginShutdown comes first so that the closing connections raise no status
// events on a dying object, and the connections are freed only after the wait for pending calls
// and for threads inside a main-thread wait. The base class is then left with null connections
// rather than dangling ones.
TRtcHttpPortalClient::~TRtcHttpPortalClient() {
  BeginShutdown();
  Disconnect();
  // Connection threads that wait for the main thread get it meanwhile.
  WaitPumping(
      [this] { return GetModule().PendingCalls() == 0 && PutModule().PendingCalls() == 0 && ConnectionWaits() == 0; },
      StopWait);
  clientForGet_.reset();
  clientForPut_.reset();
  AttachConnections(nullptr, nullptr);
}

// Each callback captures its fixed status, so a normal request reports rtccSending, rtccReceiving
// and then rtccOpen again, since the connection outlives the response. OnConnectError has an extra
// text argument and therefore needs its own lambda.
void TRtcHttpPortalClient::WireStatus(TRtcHttpClient& connection, bool forGet) {
  auto report = [this, forGet](TRtcPHttpConnStatus status) {
    return [this, forGet, status](TRtcHttpClient& c) { ReportStatus(c, forGet, status); };
  };
  connection.OnConnect = report(rtccOpen);
  connection.OnBeginRequest = report(rtccSending);
  connection.OnResponseData = report(rtccReceiving);
  connection.OnResponseDone = report(rtccOpen);
  connection.OnResponseAbort = report(rtccError);
  connection.OnDisconnect = report(rtccClosed);
  connection.OnConnectError = [this, forGet](TRtcHttpClient& c, const std::string&) {
    ReportStatus(c, forGet, rtccError);
  };
}

// Calls the handler directly when AutoSyncEvents is off or this already is the main thread;
// otherwise Sync carries it there. Once EnterMainThreadWait has succeeded, LeaveMainThreadWait
// must follow, which is why an exception from Sync is caught instead of leaving the function.
void TRtcHttpPortalClient::ReportStatus(TRtcHttpClient& connection, bool forGet, TRtcPHttpConnStatus status) {
  if (ShuttingDown()) return;
  const TRtcHttpPortalClientEvent& event = forGet ? OnStatusGet : OnStatusPut;
  if (!event) return;
  if (!AutoSyncEvents || connection.inMainThread()) return event(*this, status);
  if (!EnterMainThreadWait()) return;
  try {
    connection.Sync([&] { event(*this, status); });
  } catch (const std::exception&) {
    // The main loop has gone: a status nobody can show any more.
  }
  LeaveMainThreadWait();
}

bool TRtcHttpPortalClient::Connected() const {
  if (!clientForGet_ || !clientForPut_) return false;
  return clientForGet_->isConnected() || clientForPut_->isConnected();
}

void TRtcHttpPortalClient::setConnected(bool value) {
  if (value)
    BothConnections([](TRtcHttpClient& c) { c.Connect(); });
  else
    Disconnect();
}

void TRtcHttpPortalClient::setActive(bool value) {
  TRtcPortalCli::setActive(value);
  // Active() is asked again after the base class has acted, so the connections stay open if the
  // session is still active.
  if (!value && !Active()) Disconnect();
}

void TRtcHttpPortalClient::BothConnections(const std::function<void(TRtcHttpClient&)>& op) {
  if (clientForGet_) op(*clientForGet_);
  if (clientForPut_) op(*clientForPut_);
}

void TRtcHttpPortalClient::Disconnect() {
  BothConnections([](TRtcHttpClient& c) {
    c.SkipRequests();
    c.Disconnect();
  });
}

void TRtcHttpPortalClient::Stop() {
  if (!Connected()) return;
  // With AutoConnect off, a closed connection is not reopened while the loop below polls every 10
  // ms.
  BothConnections([](TRtcHttpClient& c) { c.AutoConnect = false; });
  Disconnect();
  auto deadline = std::chrono::steady_clock::now() + StopWait;
  while (Connected() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Requests queued during the wait are dropped before AutoConnect returns, so they cannot open a
  // connection again. This also runs when the deadline passed first.
  BothConnections([](TRtcHttpClient& c) {
    c.SkipRequests();
    c.AutoConnect = true;
  });
}

// Closes the connections while the old value is still in force, then stores the new one and
// applies it to both. An equal value returns before the disconnect, so repeating a setting does
// not interrupt traffic.
template <class T, class Apply>
void TRtcHttpPortalClient::Change(T& field, const T& value, bool disconnect, Apply apply) {
  if (field == value) return;
  if (disconnect) Disconnect();
  field = value;
  BothConnections(apply);
}

void TRtcHttpPortalClient::setMultiThreaded(bool value) {
  Change(multiThreaded_, value, true, [value](TRtcHttpClient& c) { c.MultiThreaded = value; });
}

void TRtcHttpPortalClient::setGateAddr(const std::string& value) {
  Change(gateAddr_, value, true, [&value](TRtcHttpClient& c) { c.ServerAddr = value; });
  setModuleHost(gateAddr_);
}

void TRtcHttpPortalClient::setGatePort(const std::string& value) {
  Change(gatePort_, value, true, [&value](TRtcHttpClient& c) { c.ServerPort = value; });
}

// Strips spaces and control characters (codes below 33) from both ends before comparing, so " /web
// " and "/web" count as the same prefix and both give "/web/gate".
void TRtcHttpPortalClient::setGate_ISAPI(const std::string& value) {
  size_t b = 0, e = value.size();
  while (b < e && static_cast<unsigned char>(value[b]) < 33) ++b;
  while (e > b && static_cast<unsigned char>(value[e - 1]) < 33) --e;
  std::string trimmed = value.substr(b, e - b);
  if (trimmed == gateISAPI_) return;
  Disconnect();
  gateISAPI_ = trimmed;
  gatewayPath_ = trimmed.empty() ? kGatewayPath : trimmed + "/gate";
  setGatewayPath(gatewayPath_);
}

void TRtcHttpPortalClient::setGate_Timeout(int seconds) {
  Change(gateTimeout_, seconds, false, [seconds](TRtcHttpClient& c) { c.Timeout.AfterConnecting = seconds; });
}

void TRtcHttpPortalClient::setGate_CryptPlugin(std::shared_ptr<TRtcCryptPlugin> value) {
  Change(cryptPlugin_, value, true, [&value](TRtcHttpClient& c) { c.CryptPlugin = value; });
}

void TRtcHttpPortalClient::setGate_Proxy(bool value) {
  Change(gateProxy_, value, true, [value](TRtcHttpClient& c) { c.UseProxy = value; });
}

void TRtcHttpPortalClient::setGate_SSL(bool value) {
  Change(gateSSL_, value, true, [value](TRtcHttpClient& c) { c.UseSSL = value; });
}

void TRtcHttpPortalClient::setGate_WinHttp(bool value) {
  Change(gateWinHttp_, value, true, [value](TRtcHttpClient& c) { c.UseWinHTTP = value; });
}

void TRtcHttpPortalClient::setGate_ProxyAddr(const std::string& value) {
  Change(proxy_.ProxyAddr, value, true, [&value](TRtcHttpClient& c) { c.UserLogin.ProxyAddr = value; });
}

void TRtcHttpPortalClient::setGate_ProxyBypass(const std::string& value) {
  Change(proxy_.ProxyBypass, value, true, [&value](TRtcHttpClient& c) { c.UserLogin.ProxyBypass = value; });
}

void TRtcHttpPortalClient::setGate_ProxyUserName(const std::string& value) {
  Change(proxy_.ProxyUserName, value, true, [&value](TRtcHttpClient& c) { c.UserLogin.ProxyUserName = value; });
}

void TRtcHttpPortalClient::setGate_ProxyPassword(const std::string& value) {
  Change(proxy_.ProxyPassword, value, true, [&value](TRtcHttpClient& c) { c.UserLogin.ProxyPassword = value; });
}

}  // namespace konvero
