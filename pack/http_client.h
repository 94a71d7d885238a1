// The HTTP client connection: a queue of requests sent one at a time over
// one keep-alive connection, with automatic connect and reconnect. It runs
// on a thread of its own; events and request callbacks arrive there.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pack/http_server.h"
#include "pack/server_connection.h"
#include "platform/main_thread.h"

namespace konvero::pack {

struct ReconnectSettings {
  bool connect_error = false;  // the address could not be resolved
  bool connect_fail = false;   // the server could not be reached
  bool connect_lost = false;   // an open connection broke
  int wait = 0;                // seconds before a new connect after an error
  // Above 0: a back-off instead of the fixed wait. The first new connect after an error waits
  // this many milliseconds, each further failure in a row doubles it up to `wait` seconds, and
  // an answer starts it over. A connection lost before it carried any answer (a server that takes
  // connections and drops them) then counts as a failed connect too, so that the client does not
  // reconnect in a tight loop.
  int first_wait_ms = 0;
};

// Seconds; 0 = no limit.
struct ApiTimeouts {
  int resolve_timeout = 0;
  int connect_timeout = 0;
  int send_timeout = 0;
  int receive_timeout = 0;
};

struct UserLogin {
  std::string proxy_addr, proxy_bypass, proxy_user_name, proxy_password;
};

// A transport plug-in; this build has none, so asking for one fails requests.
class CryptPlugin {
 public:
  virtual ~CryptPlugin() = default;
};

enum class TransportFailure { kConnectFailed, kConnectionLost, kUnsupported, kDropped };

struct ClientResponse {
  unsigned status_code = 0;
  boost::beast::http::fields headers;
  std::string content;
  std::string_view Header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string_view{} : std::string_view(it->value());
  }
};

struct ClientRequest {
  std::string method = "POST";
  std::string file_name = "/";
  std::string host;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content;
  // Right before sending, on the connection thread: complete the request;
  // false drops it without a word (the callback reports what it needs to).
  std::function<bool(ClientRequest&)> on_begin;
  std::function<void(ClientResponse&)> on_done;
  std::function<void(TransportFailure)> on_failed;
};

class HttpClient : public Connection {
 public:
  using NotifyEvent = std::function<void(HttpClient& sender)>;
  using ErrorEvent = std::function<void(HttpClient& sender, const std::string& message)>;

  HttpClient();
  // Drops every request (their OnFailed runs with Dropped) and closes.
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::string server_addr = "127.0.0.1";
  std::string server_port = "80";
  std::string bind_addr;        // address to bind before connecting; empty: any
  bool multi_threaded = false;  // stored; events always run on the connection thread
  bool auto_connect = false;    // connect when a request is queued
  ReconnectSettings reconnect_on;
  ServerTimeouts timeout;  // AfterConnecting: idle seconds before the connection is closed
  ApiTimeouts timeouts_of_api;
  bool use_proxy = false;
  bool use_ssl = false;
  bool use_win_http = false;
  UserLogin user_login;
  std::shared_ptr<CryptPlugin> crypt_plugin;
  size_t max_response_size = 64u << 20;
  platform::MainThreadDispatcher* dispatcher = nullptr;

  NotifyEvent on_connect, on_disconnect, on_begin_request, on_response_data, on_response_done,
      on_response_abort;
  ErrorEvent on_connect_error;

  void Connect();
  void Disconnect();
  // Drops every queued request that is not in flight.
  void SkipRequests();
  bool IsConnected() const { return connected_.load(); }
  // Queues a request; `front` puts it before the others (used for reposts).
  void Request(ClientRequest request, bool front = false);
  // Sends a request on the calling thread when the connection is open and
  // idle (nothing queued or in flight, no send or receive time-out set): its
  // callbacks and the request events then run on the calling thread, and no
  // thread switch is made. False, with the request untouched, when the
  // connection is not free; queue it instead. Never on the connection thread,
  // and the client must outlive the call.
  bool RequestNow(ClientRequest& request);

  bool InMainThread() const { return dispatcher && dispatcher->IsMainThread(); }
  void Sync(const std::function<void()>& handler);
  void Sync(const std::function<void(const std::string&)>& handler, const std::string& error);

  std::string PeerAddr() const override { return server_addr; }
  std::string PeerPort() const override { return server_port; }
  std::string LocalAddr() const override;
  std::string LocalPort() const override;

 private:
  bool OnIoThread() const { return std::this_thread::get_id() == io_thread_id_; }
  void Pump();
  void StartConnect();
  void OnConnected(boost::system::error_code ec, bool resolve_failed);
  void Send();
  void OnWrite(boost::system::error_code ec, size_t);
  void OnRead(boost::system::error_code ec, size_t);
  void Lost(TransportFailure failure);
  void CloseStream();
  void FailQueued(TransportFailure failure);
  std::string UnsupportedSetting() const;
  void ArmIdleTimer(std::chrono::steady_clock::duration idle_so_far = {});
  // The wait before the next connect after a failure, moving the back-off on.
  std::chrono::milliseconds NextRetryWait();
  // Waits that long, then pumps the queue again.
  void WaitToRetry();
  // The lane (see lane_): taken back before the connection thread uses the
  // stream, offered when the connection is idle, resumed after a loan.
  bool Reclaim();
  void Offer();
  void ResumeAfterLoan(bool close_stream, bool broken);
  void PumpQueue();

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread::id io_thread_id_;
  // Everything below is used on the connection thread only.
  std::optional<boost::beast::tcp_stream> stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request<boost::beast::http::string_body>> request_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;
  std::deque<ClientRequest> queue_;
  std::optional<ClientRequest> in_flight_;
  boost::asio::steady_timer retry_timer_{io_};
  boost::asio::steady_timer idle_timer_{io_};
  bool connecting_ = false;
  uint64_t connect_attempt_ = 0;    // a Disconnect moves it on, so a connect under way is dropped
  uint64_t stream_generation_ = 0;  // completions of a closed stream are ignored
  bool waiting_to_retry_ = false;
  std::chrono::milliseconds backoff_{0};  // the last back-off wait; 0 after an answer
  bool answered_on_stream_ = false;       // the open stream carried an answer
  bool connect_wanted_ = false;
  bool shutting_down_ = false;
  bool close_wanted_ = false;  // CloseStream was asked for during a loan
  // The stream's descriptor while it is out of the event loop for loans
  // (-1: in the loop); used under the lane like the stream.
  int borrowed_fd_ = -1;
  bool borrowed_v6_ = false;
  std::string borrowed_head_;  // a RequestNow's request head, kept for its capacity
  std::atomic<bool> connected_{false};
  // Who may use the open stream: the connection thread (kOwned), or, while
  // the connection is idle, one calling thread (kOffered -> kLent) for a
  // RequestNow; kLentWanted marks that the connection thread waits for it.
  // The bits above the state count requests posted to the connection thread
  // and not queued yet; none may be pending for a loan to start.
  static constexpr uint32_t kOwned = 0, kOffered = 1, kLent = 2, kLentWanted = 3, kStateMask = 3,
                            kOnePosted = 4;
  std::atomic<uint32_t> lane_{kOwned};
  std::atomic<int64_t> loan_ended_{0};  // steady-clock ticks; a loan counts as use for the idle time-out
  std::atomic<uint16_t> local_port_{0};
  std::thread thread_;  // last: started after every member exists
};

}  // namespace konvero::pack
