// What a data provider and a remote function see of one HTTP connection: its
// current request, the response being built, its session, its Info objects
// and its addresses. The HTTP session (http_server.cpp) owns the socket; this
// object never touches it.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/fields.hpp>

#include "pack/session_store.h"

namespace konvero {

// Any connection: a server's accepted one or a client's.
class TRtcConnection {
 public:
  virtual ~TRtcConnection() = default;
  virtual std::string PeerAddr() const = 0;
  virtual std::string PeerPort() const = 0;
  // This end's address and port (the server's address on an accepted connection).
  virtual std::string LocalAddr() const = 0;
  virtual std::string LocalPort() const = 0;
};

struct TRtcRequest {
  std::string Method;
  std::string URI;       // the request target as sent
  std::string FileName;  // the decoded path, without query
  std::string Query;     // after '?', still encoded
  std::string Host;
  boost::beast::http::fields Headers;
  std::string Content;   // the whole body
  bool Complete = false;

  std::string_view Header(std::string_view name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? std::string_view{} : std::string_view(it->value());
  }
};

struct TRtcResponse {
  unsigned StatusCode = 200;
  std::string ContentType = "text/html";
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  bool CloseConnection = false;
};

// Named objects kept with a connection for the length of a call; names are
// compared without regard to case.
class TRtcInfo {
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
// allowed only while `serverAlive` still locks.
//
// Once the connection's loop has finished with the request (`settled`), the
// connection does nothing until the answer comes, so another worker of the
// same server (`server`) may write the answer itself instead of handing it to
// that loop: a relayed message then reaches its receiver without waking a
// second worker thread.
class ParkingTimer;

struct HeldAnswer {
  boost::asio::any_io_executor executor;
  std::function<void(TRtcResponse)> answer;
  std::weak_ptr<void> serverAlive;
  const void* server = nullptr;
  std::shared_ptr<const std::atomic<bool>> settled;
  // The connection's timer for the time-out of the call parked on it.
  std::shared_ptr<ParkingTimer> timer;
};

class TRtcDelayedCall;

class TRtcServerConnection : public TRtcConnection,
                             public std::enable_shared_from_this<TRtcServerConnection> {
 public:
  struct Addresses {
    std::string peerAddr, peerPort, serverAddr, serverPort;
  };
  explicit TRtcServerConnection(Addresses addresses) : addresses_(std::move(addresses)) {}

  std::string PeerAddr() const override { return addresses_.peerAddr; }
  std::string PeerPort() const override { return addresses_.peerPort; }
  std::string LocalAddr() const override { return addresses_.serverAddr; }
  std::string LocalPort() const override { return addresses_.serverPort; }

  const TRtcRequest& Request() const { return request_; }
  TRtcRequest& Request() { return request_; }
  TRtcResponse& Response() { return response_; }

  // A provider takes the request in its check.
  void Accept() { accepted_ = true; }
  bool Accepted() const { return accepted_; }
  // Appends to the response body.
  void Write(std::string_view text) { response_.Body.append(text); }

  // The session of the call being run; null outside a call or without one.
  TRtcSession* Session() const { return session_; }
  TRtcInfo& Info() { return info_; }

  // Set by the HTTP session and the server module.
  void beginRequest(TRtcRequest request) {
    request_ = std::move(request);
    response_ = TRtcResponse{};
    accepted_ = false;
    held_ = false;
  }
  void setSession(TRtcSession* session) { session_ = session; }
  void setHolder(std::function<HeldAnswer()> holder) { holder_ = std::move(holder); }
  // Leaves the current request unanswered; the returned answer completes it.
  HeldAnswer HoldResponse() {
    held_ = true;
    return holder_();
  }
  bool isHeld() const { return held_; }
  // The delayed call that the running function posted, taken once.
  void setPostedCall(std::shared_ptr<TRtcDelayedCall> call) { postedCall_ = std::move(call); }
  std::shared_ptr<TRtcDelayedCall> takePostedCall() { return std::move(postedCall_); }

 private:
  Addresses addresses_;
  TRtcRequest request_;
  TRtcResponse response_;
  TRtcSession* session_ = nullptr;
  TRtcInfo info_;
  std::function<HeldAnswer()> holder_;
  std::shared_ptr<TRtcDelayedCall> postedCall_;
  bool accepted_ = false;
  bool held_ = false;
};

}  // namespace konvero
