// The client module: remote calls to a server module through a client
// connection, with automatic sessions, automatic login, reposts and the
// sealed channel (remote_wire.h describes the wire form).
//
// Results and events run on the connection's thread. A call may be issued
// from inside a result event. A CallResult must outlive the calls made with it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pack/http_client.h"
#include "pack/value.h"
#include "pack/wire_crypto.h"

namespace konvero::pack {

inline constexpr std::string_view kIdentityMismatchMessage =
    "The presenter's identity does not match: someone may be intercepting this connection";

class CallResult {
 public:
  using ResultEvent = std::function<void(Connection& sender, Value& data, Value& result)>;
  ResultEvent on_return;
  ResultEvent request_aborted;  // the call was given up; Result is null
};

class ClientModule {
 public:
  using NotifyEvent = std::function<void(Connection& sender)>;
  using DataEvent = std::function<void(Connection& sender, Value& data)>;
  using ResultEvent = CallResult::ResultEvent;
  using StatusEvent = std::function<void(Connection& sender, int status_code)>;

  ClientModule() = default;
  ~ClientModule();
  ClientModule(const ClientModule&) = delete;
  ClientModule& operator=(const ClientModule&) = delete;

  HttpClient* client = nullptr;
  std::string module_file_name;
  std::string module_host;
  bool auto_sessions = true;
  bool auto_login = false;
  int auto_repost = 0;  // extra sends of a call that failed in transport
  int encryption_key = 0;
  std::string secure_key;
  bool force_encryption = false;
  // The fingerprint of the identity the gateway must prove in the handshake
  // (see identity_key.h). When it is empty, on_check_identity decides; when
  // both are unset, a handshake without identity is accepted. Either one
  // makes every session start with a handshake that must succeed before any
  // call is sent, whatever encryption_key and force_encryption say.
  std::string expected_identity;
  // Called on the connection's thread with the fingerprint the gateway proved
  // (empty when it proved none); returns an empty string to go on, or the
  // reason to refuse the gateway.
  std::function<std::string(const std::string& fingerprint)> on_check_identity;

  DataEvent on_login;  // fill Data with the login call
  ResultEvent on_login_result;
  NotifyEvent on_begin_request, on_connect_lost, on_encrypt_not_supported, on_encrypt_required,
      on_encrypt_wrong_key, on_response_reject, on_response_abort;
  // A call that failed in transport (no connection, or the connection lost) goes out again.
  NotifyEvent on_repost;
  StatusEvent on_response_error;

  // The calling thread's call being prepared (Data().NewFunction("name")).
  Value& Data();
  // Sends the calling thread's Data and clears it.
  void Call(CallResult& result);
  void Call(CallResult& result, FunctionCall call);
  // Makes a call and returns once its result (or abort) event has run. When
  // the connection is open and idle and the session needs no handshake or
  // login first, the whole call, events included, runs on the calling thread
  // without a thread switch; otherwise it is queued like Call and waited for.
  // Never call it on the connection's thread.
  void CallAndWait(CallResult& result, FunctionCall call);
  // The next call starts a new session (and logs in again with AutoLogin). The calls still
  // queued for the session given up go with it: when their turn comes they are dropped (a call's
  // request_aborted runs, nothing else), rather than sent outside any session.
  void NewSession();
  // Waits until every call of this module is answered or given up; false on
  // time-out. Never call it on the connection's thread.
  bool WaitForCompletion(std::chrono::milliseconds timeout);
  size_t PendingCalls() const;
  std::string SessionID() const;
  // The fingerprint the gateway proved in the last handshake that succeeded.
  std::string PresenterIdentity() const;
  // Why the last handshake was refused for the gateway's identity; empty when
  // it was not. The refusal itself fires on_encrypt_wrong_key.
  std::string IdentityProblem() const;

 private:
  enum class Kind { kHandshake, kLogin, kCall };
  struct Pending {
    Kind kind;
    Value data;
    CallResult* result = nullptr;
    int reposts = 0;
    bool retried_session = false;
    std::uint64_t session_epoch = 0;  // the NewSession count when the call was made
    bool finished = false;            // guarded by pending_lock_
  };
  using PendingPtr = std::shared_ptr<Pending>;

  bool Authenticates() const { return !expected_identity.empty() || bool(on_check_identity); }
  bool WantsHandshake() const { return encryption_key > 0 || Authenticates(); }
  void HandshakeDone(const PendingPtr& call, ClientResponse& response);
  std::string CheckIdentity(const std::string& proven);
  void Submit(PendingPtr call);
  void Send(PendingPtr call, bool front);
  ClientRequest MakeRequest(const PendingPtr& call);
  bool Begin(const PendingPtr& call, ClientRequest& request);
  void Done(const PendingPtr& call, ClientResponse& response);
  void Failed(const PendingPtr& call, TransportFailure failure);
  void Abort(const PendingPtr& call);
  // A call made before the last NewSession: finished without going out.
  void DropStale(const PendingPtr& call);
  void Finish(Pending& call);
  void Fire(const NotifyEvent& event);

  std::mutex data_lock_;  // guards data_
  std::map<std::thread::id, Value> data_;

  enum class CryptState { kPlain, kAsking, kSealed, kRefused };
  mutable std::mutex state_lock_;  // guards the session fields below
  std::string session_id_;
  bool session_started_ = false;  // handshake and login are queued for this session
  CryptState crypt_ = CryptState::kPlain;
  std::unique_ptr<wire::KeyPair> own_key_;
  std::unique_ptr<wire::SealedChannel> channel_;
  std::string presenter_identity_;
  std::string identity_problem_;
  std::uint64_t session_epoch_ = 0;  // counts NewSession calls

  mutable std::mutex pending_lock_;  // guards pending_
  std::condition_variable all_done_;
  size_t pending_ = 0;
};

}  // namespace konvero::pack
