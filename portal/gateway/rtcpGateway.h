// The gateway's remote functions: logins and session expiry, hosts and
// controls, groups, stored user data, and the message relay between users.
//
// Every table lives in memory under the one re-entrant lock `CS`. Held "Get"
// and "Put" calls are parked as delayed calls of the server module and woken
// only after `CS` has been released.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pack/delayed_call.h"
#include "pack/server_module.h"
#include "pack/value.h"
#include "portal/gateway/nxpPortalAuthorizationProvider.h"

namespace konvero {

class LogWriter;
class MainThreadDispatcher;
class TnxPortalBaseLog;

// The log the gateway's own lines go to.
inline constexpr const char* kGatewayLogName = "Gateway";

// Joins two interfaces: a function group of the server module and the gateway face that an
// authorization provider sees. Remote handlers take their connection by reference, while the
// public operations take a pointer, so their type also admits a call with no connection. Public
// operations take `CS` themselves; the private helpers that touch tables expect it to be held
// already, so a new caller of a helper has to take the lock first.
class TRtcPGateFunctionGroup : public TRtcFunctionGroup, public TnxPortalProviderGateway {
 public:
  using TRtcTextEvent = std::function<void(const std::string& Text)>;
  using TRTCCanLoginEvent = std::function<void(TRtcConnection* Sender, const std::string& username,
                                               const std::string& password, TRtcRecord& userinfos,
                                               TRtcValue& Result)>;
  using TRTCCanPutEvent = std::function<void(TRtcPGateFunctionGroup& Sender, const std::string& fromusername,
                                             const std::string& tousername, const TRtcRecord& fromuserinfos,
                                             const TRtcRecord& touserinfos, const TRtcValue& Data,
                                             TRtcValue& Result)>;

  // `defaultInfoKey` is the installation's default key of the user info file.
  TRtcPGateFunctionGroup(LogWriter* log, std::string defaultInfoKey, MainThreadDispatcher* dispatcher = nullptr);
  ~TRtcPGateFunctionGroup();
  // `fAuthorizationProvider` can point at the provider this object owns, so a member-wise copy
  // would leave the copy tied to the source's provider. Deleting the copy operations also leaves
  // the class without implicit moves.
  TRtcPGateFunctionGroup(const TRtcPGateFunctionGroup&) = delete;
  TRtcPGateFunctionGroup& operator=(const TRtcPGateFunctionGroup&) = delete;

  // ---- properties
  TnxPortalBaseLog* PortalLog = nullptr;
  TnxBasePortalAutorizationProvider* AuthorizationProvider() const { return fAuthorizationProvider; }
  // None selects the internal provider again.
  void setAuthorizationProvider(TnxBasePortalAutorizationProvider* provider);
  // Gives the built-in provider even while another one is selected; `AuthorizationProvider()`
  // gives the selected one.
  TnxBuiltInPortalAuthorizationProvider& InternalProvider() { return *fInternalAuthorizationProvider; }
  std::string InfoFileName() const;
  void setInfoFileName(std::string fileName);
  bool AutoSaveInfo = false;
  // Reads an atomic, so a thread may ask without holding `CS`.
  bool WriteLog() const override { return writeLog_.load(); }
  void setWriteLog(bool on) { writeLog_.store(on); }
  bool AutoSyncEvents = false;
  // The two timeouts use different units: 20000 ms here is the same 20 s as the default of
  // `DataSendTimeout`. Copying a value from one to the other needs a factor of 1000.
  int ResponseTimeout = 20000;  // ms a "Put" or "Get" may be held; 0 or less: never
  int DataSendTimeout = 20;     // s of keep-alive every "Get" sets on its session
  // An event that nobody set is an empty std::function, and calling one throws
  // std::bad_function_call, so test it before the call.
  TRtcTextEvent OnUserLogin;
  TRtcTextEvent OnUserLogout;
  // The handler gets `userinfos` and `Result` as writable references, so it can change both the
  // user's details and the answer. `OnCanPut` gets the details of both users and the message
  // read-only, and answers through `Result`.
  TRTCCanLoginEvent OnCanLogin;
  TRTCCanPutEvent OnCanPut;

  const std::string& Name() const { return name_; }
  void setName(std::string name);
  // A copy of the logged-in table.
  TRtcRecord UserInfos();

  // ---- public operations (each takes CS itself)
  void LoadInfo();
  void SaveInfo();
  static bool isValidUsername(std::string_view username);
  bool UserLogin(TRtcServerConnection* Sender, const std::string& username, const std::string& password,
                 const std::string& ID, TRtcRecord& Param);
  void UserReLogin(TRtcServerConnection* Sender, const std::string& username, const std::string& password,
                   const std::string& ID, TRtcRecord& Param);
  bool UserLogOut(TRtcServerConnection* Sender, const std::string& username, const std::string& password,
                  bool forced);
  bool UserLoggedIn(TRtcServerConnection* Sender, const std::string& username, const std::string& ID);
  void HostConnect(TRtcServerConnection* Sender, const std::string& username);
  void HostDisconnect(TRtcServerConnection* Sender, const std::string& username);
  void ControlConnect(TRtcServerConnection* Sender, const std::string& username);
  void ControlDisconnect(TRtcServerConnection* Sender, const std::string& username);
  void SubscribeUser(TRtcServerConnection* Sender, const std::string& fromuser, const std::string& func,
                     const std::string& touser, bool temp);
  void UnSubscribeUser(TRtcServerConnection* Sender, const std::string& fromuser, const std::string& func,
                       const std::string& touser, bool temp);
  void EndSubscriptions(TRtcServerConnection* Sender, const std::string& username);
  void UnSubscribe(TRtcServerConnection* Sender, const std::string& username, const std::string& func);
  TRtcValue UserGet(TRtcServerConnection* Sender, const std::string& username);
  void UserSet(TRtcServerConnection* Sender, const std::string& username, TRtcRecord& data);
  void UserAdd(TRtcServerConnection* Sender, const std::string& username, TRtcRecord& data);
  void UserDel(TRtcServerConnection* Sender, const std::string& username, TRtcRecord& data);
  // The server module's close notification for an expired or closed session.
  void SessionClosed(TRtcSession& Session);

  // ---- relay
  bool CheckMsgPut(const std::string& fromuser, int Tick);
  void MsgPut(const std::string& fromuser, const std::string& uname, TRtcValue data, bool direct);
  void MsgPutFn(const std::string& fromuser, const std::string& forfn, TRtcValue data, bool direct);
  // An empty optional differs from a record without fields, so test for a value before reading the
  // result.
  std::optional<TRtcRecord> MsgGet(const std::string& foruser, int Tick);
  void MsgClear(const std::string& foruser);
  // The call is passed as a shared_ptr, so a slot that stores it keeps it alive after the caller
  // lets go.
  bool SetWakePut(const std::string& user, std::shared_ptr<TRtcDelayedCall> Call);
  bool SetWakeGet(const std::string& user, std::shared_ptr<TRtcDelayedCall> Call);
  void ClearWakePut(const std::string& user);
  void ClearWakeGet(const std::string& user);
  void WakePut(const std::string& user);
  void WakeGet(const std::string& user);

  void Msg_HostLogin(const std::string& host, const std::string& control);
  void Msg_HostLogout(const std::string& host, const std::string& control);
  void Msg_Subscribed(const std::string& host, const std::string& control, const std::string& group);
  void Msg_Unsubscribed(const std::string& host, const std::string& control, const std::string& group);
  void Msg_UnsubControl(const std::string& host, const std::string& control, const std::string& group);
  void Msg_UnsubHost(const std::string& host, const std::string& control, const std::string& group);

  // Messages waiting in relay queues and parked calls, for status displays and tests.
  size_t QueuedMessageCount();

 private:
  class CSLock;
  // Flag and pointer are independent: `wake` can be true while no call is parked, so neither may
  // be deduced from the other.
  struct WakeSlot {
    std::shared_ptr<TRtcDelayedCall> call;
    bool wake = false;
  };
  // Relay data of one user. The initial values form a complete idle state, with zero counters, no
  // messages and empty slots, so a default-constructed entry can be used at once. Separate slots
  // let the same user have one held "Get" and one held "Put" at the same time.
  struct RelayState {
    int MessPut = 0;
    int MessPutTick = 0;
    bool MessPutDirect = false;
    std::optional<TRtcRecord> MessGet;  // sender -> array of messages
    int MessGetTick = 0;
    std::optional<TRtcRecord> MessGetOld;
    WakeSlot WakesGet, WakesPut;
  };

  // Remote functions.
  void FnLogIn(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result);
  void FnReLogin(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result);
  void FnLogOut(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result);
  void FnHost(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result);
  void FnControl(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result);
  void FnHostGet(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result);
  void FnHostSet(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result);
  void FnHostAdd(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result);
  void FnHostDel(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result);
  void FnChangePwd(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result);
  void FnPut(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result);
  void FnGet(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result);

  // Takes the connect and disconnect steps as member pointers, so one body can serve both roles.
  // `HostConnect`/`HostDisconnect` and `ControlConnect`/`ControlDisconnect` fit these pointer
  // types; changing the parameters of one of them means changing this declaration as well.
  void SwitchRole(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, const char* role,
                  void (TRtcPGateFunctionGroup::*connect)(TRtcServerConnection*, const std::string&),
                  void (TRtcPGateFunctionGroup::*disconnect)(TRtcServerConnection*, const std::string&));

  // Helpers (called with CS held where they touch tables).
  TRtcSession& LoggedInSession(TRtcServerConnection& Sender, const char* notLoggedInLine);
  TRtcSession& OwnerSession(TRtcServerConnection& Sender);
  bool CheckRelayCaller(TRtcServerConnection& Sender, TRtcSession& session, const char* loggedOutLine,
                        TRtcValue& Result);
  void MarkSession(TRtcSession& session, const TRtcRecord& Param, bool copyFields, const std::string& id);
  void ApplyPutRow(TRtcServerConnection& Sender, const std::string& user, TRtcRecord& row);
  void Queue(const std::string& fromuser, const std::string& touser, TRtcValue data, bool direct);
  void Notice(const std::string& fromuser, const std::string& touser, TRtcValue notice);
  TRtcValue GroupNotice(const char* onOff, const std::string& group, const std::string& user, bool withInfo);
  TRtcValue UserInfoOf(const std::string& user);
  // Hands out a reference, not a copy, so hold `CS` for as long as the record is used.
  TRtcRecord& StoredRecord(const std::string& username);
  void RequireUser(const std::string& username);
  bool HostAllowsControl(const TRtcRecord& hostRecord, const std::string& host, const std::string& control);
  std::vector<std::string> ControlsLinkedTo(const std::string& host, const TRtcRecord& hostRecord);
  // The key is the upper-cased name, so "anna" and "Anna" share the entry "ANNA". References to
  // std::unordered_map elements survive a rehash but not the erasure of their element.
  RelayState& Relay(const std::string& user);
  void FireTextEvent(const TRtcTextEvent& event, const std::string& text, bool fromConnection);
  void Log(const TRtcServerConnection* Sender, std::string_view user, std::string_view text);
  std::string ReasonOf(const std::string& username);

  LogWriter* log_;
  MainThreadDispatcher* dispatcher_;
  std::string name_;
  std::atomic<bool> writeLog_{false};

  // Re-entrant, so a thread inside one operation can enter another that locks again; with a plain
  // std::mutex the second lock would be undefined behaviour.
  std::recursive_mutex CS;  // guards every table below and the providers' user lists
  // std::recursive_mutex does not reveal its depth. At depth 2 an unlock leaves the thread still
  // holding `CS`; other threads get in only when the depth is back to 0.
  int csDepth_ = 0;
  // The shared_ptr keeps a call alive between leaving its wake slot and being woken.
  std::vector<std::shared_ptr<TRtcDelayedCall>> pendingWakes_;  // woken when CS is released

  std::unique_ptr<TnxBuiltInPortalAuthorizationProvider> fInternalAuthorizationProvider;
  // The selected provider, not owned through this pointer; it may be the one held by the
  // unique_ptr above.
  TnxBasePortalAutorizationProvider* fAuthorizationProvider = nullptr;

  TRtcRecord LoggedIn;
  TRtcRecord HostList;
  TRtcRecord ControlList;
  TRtcRecord HostSubList;
  TRtcRecord ControlSubList;
  std::unordered_map<std::string, RelayState> relay_;  // by upper-cased user name
};

}  // namespace konvero
