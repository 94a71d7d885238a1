// The server module: a data provider at ModuleFileName that runs named
// remote calls from a function group, with automatic sessions, delayed calls
// and the sealed channel. The wire form is described in remote_wire.h.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pack/data_provider.h"
#include "pack/delayed_call.h"
#include "pack/identity_key.h"
#include "pack/session_store.h"
#include "pack/token_buckets.h"

namespace konvero::pack {

// Remote functions by name; names are compared without regard to case.
class FunctionGroup {
 public:
  virtual ~FunctionGroup() = default;

  void RegisterFunction(std::string_view name, FunctionHandler handler);
  const FunctionHandler* FindFunction(std::string_view name) const;

  // Runs one call; false when no function has its name. A group may wrap
  // every call by overriding this.
  virtual bool CallFunction(ServerConnection& sender, FunctionCall& param, Value& result);

 private:
  std::map<std::string, FunctionHandler, std::less<>> functions_;  // by upper-cased name
};

class ServerModule : public DataProvider {
 public:
  using SessionEvent = std::function<void(Session& session)>;

  ServerModule() = default;
  ~ServerModule() override;

  std::string module_file_name;
  std::string module_host;  // when set, only requests for this host
  FunctionGroup* function_group = nullptr;

  bool auto_sessions = false;
  int auto_sessions_live = 30;  // seconds of keep-alive of a new session
  // Seconds of keep-alive of a session that a handshake opened, until the
  // function group gives it its own (Session::SetKeepAlive; the gateway does
  // at login): the record of a handshake that nothing follows goes within
  // seconds. 0 or less: auto_sessions_live.
  int handshake_session_live = 10;
  // New sessions one peer address may open: `new_sessions_burst` at once,
  // then `new_sessions_per_second` (a token bucket per address); beyond that,
  // "503 Service Unavailable" with "Retry-After: 1", sent only after that
  // second and followed by closing the connection, so that an address asking
  // again at once costs the server one refusal a second per connection, not
  // one per round trip. 0 or less: no limit.
  double new_sessions_per_second = 16;
  double new_sessions_burst = 64;
  SessionLockType auto_sessions_lock = SessionLockType::kFwdLock;
  int session_sweep_interval_ms = 1000;  // how often expired sessions are closed
  size_t max_sessions = 100000;          // beyond this, new sessions are refused (503)
  // Seconds a session lives on once its client's connection was lost: closed
  // while a call was parked on it (a client that was killed), or found dead
  // by the HTTP server (a client asleep or out of reach, or one that stopped
  // reading its answer); a call from it within that time keeps the session.
  // Negative: the keep-alive stays.
  int lost_peer_keep_alive = 3;

  int encryption_key = 0;  // 0: no encryption; above 0: sealed channel offered
  std::string secure_key;
  bool force_encryption = false;
  // The gateway's long-term identity; when set, every handshake is signed
  // with it so that clients can tell this gateway from one in between.
  std::shared_ptr<const IdentityKey> identity;

  SessionEvent on_session_open;
  SessionEvent on_session_close;  // expired or closed; runs once per session
  ConnectionEvent on_request_accepted;
  ConnectionEvent on_response_done;

  bool CheckRequest(ServerConnection& sender) override;
  void DataReceived(ServerConnection& sender) override;
  void ServerStarted(boost::asio::io_context& io) override;
  void ServerStopped() override;

  size_t SessionCount() const { return sessions_.Count(); }
  // The open session that a request names, if any; it is not entered.
  std::shared_ptr<Session> FindSession(const Request& request) const;
  std::shared_ptr<Session> FindSession(std::string_view id) const;
  size_t ParkedCallCount() const;

 private:
  friend class DelayedCall;
  using SessionPtr = SessionStore::SessionPtr;

  void Handshake(ServerConnection& sender);
  SessionPtr FindOrOpenSession(ServerConnection& sender, bool& refused);
  // Whether the sender's address may open a new session now.
  bool MayOpenSession(const ServerConnection& sender);
  std::string PeerKey(const ServerConnection& sender) const;
  // Runs a handler (or, with none, the function group) under the session's
  // record lock and either answers, or parks the call when it posted one.
  // The first run answers through Sender's response; a rerun through `held`.
  void Execute(ServerConnection& sender, const SessionPtr& session, std::unique_lock<std::mutex>& record_lock,
               FunctionCall& param, const FunctionHandler* handler, HeldAnswer* held);
  void Rerun(const std::shared_ptr<DelayedCall>& call, DelayedCall::Parking parking);
  void Refuse(ServerConnection& sender, unsigned status, std::string_view crypt, std::string body);
  void EndUse(const SessionPtr& session);
  void NotifyClosed(const SessionPtr& session);
  void Sweep();
  void ArmSweep();
  void Forget(DelayedCall* call);

  SessionStore sessions_;
  TokenBuckets new_sessions_;  // by peer address
  std::unique_ptr<boost::asio::steady_timer> sweep_timer_;
  mutable std::mutex parked_lock_;  // guards parked_
  // Owns every parked call until it is answered or abandoned: a function
  // need not keep its delayed call to have it answered later.
  std::unordered_map<DelayedCall*, std::shared_ptr<DelayedCall>> parked_;
};

}  // namespace konvero::pack
