// The server module: a data provider at ModuleFileName that runs named
// remote calls from a function group, with automatic sessions, delayed calls
// and the sealed channel. The wire form is described in remote_wire.h.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "pack/data_provider.h"
#include "pack/delayed_call.h"
#include "pack/session_store.h"

namespace konvero {

// Remote functions by name; names are compared without regard to case.
class TRtcFunctionGroup {
 public:
  virtual ~TRtcFunctionGroup() = default;

  void RegisterFunction(std::string_view name, TRtcFunctionHandler handler);
  const TRtcFunctionHandler* FindFunction(std::string_view name) const;

  // Runs one call; false when no function has its name. A group may wrap
  // every call by overriding this.
  virtual bool CallFunction(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result);

 private:
  std::map<std::string, TRtcFunctionHandler, std::less<>> functions_;  // by upper-cased name
};

class TRtcServerModule : public TRtcDataProvider {
 public:
  using SessionEvent = std::function<void(TRtcSession& Session)>;

  TRtcServerModule() = default;
  ~TRtcServerModule() override;

  std::string ModuleFileName;
  std::string ModuleHost;  // when set, only requests for this host
  TRtcFunctionGroup* FunctionGroup = nullptr;

  bool AutoSessions = false;
  int AutoSessionsLive = 30;  // seconds of keep-alive of a new session
  TRtcSessionLockType AutoSessionsLock = TRtcSessionLockType::sesFwdLock;
  int SessionSweepIntervalMs = 1000;  // how often expired sessions are closed
  size_t MaxSessions = 100000;        // beyond this, new sessions are refused (503)

  int EncryptionKey = 0;  // 0: no encryption; above 0: sealed channel offered
  std::string SecureKey;
  bool ForceEncryption = false;

  SessionEvent OnSessionOpen;
  SessionEvent OnSessionClose;  // expired or closed; runs once per session
  ConnectionEvent OnRequestAccepted;
  ConnectionEvent OnResponseDone;

  bool CheckRequest(TRtcServerConnection& Sender) override;
  void DataReceived(TRtcServerConnection& Sender) override;
  void ServerStarted(boost::asio::io_context& io) override;
  void ServerStopped() override;

  size_t SessionCount() const { return sessions_.Count(); }
  size_t ParkedCallCount() const;

 private:
  friend class TRtcDelayedCall;
  using SessionPtr = SessionStore::SessionPtr;

  void Handshake(TRtcServerConnection& Sender);
  SessionPtr FindOrOpenSession(TRtcServerConnection& Sender, bool& refused);
  std::string PeerKey(const TRtcServerConnection& Sender) const;
  // Runs a handler (or, with none, the function group) under the session's
  // record lock and either answers, or parks the call when it posted one.
  // The first run answers through Sender's response; a rerun through `held`.
  void Execute(TRtcServerConnection& Sender, const SessionPtr& session, std::unique_lock<std::mutex>& recordLock,
               TRtcFunctionInfo& param, const TRtcFunctionHandler* handler, HeldAnswer* held);
  void Rerun(const std::shared_ptr<TRtcDelayedCall>& call, TRtcDelayedCall::Parking parking);
  void Refuse(TRtcServerConnection& Sender, unsigned status, std::string_view crypt, std::string body);
  void EndUse(const SessionPtr& session);
  void NotifyClosed(const SessionPtr& session);
  void Sweep();
  void ArmSweep();
  void Forget(TRtcDelayedCall* call);

  SessionStore sessions_;
  std::unique_ptr<boost::asio::steady_timer> sweepTimer_;
  mutable std::mutex parkedLock_;  // guards parked_
  // Owns every parked call until it is answered or abandoned: a function
  // need not keep its delayed call to have it answered later.
  std::unordered_map<TRtcDelayedCall*, std::shared_ptr<TRtcDelayedCall>> parked_;
};

}  // namespace konvero
