// What a data provider and a remote function see of one HTTP connection: its
// current request, the response being built, its session, its Info objects
// and its addresses. The HTTP session (http_server.cpp) owns the socket; this
// object never touches it.
#pragma once

#include <any>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pack/session_store.h"

namespace konvero::pack {

// Any connection: a server's accepted one or a client's.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual std::string PeerAddr() const = 0;
  virtual std::string PeerPort() const = 0;
  // This end's address and port (the server's address on an accepted connection).
  virtual std::string LocalAddr() const = 0;
  virtual std::string LocalPort() const = 0;
};

struct Request {
  std::string method;
  std::string uri;        // the request target as sent
  std::string file_name;  // the decoded path, without query
  std::string query;      // after '?', still encoded
  std::string host;
  boost::beast::http::fields headers;
  std::string content;  // the whole body
  bool complete = false;

  std::string_view Header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string_view{} : std::string_view(it->value());
  }
};

struct Response {
  unsigned status_code = 200;
  std::string content_type = "text/html";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close_connection = false;
  // Sent only after this long, and the connection is closed after it: a
  // client refused for asking too often then waits as it was told to,
  // whatever it does, instead of asking again at once on the same connection.
  std::chrono::milliseconds hold_for{0};
};

// Named objects kept with a connection for the length of a call; names are
// compared without regard to case.
class NamedObjects {
 public:
  void Set(std::string_view name, std::any object) { objects_[UpperName(name)] = std::move(object); }
  template <class T>
  T* Get(std::string_view name) {
    auto it = objects_.find(UpperName(name));
    return it == objects_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  bool Contains(std::string_view name) const { return objects_.count(UpperName(name)) != 0; }
  void Clear(std::string_view name) { objects_.erase(UpperName(name)); }

 private:
  std::map<std::string, std::any, std::less<>> objects_;
};

// An answer written later, on the connection's own executor. Posting it is
// allowed only while `server_alive` still locks.
//
// Once the connection's loop has finished with the request (`settled`), the
// connection does nothing until the answer comes, so another worker of the
// same server (`server`) may write the answer itself instead of handing it to
// that loop: a relayed message then reaches its receiver without waking a
// second worker thread.
class ParkingTimer;

struct HeldAnswer {
  boost::asio::any_io_executor executor;
  std::function<void(Response)> answer;
  std::weak_ptr<void> server_alive;
  const void* server = nullptr;
  std::shared_ptr<const std::atomic<bool>> settled;
  // The connection's timer for the time-out of the call parked on it.
  std::shared_ptr<ParkingTimer> timer;
};

class DelayedCall;

class ServerConnection : public Connection, public std::enable_shared_from_this<ServerConnection> {
 public:
  struct Addresses {
    std::string peer_addr, peer_port, server_addr, server_port;
  };
  explicit ServerConnection(Addresses addresses) : addresses_(std::move(addresses)) {}

  std::string PeerAddr() const override { return addresses_.peer_addr; }
  std::string PeerPort() const override { return addresses_.peer_port; }
  std::string LocalAddr() const override { return addresses_.server_addr; }
  std::string LocalPort() const override { return addresses_.server_port; }

  const Request& request() const { return request_; }
  Request& request() { return request_; }
  Response& response() { return response_; }

  // A provider takes the request in its check.
  void Accept() { accepted_ = true; }
  bool Accepted() const { return accepted_; }
  // Appends to the response body.
  void Write(std::string_view text) { response_.body.append(text); }

  // The session of the call being run; null outside a call or without one.
  Session* session() const { return session_; }
  NamedObjects& Info() { return info_; }

  // Set by the HTTP session and the server module.
  void BeginRequest(Request request) {
    request_ = std::move(request);
    response_ = Response{};
    accepted_ = false;
    held_ = false;
  }
  void SetSession(Session* session) { session_ = session; }
  void SetHolder(std::function<HeldAnswer()> holder) { holder_ = std::move(holder); }
  // Leaves the current request unanswered; the returned answer completes it.
  HeldAnswer HoldResponse() {
    held_ = true;
    return holder_();
  }
  bool IsHeld() const { return held_; }
  // The peer is gone: it closed the connection while its request was held
  // (nobody reads the answer), or the connection was found dead (no answer
  // to keep-alive probes, data left unacknowledged, an answer that made no
  // progress). Set by the HTTP session, never cleared; the first reason
  // stays. The session whose call was answered last on this connection (see
  // SetAnsweredSession) is told at once.
  void MarkPeerLost(std::string_view reason) {
    std::shared_ptr<Session> session;
    int keep_alive = -1;
    {
      std::lock_guard lock(lost_lock_);
      if (peer_lost_.load(std::memory_order_relaxed)) return;
      lost_reason_ = std::string(reason);
      peer_lost_.store(true, std::memory_order_release);
      session = answered_session_.lock();
      keep_alive = answered_keep_alive_;
    }
    if (session && keep_alive >= 0) session->ShortenAfterLostPeer(keep_alive, reason);
  }
  bool PeerLost() const { return peer_lost_.load(std::memory_order_acquire); }
  std::string PeerLostReason() const {
    std::lock_guard lock(lost_lock_);
    return lost_reason_;
  }
  // Notes the session of a call answered on this connection: if the
  // connection is found dead before the client calls again, that session
  // then lives on for `keep_alive_after_loss` seconds only (negative: as it
  // was). Set by the server module.
  void SetAnsweredSession(const std::shared_ptr<Session>& session, int keep_alive_after_loss) {
    std::lock_guard lock(lost_lock_);
    answered_session_ = session;
    answered_keep_alive_ = keep_alive_after_loss;
  }
  // The delayed call that the running function posted, taken once.
  void SetPostedCall(std::shared_ptr<DelayedCall> call) { posted_call_ = std::move(call); }
  std::shared_ptr<DelayedCall> TakePostedCall() { return std::move(posted_call_); }

 private:
  Addresses addresses_;
  Request request_;
  Response response_;
  Session* session_ = nullptr;
  NamedObjects info_;
  std::function<HeldAnswer()> holder_;
  std::shared_ptr<DelayedCall> posted_call_;
  bool accepted_ = false;
  bool held_ = false;
  std::atomic<bool> peer_lost_{false};
  mutable std::mutex lost_lock_;  // guards lost_reason_, answered_session_ and answered_keep_alive_
  std::string lost_reason_;
  std::weak_ptr<Session> answered_session_;
  int answered_keep_alive_ = -1;
};

}  // namespace konvero::pack
