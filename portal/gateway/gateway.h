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
#include "portal/gateway/authorization_provider.h"

namespace konvero {

class LogWriter;
class MainThreadDispatcher;
class PortalLog;

// The log the gateway's own lines go to.
inline constexpr const char* kGatewayLogName = "Gateway";

class Gateway : public FunctionGroup, public ProviderGateway {
 public:
  using TextEvent = std::function<void(const std::string& text)>;
  using CanLoginEvent = std::function<void(Connection* sender, const std::string& username,
                                           const std::string& password, Record& userinfos, Value& result)>;
  using CanPutEvent = std::function<void(Gateway& sender, const std::string& fromusername,
                                         const std::string& tousername, const Record& fromuserinfos,
                                         const Record& touserinfos, const Value& data, Value& result)>;

  // `default_info_key` is the installation's default key of the user info file.
  Gateway(LogWriter* log, std::string default_info_key, MainThreadDispatcher* dispatcher = nullptr);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // ---- properties
  PortalLog* portal_log = nullptr;
  AuthorizationProvider* authorization_provider() const { return authorization_provider_; }
  // None selects the internal provider again.
  void SetAuthorizationProvider(AuthorizationProvider* provider);
  BuiltInAuthorizationProvider& InternalProvider() { return *internal_authorization_provider_; }
  std::string InfoFileName() const;
  void SetInfoFileName(std::string file_name);
  bool auto_save_info = false;
  bool WriteLog() const override { return write_log_.load(); }
  void SetWriteLog(bool on) { write_log_.store(on); }
  bool auto_sync_events = false;
  int response_timeout = 20000;  // ms a "Put" or "Get" may be held; 0 or less: never
  int data_send_timeout = 20;    // s of keep-alive every "Get" sets on its session
  TextEvent on_user_login;
  TextEvent on_user_logout;
  CanLoginEvent on_can_login;
  CanPutEvent on_can_put;

  const std::string& Name() const { return name_; }
  void SetName(std::string name);
  // A copy of the logged-in table.
  Record UserInfos();

  // ---- public operations (each takes CS itself)
  void LoadInfo();
  void SaveInfo();
  static bool IsValidUsername(std::string_view username);
  bool UserLogin(ServerConnection* sender, const std::string& username, const std::string& password,
                 const std::string& id, Record& param);
  void UserReLogin(ServerConnection* sender, const std::string& username, const std::string& password,
                   const std::string& id, Record& param);
  bool UserLogOut(ServerConnection* sender, const std::string& username, const std::string& password,
                  bool forced);
  bool UserLoggedIn(ServerConnection* sender, const std::string& username, const std::string& id);
  void HostConnect(ServerConnection* sender, const std::string& username);
  void HostDisconnect(ServerConnection* sender, const std::string& username);
  void ControlConnect(ServerConnection* sender, const std::string& username);
  void ControlDisconnect(ServerConnection* sender, const std::string& username);
  void SubscribeUser(ServerConnection* sender, const std::string& fromuser, const std::string& func,
                     const std::string& touser, bool temp);
  void UnSubscribeUser(ServerConnection* sender, const std::string& fromuser, const std::string& func,
                       const std::string& touser, bool temp);
  void EndSubscriptions(ServerConnection* sender, const std::string& username);
  void UnSubscribe(ServerConnection* sender, const std::string& username, const std::string& func);
  Value UserGet(ServerConnection* sender, const std::string& username);
  void UserSet(ServerConnection* sender, const std::string& username, Record& data);
  void UserAdd(ServerConnection* sender, const std::string& username, Record& data);
  void UserDel(ServerConnection* sender, const std::string& username, Record& data);
  // The server module's close notification for an expired or closed session.
  void SessionClosed(Session& session);

  // ---- relay
  bool CheckMsgPut(const std::string& fromuser, int tick);
  void MsgPut(const std::string& fromuser, const std::string& uname, Value data, bool direct);
  void MsgPutFn(const std::string& fromuser, const std::string& forfn, Value data, bool direct);
  std::optional<Record> MsgGet(const std::string& foruser, int tick);
  void MsgClear(const std::string& foruser);
  bool SetWakePut(const std::string& user, std::shared_ptr<DelayedCall> call);
  bool SetWakeGet(const std::string& user, std::shared_ptr<DelayedCall> call);
  void ClearWakePut(const std::string& user);
  void ClearWakeGet(const std::string& user);
  void WakePut(const std::string& user);
  void WakeGet(const std::string& user);

  void MsgHostLogin(const std::string& host, const std::string& control);
  void MsgHostLogout(const std::string& host, const std::string& control);
  void MsgSubscribed(const std::string& host, const std::string& control, const std::string& group);
  void MsgUnsubscribed(const std::string& host, const std::string& control, const std::string& group);
  void MsgUnsubControl(const std::string& host, const std::string& control, const std::string& group);
  void MsgUnsubHost(const std::string& host, const std::string& control, const std::string& group);

  // Messages waiting in relay queues and parked calls, for status displays and tests.
  size_t QueuedMessageCount();

 private:
  class CSLock;
  struct WakeSlot {
    std::shared_ptr<DelayedCall> call;
    bool wake = false;
  };
  struct RelayState {
    int mess_put = 0;
    int mess_put_tick = 0;
    bool mess_put_direct = false;
    std::optional<Record> mess_get;  // sender -> array of messages
    int mess_get_tick = 0;
    std::optional<Record> mess_get_old;
    WakeSlot wakes_get, wakes_put;
  };

  // Remote functions.
  void FnLogIn(ServerConnection& sender, FunctionCall& param, Value& result);
  void FnReLogin(ServerConnection& sender, FunctionCall& param, Value& result);
  void FnLogOut(ServerConnection& sender, FunctionCall& param, Value& result);
  void FnHost(ServerConnection& sender, FunctionCall& param, Value& result);
  void FnControl(ServerConnection& sender, FunctionCall& param, Value& result);
  void FnHostGet(ServerConnection& sender, FunctionCall& param, Value& result);
  void FnHostSet(ServerConnection& sender, FunctionCall& param, Value& result);
  void FnHostAdd(ServerConnection& sender, FunctionCall& param, Value& result);
  void FnHostDel(ServerConnection& sender, FunctionCall& param, Value& result);
  void FnChangePwd(ServerConnection& sender, FunctionCall& param, Value& result);
  void FnPut(ServerConnection& sender, FunctionCall& param, Value& result);
  void FnGet(ServerConnection& sender, FunctionCall& param, Value& result);

  void SwitchRole(ServerConnection& sender, FunctionCall& param, const char* role,
                  void (Gateway::*connect)(ServerConnection*, const std::string&),
                  void (Gateway::*disconnect)(ServerConnection*, const std::string&));

  // Helpers (called with CS held where they touch tables).
  Session& LoggedInSession(ServerConnection& sender, const char* not_logged_in_line);
  Session& OwnerSession(ServerConnection& sender);
  bool CheckRelayCaller(ServerConnection& sender, Session& session, const char* logged_out_line,
                        Value& result);
  void MarkSession(Session& session, const Record& param, bool copy_fields, const std::string& id);
  void ApplyPutRow(ServerConnection& sender, const std::string& user, Record& row);
  void Queue(const std::string& fromuser, const std::string& touser, Value data, bool direct);
  void Notice(const std::string& fromuser, const std::string& touser, Value notice);
  Value GroupNotice(const char* on_off, const std::string& group, const std::string& user, bool with_info);
  Value UserInfoOf(const std::string& user);
  Record& StoredRecord(const std::string& username);
  void RequireUser(const std::string& username);
  bool HostAllowsControl(const Record& host_record, const std::string& host, const std::string& control);
  std::vector<std::string> ControlsLinkedTo(const std::string& host, const Record& host_record);
  RelayState& Relay(const std::string& user);
  void FireTextEvent(const TextEvent& event, const std::string& text, bool from_connection);
  void Log(const ServerConnection* sender, std::string_view user, std::string_view text);
  std::string ReasonOf(const std::string& username);

  LogWriter* log_;
  MainThreadDispatcher* dispatcher_;
  std::string name_;
  std::atomic<bool> write_log_{false};

  std::recursive_mutex cs_;  // guards every table below and the providers' user lists
  int cs_depth_ = 0;
  std::vector<std::shared_ptr<DelayedCall>> pending_wakes_;  // woken when CS is released

  std::unique_ptr<BuiltInAuthorizationProvider> internal_authorization_provider_;
  AuthorizationProvider* authorization_provider_ = nullptr;

  Record logged_in_;
  Record host_list_;
  Record control_list_;
  Record host_sub_list_;
  Record control_sub_list_;
  std::unordered_map<std::string, RelayState> relay_;  // by upper-cased user name
};

}  // namespace konvero
