// The HTTP client connection: a queue of requests sent one at a time over
// one keep-alive connection, with automatic connect and reconnect. It runs
// on a thread of its own; events and request callbacks arrive there.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "pack/http_server.h"
#include "pack/server_connection.h"
#include "platform/main_thread.h"

namespace konvero {

struct TRtcReconnectParam {
  bool ConnectError = false;  // the address could not be resolved
  bool ConnectFail = false;   // the server could not be reached
  bool ConnectLost = false;   // an open connection broke
  int Wait = 0;               // seconds before a new connect after an error
};

// Seconds; 0 = no limit.
struct TRtcTimeoutsOfAPI {
  int ResolveTimeout = 0;
  int ConnectTimeout = 0;
  int SendTimeout = 0;
  int ReceiveTimeout = 0;
};

struct TRtcUserLogin {
  std::string ProxyAddr, ProxyBypass, ProxyUserName, ProxyPassword;
};

// A transport plug-in; this build has none, so asking for one fails requests.
class TRtcCryptPlugin {
 public:
  virtual ~TRtcCryptPlugin() = default;
};

enum class TransportFailure { ConnectFailed, ConnectionLost, Unsupported, Dropped };

struct ClientResponse {
  unsigned StatusCode = 0;
  boost::beast::http::fields Headers;
  std::string Content;
  std::string_view Header(std::string_view name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? std::string_view{} : std::string_view(it->value());
  }
};

struct ClientRequest {
  std::string Method = "POST";
  std::string FileName = "/";
  std::string Host;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Content;
  // Right before sending, on the connection thread: complete the request;
  // false drops it without a word (the callback reports what it needs to).
  std::function<bool(ClientRequest&)> OnBegin;
  std::function<void(ClientResponse&)> OnDone;
  std::function<void(TransportFailure)> OnFailed;
};

class TRtcHttpClient : public TRtcConnection {
 public:
  using NotifyEvent = std::function<void(TRtcHttpClient& Sender)>;
  using ErrorEvent = std::function<void(TRtcHttpClient& Sender, const std::string& message)>;

  TRtcHttpClient();
  // Drops every request (their OnFailed runs with Dropped) and closes.
  ~TRtcHttpClient() override;
  TRtcHttpClient(const TRtcHttpClient&) = delete;
  TRtcHttpClient& operator=(const TRtcHttpClient&) = delete;

  std::string ServerAddr = "127.0.0.1";
  std::string ServerPort = "80";
  std::string BindAddr;  // address to bind before connecting; empty: any
  bool MultiThreaded = false;  // stored; events always run on the connection thread
  bool AutoConnect = false;    // connect when a request is queued
  TRtcReconnectParam ReconnectOn;
  TRtcTimeout Timeout;  // AfterConnecting: idle seconds before the connection is closed
  TRtcTimeoutsOfAPI TimeoutsOfAPI;
  bool UseProxy = false;
  bool UseSSL = false;
  bool UseWinHTTP = false;
  TRtcUserLogin UserLogin;
  std::shared_ptr<TRtcCryptPlugin> CryptPlugin;
  size_t MaxResponseSize = 64u << 20;
  MainThreadDispatcher* Dispatcher = nullptr;

  NotifyEvent OnConnect, OnDisconnect, OnBeginRequest, OnResponseData, OnResponseDone, OnResponseAbort;
  ErrorEvent OnConnectError;

  void Connect();
  void Disconnect();
  // Drops every queued request that is not in flight.
  void SkipRequests();
  bool isConnected() const { return connected_.load(); }
  // Queues a request; `front` puts it before the others (used for reposts).
  void Request(ClientRequest request, bool front = false);
  // Sends a request on the calling thread when the connection is open and
  // idle (nothing queued or in flight, no send or receive time-out set): its
  // callbacks and the request events then run on the calling thread, and no
  // thread switch is made. False, with the request untouched, when the
  // connection is not free; queue it instead. Never on the connection thread,
  // and the client must outlive the call.
  bool RequestNow(ClientRequest& request);

  bool inMainThread() const { return Dispatcher && Dispatcher->IsMainThread(); }
  void Sync(const std::function<void()>& handler);
  void Sync(const std::function<void(const std::string&)>& handler, const std::string& error);

  std::string PeerAddr() const override { return ServerAddr; }
  std::string PeerPort() const override { return ServerPort; }
  std::string LocalAddr() const override;
  std::string LocalPort() const override;

 private:
  bool OnIoThread() const { return std::this_thread::get_id() == ioThreadId_; }
  void Pump();
  void StartConnect();
  void OnConnected(boost::system::error_code ec, bool resolveFailed);
  void Send();
  void OnWrite(boost::system::error_code ec, size_t);
  void OnRead(boost::system::error_code ec, size_t);
  void Lost(TransportFailure failure);
  void CloseStream();
  void FailQueued(TransportFailure failure);
  std::string UnsupportedSetting() const;
  void ArmIdleTimer(std::chrono::steady_clock::duration idleSoFar = {});
  // The lane (see lane_): taken back before the connection thread uses the
  // stream, offered when the connection is idle, resumed after a loan.
  bool Reclaim();
  void Offer();
  void ResumeAfterLoan(bool closeStream, bool broken);
  void PumpQueue();

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread::id ioThreadId_;
  // Everything below is used on the connection thread only.
  std::optional<boost::beast::tcp_stream> stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request<boost::beast::http::string_body>> request_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;
  std::deque<ClientRequest> queue_;
  std::optional<ClientRequest> inFlight_;
  boost::asio::steady_timer retryTimer_{io_};
  boost::asio::steady_timer idleTimer_{io_};
  bool connecting_ = false;
  uint64_t connectAttempt_ = 0;  // a Disconnect moves it on, so a connect under way is dropped
  uint64_t streamGeneration_ = 0;  // completions of a closed stream are ignored
  bool waitingToRetry_ = false;
  bool connectWanted_ = false;
  bool shuttingDown_ = false;
  bool closeWanted_ = false;  // CloseStream was asked for during a loan
  // The stream's descriptor while it is out of the event loop for loans
  // (-1: in the loop); used under the lane like the stream.
  int borrowedFd_ = -1;
  bool borrowedV6_ = false;
  std::string borrowedHead_;  // a RequestNow's request head, kept for its capacity
  std::atomic<bool> connected_{false};
  // Who may use the open stream: the connection thread (kOwned), or, while
  // the connection is idle, one calling thread (kOffered -> kLent) for a
  // RequestNow; kLentWanted marks that the connection thread waits for it.
  // The bits above the state count requests posted to the connection thread
  // and not queued yet; none may be pending for a loan to start.
  static constexpr uint32_t kOwned = 0, kOffered = 1, kLent = 2, kLentWanted = 3, kStateMask = 3,
                            kOnePosted = 4;
  std::atomic<uint32_t> lane_{kOwned};
  std::atomic<int64_t> loanEnded_{0};  // steady-clock ticks; a loan counts as use for the idle time-out
  std::atomic<uint16_t> localPort_{0};
  std::thread thread_;  // last: started after every member exists
};

}  // namespace konvero
