// The portal client: logs one user into a gateway, keeps exactly one "Get"
// open to receive, batches what its modules send into "Put" calls with at
// most one in flight, turns the gateway's notices into events and hands data
// from other users to its modules.
//
// TAbsPortalClient is what modules see: the module list, the events, the
// stored-parameter lists, the timers and the sending operations.
// TRtcPortalCli implements it over two remote-call client modules: the "Get"
// module (logins, "Host"/"Control", the receive loop) and the "Put" module
// ("Put", "Logout", "ChangePwd", "User.*"). A transport subclass
// (TRtcHttpPortalClient) attaches a connection to each.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pack/client_module.h"
#include "pack/value.h"
#include "portal/client/rtcPortalCliRowCodec.h"
#include "portal/client/rtcPortalMod.h"

namespace konvero {

class LogWriter;
class MainThreadDispatcher;
class TnxPortalBaseLog;
class TAbsPortalClient;

using TRtcPortalEvent = std::function<void(TAbsPortalClient& Sender)>;
using TRtcPortalDataEvent = std::function<void(TAbsPortalClient& Sender, const TRtcValue& Data)>;
using TRtcPortalMsgEvent = std::function<void(TAbsPortalClient& Sender, const std::string& Msg)>;
using TRtcPortalUserEvent = std::function<void(TAbsPortalClient& Sender, const std::string& User)>;
using TRtcPortalGroupEvent =
    std::function<void(TAbsPortalClient& Sender, const std::string& Group, const std::string& User)>;
using TRtcFunctionPrepareEvent = std::function<void(TRtcConnection& Sender, TRtcValue& Data)>;

// The log name of failures inside modules and event delivery.
inline constexpr const char* kPortalClientLogName = "PortalClient";

// A timer whose ticks run on the main thread through the dispatcher. It may
// be started and stopped from any thread; it must be destroyed on the main
// thread (where its ticks run), which keeps a tick from outliving it.
class MainThreadTimer {
 public:
  explicit MainThreadTimer(MainThreadDispatcher* dispatcher) : dispatcher_(dispatcher) {}
  ~MainThreadTimer() { Stop(); }
  MainThreadTimer(const MainThreadTimer&) = delete;
  MainThreadTimer& operator=(const MainThreadTimer&) = delete;

  // (Re)starts the timer: `tick` runs every `interval` until Stop.
  void Start(std::chrono::milliseconds interval, std::function<void()> tick);
  void Stop();
  bool Enabled() const;

 private:
  struct State {
    std::mutex generationLock;  // guards generation and enabled
    uint64_t generation = 0;    // a tick of an older generation does nothing
    bool enabled = false;
    bool Current(uint64_t g) {
      std::lock_guard lock(generationLock);
      return enabled && generation == g;
    }
  };
  void Schedule(uint64_t generation, std::chrono::milliseconds interval, std::function<void()> tick);

  MainThreadDispatcher* dispatcher_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class TAbsPortalClient : public TRtcPortalComponent {
 public:
  // Timers and main-thread delivery use `dispatcher` (none: events run on the
  // calling thread and the timers never fire). Failures inside modules and
  // event delivery go to `log` when there is one.
  TAbsPortalClient(MainThreadDispatcher* dispatcher, LogWriter* log);
  ~TAbsPortalClient() override;
  TAbsPortalClient(const TAbsPortalClient&) = delete;
  TAbsPortalClient& operator=(const TAbsPortalClient&) = delete;

  // ---- settings and events; assign before the client is made active
  TnxPortalBaseLog* PortalLog = nullptr;
  TRtcPortalEvent OnLogIn, OnLogOut;
  TRtcPortalDataEvent OnStart, OnParams;
  TRtcPortalMsgEvent OnError, OnFatalError, OnInformationMessage;
  TRtcPortalUserEvent OnUserLoggedIn, OnUserLoggedOut;
  TRtcPortalGroupEvent On_UserJoinedMyGroup, On_UserLeftMyGroup, On_JoinedUsersGroup, On_LeftUsersGroup;
  TPortalEventNotification OnEventNotification;

  int PingGatewayIntervalInSec() const { return pingIntervalSec_.load(); }
  // Restarts the ping timer with the new period.
  void setPingGatewayIntervalInSec(int seconds);
  // Minutes after login after which a client without active subscribers logs out; 0 = never.
  int AutoCloseAfter() const { return autoCloseAfterMin_.load(); }
  void setAutoCloseAfter(int minutes) { autoCloseAfterMin_.store(minutes); }
  // Period of the auto-close check (one minute; shorter in tests).
  std::chrono::milliseconds AutoCloseCheckInterval{60000};
  // Length of one AutoCloseAfter unit (a minute; shorter in tests).
  std::chrono::milliseconds AutoCloseMinute{60000};
  bool GwStoreParams = false;

  bool GRestrictAccess() const;
  void setGRestrictAccess(bool value);
  // Sorted, without duplicates; names compared without regard to case.
  std::vector<std::string> GUsers() const;
  void setGUsers(std::vector<std::string> users);
  std::vector<std::string> GSuperUsers() const;
  void setGSuperUsers(std::vector<std::string> users);

  bool UserAllowed(const std::string& user) const;
  bool UserIsSuper(const std::string& user) const;

  // ---- operations (slot order of the client interface)
  virtual void DoEventOccured(TRtcConnection* Sender, bool before, bool callEvent, const TRtcValue& Data,
                              TRtcPModule* Obj, const std::string& uname, const std::string& Event);
  virtual bool Active() const = 0;
  virtual void setActive(bool value) = 0;
  virtual void setLoginUserName(const std::string& value) = 0;
  virtual std::string LoginUserName() const = 0;
  virtual bool GParamsLoaded() const = 0;
  virtual void setGParamsLoaded(bool value) = 0;
  virtual bool UserVisible() const = 0;
  virtual void setUserVisible(bool value) = 0;
  virtual bool UserNotify() const = 0;
  virtual void setUserNotify(bool value) = 0;
  void AddNotificationHandler(TPortalEventNotification aHandler);
  void RemoveNotificationHandler(const TPortalEventNotification& aHandler);
  // True the first time it is asked after a "Put" went out.
  virtual bool canSendNext() = 0;
  virtual void ParamSet(TRtcConnection* Sender, const std::string& ParamName, TRtcValue ParamValue) = 0;
  virtual void ParamAdd(TRtcConnection* Sender, const std::string& ParamName, TRtcValue ParamValue) = 0;
  virtual void ParamDel(TRtcConnection* Sender, const std::string& ParamName, TRtcValue ParamValue) = 0;
  virtual void LockSender() = 0;
  virtual void UnLockSender(TRtcConnection* Sender) = 0;
  virtual void SendPing(TRtcConnection* Sender) = 0;
  virtual void SendToUser(TRtcConnection* Sender, const std::string& username, TRtcFunctionInfo Data) = 0;
  virtual void SendToMyGroup(TRtcConnection* Sender, const std::string& Group, TRtcFunctionInfo Data) = 0;
  virtual void AddUserToMyGroup(TRtcConnection* Sender, const std::string& username, const std::string& Group) = 0;
  virtual void RemoveUserFromMyGroup(TRtcConnection* Sender, const std::string& username,
                                     const std::string& Group) = 0;
  virtual void DisbandMyGroup(TRtcConnection* Sender, const std::string& Group) = 0;
  virtual void LeaveUserGroup(TRtcConnection* Sender, const std::string& username, const std::string& Group) = 0;
  virtual void ChangePassword(TRtcConnection* Sender, const std::string& Username, const std::string& OldPassword,
                              const std::string& NewPassword) = 0;
  // Delivers one event of the client or of a module (Obj): offered to the
  // log and the notification handlers before and after; the handler runs
  // when `docall` (it is assigned).
  virtual void CallEvent(TRtcConnection* Sender, const std::string& EventName, bool docall,
                         const std::function<void(TRtcValue& Data)>& Event, TRtcValue& Data,
                         TRtcPModule* Obj = nullptr) = 0;
  void CallEvent(TRtcConnection* Sender, const std::string& EventName, bool docall,
                 const std::function<void()>& Event, TRtcPModule* Obj = nullptr);

  // The registered modules, in calling order.
  std::vector<TRtcPModule*> Modules() const;

 protected:
  MainThreadDispatcher* Dispatcher() const { return dispatcher_; }
  LogWriter* Log() const { return log_; }
  // "<label> Exception! <class>: <message>" to the client's log.
  void LogException(const std::string& label, const std::exception& e) const;
  void LogLine(const std::string& text) const;

  std::vector<TPortalEventNotification> NotificationHandlers() const;
  // Runs `op` on every module, in order, outside every lock.
  void ForEachModule(const std::function<void(TRtcPModule&)>& op) const;
  // Runs `op` on `module` unless it has left the client; false when it has.
  // While `op` runs, the module cannot leave from another thread: its
  // setClient(nullptr) (which its destructor calls) waits for the call.
  bool CallModule(TRtcPModule* module, const std::function<void(TRtcPModule&)>& op) const;

  // Login time and the auto-close timer.
  void MarkLoggedIn();
  void MarkLoggedOut();
  // Logs out when AutoCloseAfter minutes passed since login and no module serves anyone.
  void AutoCloseCheck();
  void StopTimers();
  // Ping timer tick (main thread).
  virtual void PingTick() = 0;

  // The stored-parameter lists as loaded from the gateway (nothing is sent back).
  void LoadStoredParams(const TRtcRecord& params);

 private:
  friend class TRtcPModule;
  void RegisterModule(TRtcPModule* module);
  void UnregisterModule(TRtcPModule* module);
  void RestartPingTimer();

  struct SortedNames {
    std::vector<std::string> names;  // sorted without regard to case
    bool Contains(const std::string& name) const;
    void Insert(const std::string& name);
    void Erase(const std::string& name);
  };
  // Brings the gateway's list (ParamName) in line with `wanted`, from the copy `sent`.
  void SyncUserList(const char* ParamName, const SortedNames& wanted, SortedNames& sent);
  static SortedNames MakeSorted(std::vector<std::string> users);

  MainThreadDispatcher* dispatcher_;
  LogWriter* log_;
  // Work posted to the main thread holds it weakly and does nothing once the client is gone.
  std::shared_ptr<int> aliveToken_ = std::make_shared<int>(0);

  struct ModuleCall {
    TRtcPModule* module;
    std::thread::id thread;
  };
  bool ModuleBusyElsewhere(const TRtcPModule* module) const;  // with modulesLock_ held

  mutable std::mutex modulesLock_;  // guards FModules and callsInFlight_
  TRtcPModuleList FModules;
  mutable std::vector<ModuleCall> callsInFlight_;
  mutable std::condition_variable moduleCallEnded_;

  mutable std::mutex notificationHandlersLock_;  // guards fNotificationHandlers
  std::vector<TnxpNotificationHandlerContainer> fNotificationHandlers;

  mutable std::mutex storedParamsLock_;  // guards the lists and FRestrictAccess below
  SortedNames gUsers_, gSuperUsers_;
  SortedNames FOldUserList, FOldSuperUserList;
  bool FRestrictAccess = false;

  std::atomic<int> pingIntervalSec_{10};
  std::atomic<int> autoCloseAfterMin_{0};
  std::atomic<int64_t> fLoginTime{0};  // steady-clock ms; 0 = not logged in
  MainThreadTimer fPingTimer;
  MainThreadTimer fAutoCloseTimer;
};

enum TrtcpCompressLevel { rtcpCompNormal, rtcpCompMax, rtcpCompFast, rtcpCompOff };
// The zlib level a data row is compressed at (Off still makes a zlib stream).
int ZlibLevelOf(TrtcpCompressLevel level);

class TRtcPortalCli : public TAbsPortalClient {
 public:
  TRtcPortalCli(MainThreadDispatcher* dispatcher, LogWriter* log);
  ~TRtcPortalCli() override;

  // ---- settings; assign before the client is made active
  TRtcFunctionPrepareEvent OnCustomLoginData;
  bool AutoSyncEvents = false;
  TrtcpCompressLevel DataCompress = rtcpCompNormal;
  int DataEncrypt() const { return FGetModule.EncryptionKey; }
  void setDataEncrypt(int keyLength);
  std::string DataSecureKey() const { return FGetModule.SecureKey; }
  void setDataSecureKey(const std::string& key);
  bool DataForceEncrypt() const { return FGetModule.ForceEncryption; }
  void setDataForceEncrypt(bool force);
  int RetryFirstLogin = 0;
  int RetryOtherCalls = 0;
  std::string LoginPassword() const;
  // A new value logs out first (when logged in) and makes a new login id.
  void setLoginPassword(const std::string& value);
  // How long logout waits for each connection's calls (10 s; shorter in tests).
  std::chrono::milliseconds LogoutWait{10000};
  // Inflated size accepted for one received data row.
  size_t MaxDataRowSize = 64u << 20;

  bool LoggedIn() const;
  // user name -> info, for every host that announced itself online.
  TRtcRecord UserInfos() const;
  // user name -> info, for users that joined one of my groups.
  TRtcRecord SubscriberInfos() const;
  std::string LoginID() const;

  // ---- TAbsPortalClient
  bool Active() const override { return LoggedIn(); }
  void setActive(bool value) override;
  void setLoginUserName(const std::string& value) override;
  std::string LoginUserName() const override;
  bool GParamsLoaded() const override;
  void setGParamsLoaded(bool value) override;
  bool UserVisible() const override;
  void setUserVisible(bool value) override;
  bool UserNotify() const override;
  void setUserNotify(bool value) override;
  void DoEventOccured(TRtcConnection* Sender, bool before, bool callEvent, const TRtcValue& Data, TRtcPModule* Obj,
                      const std::string& uname, const std::string& Event) override;
  bool canSendNext() override;
  void ParamSet(TRtcConnection* Sender, const std::string& ParamName, TRtcValue ParamValue) override;
  void ParamAdd(TRtcConnection* Sender, const std::string& ParamName, TRtcValue ParamValue) override;
  void ParamDel(TRtcConnection* Sender, const std::string& ParamName, TRtcValue ParamValue) override;
  void LockSender() override;
  void UnLockSender(TRtcConnection* Sender) override;
  void SendPing(TRtcConnection* Sender) override;
  void SendToUser(TRtcConnection* Sender, const std::string& username, TRtcFunctionInfo Data) override;
  void SendToMyGroup(TRtcConnection* Sender, const std::string& Group, TRtcFunctionInfo Data) override;
  void AddUserToMyGroup(TRtcConnection* Sender, const std::string& username, const std::string& Group) override;
  void RemoveUserFromMyGroup(TRtcConnection* Sender, const std::string& username, const std::string& Group) override;
  void DisbandMyGroup(TRtcConnection* Sender, const std::string& Group) override;
  void LeaveUserGroup(TRtcConnection* Sender, const std::string& username, const std::string& Group) override;
  void ChangePassword(TRtcConnection* Sender, const std::string& Username, const std::string& OldPassword,
                      const std::string& NewPassword) override;
  using TAbsPortalClient::CallEvent;
  void CallEvent(TRtcConnection* Sender, const std::string& EventName, bool docall,
                 const std::function<void(TRtcValue& Data)>& Event, TRtcValue& Data,
                 TRtcPModule* Obj = nullptr) override;

  // The "IP" login field: the first IPv4 address of an interface that is up
  // and not loopback, followed by ","; "No. IP Address" when there is none.
  static std::string LocalIPField();
  // Login ids: 32 lower-case hex digits.
  static std::string NewLoginID();

 protected:
  // ---- for the transport subclass
  void AttachConnections(TRtcHttpClient* forGet, TRtcHttpClient* forPut);
  void setGatewayPath(const std::string& path);
  void setModuleHost(const std::string& host);
  // Whether the put connection is open (stored parameters are set only then).
  virtual bool PutConnected() const { return false; }
  // Called before the connections go away: events and answers are ignored
  // from here on, and nothing waits for the main thread any more.
  void BeginShutdown();
  bool ShuttingDown() const { return shuttingDown_.load(); }
  // A connection thread that is about to wait for the main thread registers
  // itself first; false (and nothing registered) once shutting down. The
  // owner pumps the main loop until no such wait is left before it lets the
  // connections go, so a waiting thread is never left without its main thread.
  bool EnterMainThreadWait();
  void LeaveMainThreadWait() { --connectionWaits_; }
  int ConnectionWaits() const { return connectionWaits_.load(); }
  // Waits for `done` up to `timeout`; on the main thread, keeps running the
  // dispatcher's queued work meanwhile so that connection threads that wait
  // for the main thread can finish.
  bool WaitPumping(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  TRtcClientModule& GetModule() { return FGetModule; }
  TRtcClientModule& PutModule() { return FPutModule; }

  void PingTick() override;

 private:
  class Batch;
  enum class Path { Error, Fatal };

  // ---- login and start
  void ResetLogin();
  void Start();
  void Logout();
  void ContinueStart(TRtcConnection* Sender);  // after the stored parameters arrived
  void PrepareLogin(TRtcConnection& Sender, TRtcValue& Data);
  void GetLoginResult(TRtcConnection& Sender, TRtcValue& Result);
  void PutLoginResult(TRtcConnection& Sender, TRtcValue& Result);
  void CallSwitch(const char* function, TRtcResult& answer);
  void CallGet();

  // ---- answers
  void RPreStart(TRtcConnection& Sender, TRtcValue& Result);
  void RStart(TRtcConnection& Sender, TRtcValue& Result);
  void RGet(TRtcConnection& Sender, TRtcValue& Result);
  void RPut(TRtcConnection& Sender, TRtcValue& Result);
  void RPutAborted();
  void RLogout(TRtcConnection& Sender, TRtcValue& Result);
  void RChangePassword(TRtcConnection& Sender, TRtcValue& Result);
  void RGetParams(TRtcConnection& Sender, TRtcValue& Result);
  void RSetParam(TRtcConnection& Sender, TRtcValue& Result);
  void ErrorPath(TRtcConnection* Sender, Path path, bool withLogout, TRtcValue& Data);
  void TransportAbort(TRtcConnection& Sender, bool getModule);
  static std::string TransportMessage(int code);

  // ---- receive
  void DispatchReceived(TRtcConnection* Sender, TRtcRecord& answer);
  void DispatchItem(TRtcConnection* Sender, const std::string& s, TRtcValue& item);
  void DispatchData(TRtcConnection* Sender, const std::string& s, const std::string& compressed);
  void GroupNotice(TRtcConnection* Sender, const std::string& s, const TRtcRecord& notice);

  // ---- deliveries
  void DeliverLogIn(TRtcConnection* Sender);
  void DeliverEnd(TRtcConnection* Sender, const char* event, TRtcValue* Data);
  void DeliverStart(TRtcConnection* Sender, TRtcValue& Data);
  void DeliverParams(TRtcConnection* Sender, TRtcValue& Data);
  void DeliverUser(TRtcConnection* Sender, bool loggedIn, const std::string& user);
  void DeliverGroup(TRtcConnection* Sender, const char* event, const std::string& group, const std::string& user,
                    const TRtcRecord& notice);
  void RunOnMainThread(TRtcConnection* Sender, const std::function<void()>& work);

  // ---- sending
  void SendTest(TRtcConnection* Sender);
  void SendNow(TRtcConnection* Sender);
  void SendPass(TRtcConnection* Sender);
  void AppendControlRow(TRtcConnection* Sender, const char* kind, const std::string& group,
                        const std::string& user);
  int NextTick();  // call with loginTickBatchLock_ held
  void CallParam(const char* function, const std::string& ParamName, TRtcValue ParamValue);

  TRtcClientModule FGetModule, FPutModule;
  TRtcResult resPreStart_, resStart_, resGet_, resPut_, resLogout_, resChangePwd_, resGetParams_, resSetParam_;

  // Guards the login flag, the tick, the send state and the batch. Never
  // held while a call is issued or a module or event handler runs.
  mutable std::mutex loginTickBatchLock_;
  bool FLoggedIn = false;
  bool FStarting = false;
  bool FParamsLoaded = false;
  bool runWanted_ = false;  // started and not yet logged out or failed: transport errors are reported
  int MsgTick = 0;
  bool NowSending = false;
  bool SentNext = false;
  int SenderLocked = 0;
  std::unique_ptr<Batch> StoredUserData;
  int FErrorGet = -1, FErrorPut = -1;

  // The sender seals one batch at a time (NowSending) and the receive loop
  // has one "Get" answer at a time; these locks only make that explicit.
  std::mutex rowDeflaterLock_;  // guards rowDeflater_
  RowDeflater rowDeflater_;
  std::mutex rowInflaterLock_;  // guards rowInflater_
  RowInflater rowInflater_;

  mutable std::mutex settingsLock_;  // guards the login settings below
  std::string loginUserName_, loginPassword_, FLoginID;
  bool userVisible_ = false, userNotify_ = false;

  mutable std::mutex userInfosLock_;  // guards userInfos_ and subscriberInfos_
  TRtcRecord userInfos_, subscriberInfos_;

  std::atomic<bool> shuttingDown_{false};

  std::atomic<int> connectionWaits_{0};  // connection threads waiting for the main thread
  std::atomic<int> mainThreadWaits_{0};  // > 0 while the main thread waits in logout or shutdown
};

}  // namespace konvero
