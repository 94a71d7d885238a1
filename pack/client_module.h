// The client module: remote calls to a server module through a client
// connection, with automatic sessions, automatic login, reposts and the
// sealed channel (remote_wire.h describes the wire form).
//
// Results and events run on the connection's thread. A call may be issued
// from inside a result event. A TRtcResult must outlive the calls made with it.
#pragma once

#include <condition_variable>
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

namespace konvero {

class TRtcResult {
 public:
  using ResultEvent = std::function<void(TRtcConnection& Sender, TRtcValue& Data, TRtcValue& Result)>;
  ResultEvent OnReturn;
  ResultEvent RequestAborted;  // the call was given up; Result is null
};

class TRtcClientModule {
 public:
  using NotifyEvent = std::function<void(TRtcConnection& Sender)>;
  using DataEvent = std::function<void(TRtcConnection& Sender, TRtcValue& Data)>;
  using ResultEvent = TRtcResult::ResultEvent;
  using StatusEvent = std::function<void(TRtcConnection& Sender, int StatusCode)>;

  TRtcClientModule() = default;
  ~TRtcClientModule();
  TRtcClientModule(const TRtcClientModule&) = delete;
  TRtcClientModule& operator=(const TRtcClientModule&) = delete;

  TRtcHttpClient* Client = nullptr;
  std::string ModuleFileName;
  std::string ModuleHost;
  bool AutoSessions = true;
  bool AutoLogin = false;
  int AutoRepost = 0;  // extra sends of a call that failed in transport
  int EncryptionKey = 0;
  std::string SecureKey;
  bool ForceEncryption = false;

  DataEvent OnLogin;  // fill Data with the login call
  ResultEvent OnLoginResult;
  NotifyEvent OnBeginRequest, OnConnectLost, OnEncryptNotSupported, OnEncryptRequired,
      OnEncryptWrongKey, OnResponseReject, OnResponseAbort;
  StatusEvent OnResponseError;

  // The calling thread's call being prepared (Data().newFunction("name")).
  TRtcValue& Data();
  // Sends the calling thread's Data and clears it.
  void Call(TRtcResult& result);
  void Call(TRtcResult& result, TRtcFunctionInfo call);
  // Makes a call and returns once its result (or abort) event has run. When
  // the connection is open and idle and the session needs no handshake or
  // login first, the whole call, events included, runs on the calling thread
  // without a thread switch; otherwise it is queued like Call and waited for.
  // Never call it on the connection's thread.
  void CallAndWait(TRtcResult& result, TRtcFunctionInfo call);
  // The next call starts a new session (and logs in again with AutoLogin).
  void NewSession();
  // Waits until every call of this module is answered or given up; false on
  // time-out. Never call it on the connection's thread.
  bool WaitForCompletion(std::chrono::milliseconds timeout);
  size_t PendingCalls() const;
  std::string SessionID() const;

 private:
  enum class Kind { Handshake, Login, Call };
  struct Pending {
    Kind kind;
    TRtcValue data;
    TRtcResult* result = nullptr;
    int reposts = 0;
    bool retriedSession = false;
    bool finished = false;  // guarded by pendingLock_
  };
  using PendingPtr = std::shared_ptr<Pending>;

  void Submit(PendingPtr call);
  void Send(PendingPtr call, bool front);
  ClientRequest MakeRequest(const PendingPtr& call);
  bool Begin(const PendingPtr& call, ClientRequest& request);
  void Done(const PendingPtr& call, ClientResponse& response);
  void Failed(const PendingPtr& call, TransportFailure failure);
  void Abort(const PendingPtr& call);
  void Finish(Pending& call);
  void Fire(const NotifyEvent& event);

  std::mutex dataLock_;  // guards data_
  std::map<std::thread::id, TRtcValue> data_;

  enum class CryptState { Plain, Asking, Sealed, Refused };
  mutable std::mutex stateLock_;  // guards the session fields below
  std::string sessionId_;
  bool sessionStarted_ = false;  // handshake and login are queued for this session
  CryptState crypt_ = CryptState::Plain;
  std::unique_ptr<wire::KeyPair> ownKey_;
  std::unique_ptr<wire::SealedChannel> channel_;

  mutable std::mutex pendingLock_;  // guards pending_
  std::condition_variable allDone_;
  size_t pending_ = 0;
};

}  // namespace konvero
