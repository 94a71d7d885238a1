// The portal client: logs one user into a gateway, keeps exactly one "Get"
// open to receive, batches what its modules send into "Put" calls with at
// most one in flight, turns the gateway's notices into events and hands data
// from other users to its modules.
//
// PortalClientBase is what modules see: the module list, the events, the
// stored-parameter lists, the timers and the sending operations.
// PortalClient implements it over two remote-call client modules: the "Get"
// module (logins, "Host"/"Control", the receive loop) and the "Put" module
// ("Put", "Logout", "ChangePwd", "User.*"). A transport subclass
// (HttpPortalClient) attaches a connection to each.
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
#include "portal/client/portal_module.h"
#include "portal/client/row_codec.h"
#include "portal/client/row_stages.h"
#include "portal/client/state_signal.h"
#include "portal/client/transport_error.h"

namespace konvero::pack {
class LogWriter;
}  // namespace konvero::pack

namespace konvero::platform {
class MainThreadDispatcher;
}  // namespace konvero::platform

namespace konvero::portal {
class PortalLog;
}  // namespace konvero::portal

namespace konvero::portal::client {

class PortalClientBase;

using PortalEvent = std::function<void(PortalClientBase& sender)>;
using PortalDataEvent = std::function<void(PortalClientBase& sender, const pack::Value& data)>;
using PortalMessageEvent = std::function<void(PortalClientBase& sender, const std::string& msg)>;
using PortalUserEvent = std::function<void(PortalClientBase& sender, const std::string& user)>;
using PortalGroupEvent =
    std::function<void(PortalClientBase& sender, const std::string& group, const std::string& user)>;
using FunctionPrepareEvent = std::function<void(pack::Connection& sender, pack::Value& data)>;

// The log name of failures inside modules and event delivery.
inline constexpr const char* kPortalClientLogName = "PortalClient";

// A timer whose ticks run on the main thread through the dispatcher. It may
// be started and stopped from any thread; it must be destroyed on the main
// thread (where its ticks run), which keeps a tick from outliving it.
class MainThreadTimer {
 public:
  explicit MainThreadTimer(platform::MainThreadDispatcher* dispatcher) : dispatcher_(dispatcher) {}
  ~MainThreadTimer() { Stop(); }
  MainThreadTimer(const MainThreadTimer&) = delete;
  MainThreadTimer& operator=(const MainThreadTimer&) = delete;

  // (Re)starts the timer: `tick` runs every `interval` until Stop.
  void Start(std::chrono::milliseconds interval, std::function<void()> tick);
  void Stop();
  bool Enabled() const;

 private:
  struct State {
    std::mutex generation_lock;  // guards generation and enabled
    uint64_t generation = 0;     // a tick of an older generation does nothing
    bool enabled = false;
    bool Current(uint64_t g) {
      std::lock_guard lock(generation_lock);
      return enabled && generation == g;
    }
  };
  void Schedule(uint64_t generation, std::chrono::milliseconds interval, std::function<void()> tick);

  platform::MainThreadDispatcher* dispatcher_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class PortalClientBase : public PortalComponent {
 public:
  // Timers and main-thread delivery use `dispatcher` (none: events run on the
  // calling thread and the timers never fire). Failures inside modules and
  // event delivery go to `log` when there is one.
  PortalClientBase(platform::MainThreadDispatcher* dispatcher, pack::LogWriter* log);
  ~PortalClientBase() override;
  PortalClientBase(const PortalClientBase&) = delete;
  PortalClientBase& operator=(const PortalClientBase&) = delete;

  // ---- settings and events; assign before the client is made active
  PortalLog* portal_log = nullptr;
  PortalEvent on_log_in, on_log_out;
  PortalDataEvent on_start, on_params;
  PortalMessageEvent on_error, on_fatal_error, on_information_message;
  PortalUserEvent on_user_logged_in, on_user_logged_out;
  PortalGroupEvent on_user_joined_my_group, on_user_left_my_group, on_joined_users_group, on_left_users_group;
  PortalEventNotification on_event_notification;

  int PingGatewayIntervalInSec() const { return ping_interval_sec_.load(); }
  // Restarts the ping timer with the new period.
  void SetPingGatewayIntervalInSec(int seconds);
  // Minutes after login after which a client without active subscribers logs out; 0 = never.
  int AutoCloseAfter() const { return auto_close_after_min_.load(); }
  void SetAutoCloseAfter(int minutes) { auto_close_after_min_.store(minutes); }
  // Period of the auto-close check (one minute; shorter in tests).
  std::chrono::milliseconds auto_close_check_interval{60000};
  // Length of one AutoCloseAfter unit (a minute; shorter in tests).
  std::chrono::milliseconds auto_close_minute{60000};
  bool gw_store_params = false;

  bool GRestrictAccess() const;
  void SetGRestrictAccess(bool value);
  // Sorted, without duplicates; names compared without regard to case.
  std::vector<std::string> GUsers() const;
  void SetGUsers(std::vector<std::string> users);
  std::vector<std::string> GSuperUsers() const;
  void SetGSuperUsers(std::vector<std::string> users);

  bool UserAllowed(const std::string& user) const;
  bool UserIsSuper(const std::string& user) const;

  // ---- operations (slot order of the client interface)
  virtual void DoEventOccured(pack::Connection* sender, bool before, bool call_event, const pack::Value& data,
                              PortalModule* obj, const std::string& uname, const std::string& event);
  virtual bool Active() const = 0;
  virtual void SetActive(bool value) = 0;
  virtual void SetLoginUserName(const std::string& value) = 0;
  virtual std::string LoginUserName() const = 0;
  virtual bool GParamsLoaded() const = 0;
  virtual void SetGParamsLoaded(bool value) = 0;
  virtual bool UserVisible() const = 0;
  virtual void SetUserVisible(bool value) = 0;
  virtual bool UserNotify() const = 0;
  virtual void SetUserNotify(bool value) = 0;
  void AddNotificationHandler(PortalEventNotification a_handler);
  void RemoveNotificationHandler(const PortalEventNotification& a_handler);
  // True the first time it is asked after a "Put" went out.
  virtual bool CanSendNext() = 0;
  virtual void ParamSet(pack::Connection* sender, const std::string& param_name, pack::Value param_value) = 0;
  virtual void ParamAdd(pack::Connection* sender, const std::string& param_name, pack::Value param_value) = 0;
  virtual void ParamDel(pack::Connection* sender, const std::string& param_name, pack::Value param_value) = 0;
  virtual void LockSender() = 0;
  virtual void UnLockSender(pack::Connection* sender) = 0;
  virtual void SendPing(pack::Connection* sender) = 0;
  // Asks for a send pass (the modules' WantsToSend, PrepareSend, ExecuteSend) as soon as the
  // sender is free, without sending anything when the modules have nothing: one asked for while a
  // pass runs follows it. A client that cannot tell pings instead.
  virtual void RequestSend(pack::Connection* sender) { SendPing(sender); }
  virtual void SendToUser(pack::Connection* sender, const std::string& username, pack::FunctionCall data) = 0;
  virtual void SendToMyGroup(pack::Connection* sender, const std::string& group, pack::FunctionCall data) = 0;
  virtual void AddUserToMyGroup(pack::Connection* sender, const std::string& username,
                                const std::string& group) = 0;
  virtual void RemoveUserFromMyGroup(pack::Connection* sender, const std::string& username,
                                     const std::string& group) = 0;
  virtual void DisbandMyGroup(pack::Connection* sender, const std::string& group) = 0;
  virtual void LeaveUserGroup(pack::Connection* sender, const std::string& username,
                              const std::string& group) = 0;
  virtual void ChangePassword(pack::Connection* sender, const std::string& username,
                              const std::string& old_password, const std::string& new_password) = 0;
  // Delivers one event of the client or of a module (Obj): offered to the
  // log and the notification handlers before and after; the handler runs
  // when `docall` (it is assigned).
  virtual void CallEvent(pack::Connection* sender, const std::string& event_name, bool docall,
                         const std::function<void(pack::Value& data)>& event, pack::Value& data,
                         PortalModule* obj = nullptr) = 0;
  void CallEvent(pack::Connection* sender, const std::string& event_name, bool docall,
                 const std::function<void()>& event, PortalModule* obj = nullptr);

  // The registered modules, in calling order.
  std::vector<PortalModule*> Modules() const;

 protected:
  platform::MainThreadDispatcher* Dispatcher() const { return dispatcher_; }
  pack::LogWriter* Log() const { return log_; }
  // "<label> Exception! <class>: <message>" to the client's log.
  void LogException(const std::string& label, const std::exception& e) const;
  void LogLine(const std::string& text) const;

  std::vector<PortalEventNotification> NotificationHandlers() const;
  // Runs `op` on every module, in order, outside every lock.
  void ForEachModule(const std::function<void(PortalModule&)>& op) const;
  // Runs `op` on `module` unless it has left the client; false when it has.
  // While `op` runs, the module cannot leave from another thread: its
  // SetClient(nullptr) (which its destructor calls) waits for the call.
  bool CallModule(PortalModule* module, const std::function<void(PortalModule&)>& op) const;

  // Login time and the auto-close timer.
  void MarkLoggedIn();
  void MarkLoggedOut();
  // Logs out when AutoCloseAfter minutes passed since login and no module serves anyone.
  void AutoCloseCheck();
  void StopTimers();
  // Ping timer tick (main thread).
  virtual void PingTick() = 0;

  // The stored-parameter lists as loaded from the gateway (nothing is sent back).
  void LoadStoredParams(const pack::Record& params);

 private:
  friend class PortalModule;
  void RegisterModule(PortalModule* module);
  void UnregisterModule(PortalModule* module);
  void RestartPingTimer();

  struct SortedNames {
    std::vector<std::string> names;  // sorted without regard to case
    bool Contains(const std::string& name) const;
    void Insert(const std::string& name);
    void Erase(const std::string& name);
  };
  // Brings the gateway's list (ParamName) in line with `wanted`, from the copy `sent`.
  void SyncUserList(const char* param_name, const SortedNames& wanted, SortedNames& sent);
  static SortedNames MakeSorted(std::vector<std::string> users);

  platform::MainThreadDispatcher* dispatcher_;
  pack::LogWriter* log_;
  // Work posted to the main thread holds it weakly and does nothing once the client is gone.
  std::shared_ptr<int> alive_token_ = std::make_shared<int>(0);

  struct ModuleCall {
    PortalModule* module;
    std::thread::id thread;
  };
  bool ModuleBusyElsewhere(const PortalModule* module) const;  // with modules_lock_ held

  mutable std::mutex modules_lock_;  // guards modules_, calls_in_flight_ and module_leave_waits_
  PortalModuleList modules_;
  mutable std::vector<ModuleCall> calls_in_flight_;
  int module_leave_waits_ = 0;  // modules waiting in UnregisterModule for a call to end
  mutable StateSignal module_call_ended_;

  mutable std::mutex notification_handlers_lock_;  // guards f_notification_handlers_
  std::vector<NotificationHandlerContainer> notification_handlers_;

  mutable std::mutex stored_params_lock_;  // guards the lists and restrict_access_ below
  SortedNames g_users_, g_super_users_;
  SortedNames old_user_list_, old_super_user_list_;
  bool restrict_access_ = false;

  std::atomic<int> ping_interval_sec_{10};
  std::atomic<int> auto_close_after_min_{0};
  std::atomic<int64_t> login_time_{0};  // steady-clock ms; 0 = not logged in
  MainThreadTimer ping_timer_;
  MainThreadTimer auto_close_timer_;
};

enum class CompressLevel { kNormal, kMax, kFast, kOff };

// The FatalError of a run that could not get its connection back within its reconnect_limit.
inline constexpr const char* kReconnectGaveUpMessage =
    "The connection to the gateway could not be made again";

// Where a client's run stands. One transition at a time moves it, under the
// client lock (see PortalClient).
enum class PortalClientState {
  kLoggedOut,      // idle: created, logged out, or the run ended in an error
  kLoadingParams,  // started; the stored parameters come first ("User.Get")
  kLoggingIn,      // started; the "Get" module's login is not answered yet
  kLoggedIn,       // the login was accepted: the run is on (Active reads true)
  kClosing,        // the client is going away: answers and events are ignored
};
// The zlib level a data row is compressed at (Off still makes a zlib stream).
int ZlibLevelOf(CompressLevel level);

class PortalClient : public PortalClientBase {
 public:
  PortalClient(platform::MainThreadDispatcher* dispatcher, pack::LogWriter* log);
  ~PortalClient() override;

  // ---- settings; assign before the client is made active
  FunctionPrepareEvent on_custom_login_data;
  bool auto_sync_events = false;
  CompressLevel data_compress = CompressLevel::kNormal;
  int DataEncrypt() const { return get_module_.encryption_key; }
  void SetDataEncrypt(int key_length);
  std::string DataSecureKey() const { return get_module_.secure_key; }
  void SetDataSecureKey(const std::string& key);
  bool DataForceEncrypt() const { return get_module_.force_encryption; }
  void SetDataForceEncrypt(bool force);
  int retry_first_login = 0;
  int retry_other_calls = 0;
  std::string LoginPassword() const;
  // A new value logs out first (when logged in) and makes a new login id.
  void SetLoginPassword(const std::string& value);
  // How long logout waits for each connection's calls (10 s; shorter in tests).
  std::chrono::milliseconds logout_wait{10000};
  // Inflated size accepted for one received data row.
  size_t max_data_row_size = 64u << 20;
  // A client that keeps its connection (the presenter's host): while its run is on, a call that
  // fails in transport (the gateway closed the connection, or cannot be reached) goes out again
  // on a new connection in the same session, for as long as it takes, so that the gateway keeps
  // the login and its groups; and a login that the gateway ended meanwhile (its session lapsed)
  // is made again at once. Only Logout, or a login the gateway refuses, ends such a run.
  bool KeepConnected() const { return keep_connected_.load(); }
  virtual void SetKeepConnected(bool value) { keep_connected_.store(value); }
  // With KeepConnected: the first login of a run is tried as without it (retry_first_login
  // times), so that a wrong address or a presenter that is not there fails at once; the
  // connection is kept from the first accepted login on. Assign before the client is made active.
  bool keep_connected_after_login_only = false;
  // A logged-in run's connection to the gateway was lost (a call goes out again, or the gateway
  // ended the login and it is made again), and came back (the first answer of the run logged in
  // again; the modules heard of it first, through HandleReconnected). The Error that a login the
  // gateway ended delivers comes while Reconnecting() reads true.
  PortalEvent on_connection_lost, on_connection_back;
  // Whether the connection of a logged-in run is lost and being made again.
  bool Reconnecting() const { return connection_lost_.load(); }
  // How long a client that keeps its connection tries to get it back; 0: for as long as it takes.
  // Once a loss has lasted this long the run ends with FatalError kReconnectGaveUpMessage (and
  // ReconnectGaveUp() reads true until the next start). Needs the dispatcher, whose loop runs the
  // check. Assign before the client is made active.
  std::chrono::milliseconds reconnect_limit{0};
  bool ReconnectGaveUp() const { return reconnect_gave_up_.load(); }
  // The token the gateway gave the last accepted login, sent with the next "Login" (not with
  // "ReLogin"): a program started again after it was killed, or a client whose login was taken
  // over, gives it so that the gateway lets it take the place of the login it had. A secret, to
  // be kept only for the meeting it came from. Empty: none.
  std::string RejoinToken() const;
  void SetRejoinToken(const std::string& token);
  // Say at login that zstd rows are read, and send them to whoever reads them (off: this client
  // reads and sends zlib rows only, as older ones do).
  bool zstd_rows = true;
  // Data rows received so far that came as zstd frames.
  std::uint64_t ZstdRowsReceived() const { return zstd_rows_received_.load(); }

  bool LoggedIn() const { return state_.load() == PortalClientState::kLoggedIn; }
  PortalClientState State() const { return state_.load(); }
  // user name -> info, for every host that announced itself online.
  pack::Record UserInfos() const;
  // user name -> info, for users that joined one of my groups.
  pack::Record SubscriberInfos() const;
  std::string LoginID() const;

  // ---- PortalClientBase
  bool Active() const override { return LoggedIn(); }
  void SetActive(bool value) override;
  void SetLoginUserName(const std::string& value) override;
  std::string LoginUserName() const override;
  bool GParamsLoaded() const override;
  void SetGParamsLoaded(bool value) override;
  bool UserVisible() const override;
  void SetUserVisible(bool value) override;
  bool UserNotify() const override;
  void SetUserNotify(bool value) override;
  void DoEventOccured(pack::Connection* sender, bool before, bool call_event, const pack::Value& data,
                      PortalModule* obj, const std::string& uname, const std::string& event) override;
  bool CanSendNext() override;
  void ParamSet(pack::Connection* sender, const std::string& param_name, pack::Value param_value) override;
  void ParamAdd(pack::Connection* sender, const std::string& param_name, pack::Value param_value) override;
  void ParamDel(pack::Connection* sender, const std::string& param_name, pack::Value param_value) override;
  void LockSender() override;
  void UnLockSender(pack::Connection* sender) override;
  void SendPing(pack::Connection* sender) override;
  void RequestSend(pack::Connection* sender) override;
  void SendToUser(pack::Connection* sender, const std::string& username, pack::FunctionCall data) override;
  void SendToMyGroup(pack::Connection* sender, const std::string& group, pack::FunctionCall data) override;
  void AddUserToMyGroup(pack::Connection* sender, const std::string& username,
                        const std::string& group) override;
  void RemoveUserFromMyGroup(pack::Connection* sender, const std::string& username,
                             const std::string& group) override;
  void DisbandMyGroup(pack::Connection* sender, const std::string& group) override;
  void LeaveUserGroup(pack::Connection* sender, const std::string& username,
                      const std::string& group) override;
  void ChangePassword(pack::Connection* sender, const std::string& username, const std::string& old_password,
                      const std::string& new_password) override;
  using PortalClientBase::CallEvent;
  void CallEvent(pack::Connection* sender, const std::string& event_name, bool docall,
                 const std::function<void(pack::Value& data)>& event, pack::Value& data,
                 PortalModule* obj = nullptr) override;

  // The "IP" login field: the first IPv4 address of an interface that is up
  // and not loopback, followed by ","; "No. IP Address" when there is none.
  static std::string LocalIPField();
  // Login ids: 32 lower-case hex digits.
  static std::string NewLoginID();

 protected:
  // ---- for the transport subclass
  void AttachConnections(pack::HttpClient* for_get, pack::HttpClient* for_put);
  void SetGatewayPath(const std::string& path);
  void SetModuleHost(const std::string& host);
  // Whether the put connection is open (stored parameters are set only then).
  virtual bool PutConnected() const { return false; }
  // Drops what the connections still try to send (a run that gave up reconnecting).
  virtual void DropConnections() {}
  // Called before the connections go away: events and answers are ignored
  // from here on, and nothing waits for the main thread any more.
  void BeginShutdown();
  bool ShuttingDown() const { return state_.load() == PortalClientState::kClosing; }
  // A connection thread that is about to wait for the main thread registers
  // itself first; false (and nothing registered) once shutting down. The
  // owner pumps the main loop until no such wait is left before it lets the
  // connections go, so a waiting thread is never left without its main thread.
  bool EnterMainThreadWait();
  void LeaveMainThreadWait();
  // After BeginShutdown: waits up to `timeout` until both modules' calls
  // have ended and no connection thread waits for the main thread.
  bool DrainConnections(std::chrono::milliseconds timeout);
  pack::ClientModule& GetModule() { return get_module_; }
  pack::ClientModule& PutModule() { return put_module_; }

  void PingTick() override;

 private:
  class Batch;
  enum class Path { kError, kFatal };

  // ---- state transitions (each under the client lock)
  // Start: to kLoadingParams or kLoggingIn.
  void BeginRun(bool load_params_first);
  // The stored parameters arrived: true when the start waited for them (it goes on to log in).
  bool ParamsArrived();
  // The "Get" module's login was accepted: true when that makes the client logged in.
  bool LoginAccepted();
  // Logout, or an error that ends the run: to kLoggedOut; true when it was logged in.
  bool EndRun();
  // An error that leaves the run on: a start waiting for the stored parameters stops waiting.
  void StopLoadingParams();
  // A run was started and has not ended: its transport errors are reported.
  bool RunWanted() const;

  // ---- login and start
  void ResetLogin();
  void Start();
  void Logout();
  void ContinueStart(pack::Connection* sender);  // after the stored parameters arrived
  void PrepareLogin(pack::Connection& sender, pack::Value& data);
  void GetLoginResult(pack::Connection& sender, pack::Value& result);
  void PutLoginResult(pack::Connection& sender, pack::Value& result);
  // Keeps the rejoin token an accepted login's answer carries.
  void TakeRejoinToken(const pack::Value& result);
  void CallSwitch(const char* function, pack::CallResult& answer);
  void CallGet();

  // ---- answers
  void RPreStart(pack::Connection& sender, pack::Value& result);
  void RStart(pack::Connection& sender, pack::Value& result);
  void RGet(pack::Connection& sender, pack::Value& result);
  void RPut(pack::Connection& sender, pack::Value& result);
  void RPutAborted();
  void RLogout(pack::Connection& sender, pack::Value& result);
  void RChangePassword(pack::Connection& sender, pack::Value& result);
  void RGetParams(pack::Connection& sender, pack::Value& result);
  void RSetParam(pack::Connection& sender, pack::Value& result);
  void ErrorPath(pack::Connection* sender, Path path, bool with_logout, pack::Value& data);
  // ---- a run that keeps its connection
  // A call failed in transport and goes out again: the first of a logged-in run marks the loss.
  void NoteConnectionLost(pack::Connection& sender);
  // Every answer: the first of a logged-in run after a loss marks the connection back and tells
  // the modules.
  void NoteAnswer(pack::Connection& sender);
  // Marks the start of a loss; returns its number. Under login_tick_batch_lock_.
  std::uint64_t MarkLossLocked();
  // Tells of the loss `loss` and posts its check of reconnect_limit.
  void TellLoss(pack::Connection* sender, std::uint64_t loss);
  // The check of reconnect_limit for loss number `loss` (main thread): a loss that still lasts ends the run.
  void GiveUpReconnecting(std::uint64_t loss);
  // An answer said that the gateway ended the login (`answer` is its exception): a run that
  // keeps its connection ends the old login for the modules and logs in again. False when
  // nothing was done (the caller takes its usual path).
  // The answers of the send side (`receive_side` false) only learn of it: the receive side, whose
  // parked "Get" the gateway answers too, logs in again, so that a late answer of the old login's
  // send side cannot end the new one.
  bool LogInAgain(pack::Connection* sender, pack::Value& answer, bool receive_side = true);
  // How many times a call of a run that keeps its connection goes out again.
  int RepostCount(int otherwise) const;
  void TransportAbort(pack::Connection& sender, bool get_module);
  // Waits until the module's calls have ended (false: the deadline came
  // first). On the main thread it keeps running the loop's work meanwhile.
  bool WaitForCalls(pack::ClientModule& module, StateSignal::Clock::time_point deadline);

  // ---- receive
  void DispatchReceived(pack::Connection* sender, pack::Record& answer);
  void DispatchItem(pack::Connection* sender, const std::string& s, pack::Value& item);
  void DispatchData(pack::Connection* sender, const std::string& s, const std::string& compressed);
  void GroupNotice(pack::Connection* sender, const std::string& s, const pack::Record& notice);
  // The row compressions `user` reads, from the login fields a notice carries.
  void NoteRowStages(const std::string& user, const pack::Record& notice);

  // ---- deliveries
  void DeliverLogIn(pack::Connection* sender);
  void DeliverEnd(pack::Connection* sender, const char* event, pack::Value* data);
  void DeliverStart(pack::Connection* sender, pack::Value& data);
  void DeliverParams(pack::Connection* sender, pack::Value& data);
  void DeliverUser(pack::Connection* sender, bool logged_in, const std::string& user);
  void DeliverGroup(pack::Connection* sender, const char* event, const std::string& group,
                    const std::string& user, const pack::Record& notice);
  void RunOnMainThread(pack::Connection* sender, const std::function<void()>& work);

  // ---- sending
  void SendTest(pack::Connection* sender);
  void SendNow(pack::Connection* sender);
  void SendPass(pack::Connection* sender);
  void AppendControlRow(pack::Connection* sender, const char* kind, const std::string& group,
                        const std::string& user);
  int NextTick();  // call with login_tick_batch_lock_ held
  void CallParam(const char* function, const std::string& param_name, pack::Value param_value);

  pack::ClientModule get_module_, put_module_;
  pack::CallResult res_pre_start_, res_start_, res_get_, res_put_, res_logout_, res_change_pwd_,
      res_get_params_, res_set_param_;

  // Guards the state's transitions, the tick, the send state, the batch and row_stages_.
  // Never held while a call is issued or a module or event handler runs.
  mutable std::mutex login_tick_batch_lock_;
  // Written under login_tick_batch_lock_; read without it where the state
  // alone is asked.
  std::atomic<PortalClientState> state_{PortalClientState::kLoggedOut};
  bool params_loaded_ = false;
  int msg_tick_ = 0;
  bool now_sending_ = false;
  bool send_requested_ = false;  // a pass was asked for while one ran
  bool sent_next_ = false;
  int sender_locked_ = 0;
  std::unique_ptr<Batch> stored_user_data_;
  RowStages row_stages_;  // what each peer reads; who is in each of my groups
  TransportErrorCode error_get_, error_put_;

  // The sender seals one batch at a time (NowSending) and the receive loop
  // has one "Get" answer at a time; these locks only make that explicit.
  std::mutex row_deflater_lock_;  // guards row_deflater_
  RowDeflater row_deflater_;
  std::mutex row_inflater_lock_;  // guards row_inflater_
  RowInflater row_inflater_;

  mutable std::mutex settings_lock_;  // guards the login settings below
  std::string login_user_name_, login_password_, login_id_, rejoin_token_;
  bool user_visible_ = false, user_notify_ = false;

  mutable std::mutex user_infos_lock_;  // guards user_infos_ and subscriber_infos_
  pack::Record user_infos_, subscriber_infos_;

  std::atomic<bool> keep_connected_{false};
  // Set by the first transport failure of a logged-in run, cleared by the next answer (and
  // written under login_tick_batch_lock_, with connection_lost_at_).
  std::atomic<bool> connection_lost_{false};
  std::chrono::steady_clock::time_point connection_lost_at_;
  std::uint64_t losses_ = 0;  // counts losses (under login_tick_batch_lock_)
  std::atomic<bool> reconnect_gave_up_{false};
  std::atomic<bool> run_logged_in_{false};  // the run's first login was accepted
  // Checks of reconnect_limit posted to the main thread hold it weakly and do nothing once the
  // client is gone.
  std::shared_ptr<int> give_up_checks_token_ = std::make_shared<int>(0);

  // Set by Logout until the next login: a put session opened for the "Logout" call logs in with
  // "ReLogin", so that the gateway lets it end the login.
  std::atomic<bool> logout_relogin_{false};
  std::atomic<int> connection_waits_{0};  // connection threads waiting for the main thread
  std::atomic<std::uint64_t> zstd_rows_received_{0};
  // Told when a wait for a module's calls ends and, while closing, when the
  // last connection thread stops waiting for the main thread.
  StateSignal connections_idle_;
};

}  // namespace konvero::portal::client
