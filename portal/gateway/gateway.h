// The gateway's remote functions: logins and session expiry, hosts and
// controls, groups, stored user data, and the message relay between users.
//
// The gateway registers the remote functions and turns each call into
// operations on four parts, each owning one kind of state behind its own lock:
//   UserStore          the authorization provider, its user list and file;
//   SessionTable       the logins;
//   SubscriptionTable  hosts, controls and groups;
//   RelayQueues        the per-recipient queues and the parked "Get"s and "Put"s.
// The gateway itself holds no lock. Lock order (a lock may be taken only while
// holding the locks listed before it, and only as shown):
//   SubscriptionTable::groups_lock_ -> UserStore::users_lock_
//       (who may control a host, asked while the host and control lists are read)
//   SessionTable::sessions_lock_ -> RelayQueues::relay_lock_
//       (messages are queued for, and queues cleared of, listed users only)
// No other nesting exists: users_lock_ and relay_lock_ are leaves, and an
// operation that spans parts takes their locks one after the other. Events
// (on_can_login, on_can_put, on_user_login, on_user_logout) run with no lock
// held. Parked calls are woken after every lock is released (see WakeList).
#pragma once

#include <atomic>
#include <chrono>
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
#include "portal/gateway/relay_queues.h"
#include "portal/gateway/session_table.h"
#include "portal/gateway/subscription_table.h"
#include "portal/gateway/user_store.h"
#include "portal/protocol/portal_names.h"

namespace konvero::pack {
class LogWriter;
}  // namespace konvero::pack

namespace konvero::platform {
class MainThreadDispatcher;
}  // namespace konvero::platform

namespace konvero::portal {
class PortalLog;
}  // namespace konvero::portal

namespace konvero::portal::gateway {

// The log the gateway's own lines go to.
inline constexpr const char* kGatewayLogName = "Gateway";

// The notice a sender gets when a receiver's queue passed its byte limit and
// its screen updates were dropped: the record {kFullPictureNotice: true,
// "user": receiver}, queued from the sender to itself when the receiver next
// fetches. The sender must then send that receiver a full picture.
using portal::kFullPictureNotice;
// Default bytes a receiver's queue may hold: a few full 1920x1080 frames.
inline constexpr size_t kDefaultReceiverQueueBytes = size_t{3} * 1920 * 1080 * 4;
// Default time a screen update may wait for its receiver's next fetch. A
// receiver that leaves one waiting longer is slower than the screen changes
// (a slow link, a busy or stopped machine): its waiting updates are dropped,
// and it gets the screen as it is when it fetches again. It is the ceiling:
// a receiver that fetches finds its updates coalesced into a catch-up much
// earlier, as soon as they wait longer than its own pace lets them (see
// RelayQueues::Fetch).
inline constexpr std::chrono::milliseconds kDefaultReceiverQueueAge{500};

class Gateway : public pack::FunctionGroup, public ProviderGateway {
 public:
  using TextEvent = std::function<void(const std::string& text)>;
  using CanLoginEvent =
      std::function<void(pack::Connection* sender, const std::string& username, const std::string& password,
                         pack::Record& userinfos, pack::Value& result)>;
  using CanPutEvent =
      std::function<void(Gateway& sender, const std::string& fromusername, const std::string& tousername,
                         const pack::Record& fromuserinfos, const pack::Record& touserinfos,
                         const pack::Value& data, pack::Value& result)>;

  // `default_info_key` is the installation's default key of the user info file.
  Gateway(pack::LogWriter* log, std::string default_info_key,
          platform::MainThreadDispatcher* dispatcher = nullptr);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // ---- properties
  PortalLog* portal_log = nullptr;
  AuthorizationProvider* authorization_provider() const { return users_.provider(); }
  // None selects the internal provider again.
  void SetAuthorizationProvider(AuthorizationProvider* provider);
  BuiltInAuthorizationProvider& InternalProvider() { return users_.InternalProvider(); }
  std::string InfoFileName() const;
  void SetInfoFileName(std::string file_name);
  bool auto_save_info = false;
  bool WriteLog() const override { return write_log_.load(); }
  void SetWriteLog(bool on) { write_log_.store(on); }
  bool auto_sync_events = false;
  int response_timeout = 20000;  // ms a "Put" or "Get" may be held; 0 or less: never
  int data_send_timeout = 20;    // s of keep-alive every "Get" sets on its session
  // Seconds of keep-alive a session gets at its login; until then it has the
  // short one of a handshake (see ServerModule::handshake_session_live).
  int session_live_after_login = 40;
  // Bytes each receiver's queue may hold (see RelayQueues::Queue); 0: no limit.
  void SetReceiverQueueBytes(size_t bytes) { relay_.SetLimit(bytes); }
  size_t ReceiverQueueBytes() { return relay_.Limit(); }
  // How long a screen update may wait for its receiver (see RelayQueues::Queue); 0: no limit.
  void SetReceiverQueueAge(std::chrono::milliseconds age) { relay_.SetAgeLimit(age); }
  std::chrono::milliseconds ReceiverQueueAge() { return relay_.AgeLimit(); }
  // The clock of the queue ages (not owned; none: the steady clock).
  void SetRelayClock(const RelayClock* clock) { relay_.SetClock(clock); }
  TextEvent on_user_login;
  TextEvent on_user_logout;
  CanLoginEvent on_can_login;
  CanPutEvent on_can_put;

  const std::string& Name() const { return name_; }
  void SetName(std::string name);
  // A copy of the logged-in table.
  pack::Record UserInfos();

  // ---- public operations
  void LoadInfo();
  void SaveInfo();
  // The name rule of portal/protocol/participant_name.h.
  static bool IsValidUsername(std::string_view username);
  bool UserLogin(pack::ServerConnection* sender, const std::string& username, const std::string& password,
                 const std::string& id, pack::Record& param);
  void UserReLogin(pack::ServerConnection* sender, const std::string& username, const std::string& password,
                   const std::string& id, pack::Record& param);
  bool UserLogOut(pack::ServerConnection* sender, const std::string& username, const std::string& password,
                  bool forced);
  bool UserLoggedIn(pack::ServerConnection* sender, const std::string& username, const std::string& id);
  // Ends the login that holds `username` for a login that brought its rejoin token.
  // Ends `username`'s login whatever its session (a rejoin, a queue over its limit); logs the
  // outcome and answers whether it was logged in.
  bool ForceLogOut(pack::ServerConnection* sender, const std::string& username);
  void EndLoginForRejoin(pack::ServerConnection* sender, const std::string& username);
  void HostConnect(pack::ServerConnection* sender, const std::string& username);
  void HostDisconnect(pack::ServerConnection* sender, const std::string& username);
  void ControlConnect(pack::ServerConnection* sender, const std::string& username);
  void ControlDisconnect(pack::ServerConnection* sender, const std::string& username);
  void SubscribeUser(pack::ServerConnection* sender, const std::string& fromuser, const std::string& func,
                     const std::string& touser, bool temp);
  void UnSubscribeUser(pack::ServerConnection* sender, const std::string& fromuser, const std::string& func,
                       const std::string& touser, bool temp);
  void EndSubscriptions(pack::ServerConnection* sender, const std::string& username);
  void UnSubscribe(pack::ServerConnection* sender, const std::string& username, const std::string& func);
  pack::Value UserGet(pack::ServerConnection* sender, const std::string& username);
  void UserSet(pack::ServerConnection* sender, const std::string& username, pack::Record& data);
  void UserAdd(pack::ServerConnection* sender, const std::string& username, pack::Record& data);
  void UserDel(pack::ServerConnection* sender, const std::string& username, pack::Record& data);
  // The server module's close notification for an expired or closed session.
  void SessionClosed(pack::Session& session);
  // Whether the session is logged in as the user who holds its login now (takes its record lock).
  bool SessionHoldsLogin(pack::Session& session);

  // ---- relay
  bool CheckMsgPut(const std::string& fromuser, int tick);
  void MsgPut(const std::string& fromuser, const std::string& uname, pack::Value data, bool direct);
  void MsgPutFn(const std::string& fromuser, const std::string& forfn, pack::Value data, bool direct);
  std::optional<pack::Record> MsgGet(const std::string& foruser, int tick);
  void MsgClear(const std::string& foruser);
  bool SetWakePut(const std::string& user, std::shared_ptr<pack::DelayedCall> call);
  bool SetWakeGet(const std::string& user, std::shared_ptr<pack::DelayedCall> call);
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
  size_t QueuedBytes() { return relay_.QueuedBytes(); }
  // Catch-ups asked of senders for receivers that fell behind, so far.
  size_t CatchUpsAsked() { return relay_.CatchUpsAsked(); }

 private:
  // Remote functions.
  void FnLogIn(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value& result);
  void FnReLogin(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value& result);
  void FnLogOut(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value& result);
  void FnHost(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value& result);
  void FnControl(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value& result);
  void FnHostGet(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value& result);
  void FnHostSet(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value& result);
  void FnHostAdd(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value& result);
  void FnHostDel(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value& result);
  void FnChangePwd(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value& result);
  void FnPut(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value& result);
  void FnGet(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value& result);

  void SwitchRole(pack::ServerConnection& sender, pack::FunctionCall& param, const char* role,
                  void (Gateway::*connect)(pack::ServerConnection*, const std::string&),
                  void (Gateway::*disconnect)(pack::ServerConnection*, const std::string&));

  // Helpers.
  pack::Session& LoggedInSession(pack::ServerConnection& sender, const char* not_logged_in_line);
  pack::Session& OwnerSession(pack::ServerConnection& sender);
  bool CheckRelayCaller(pack::ServerConnection& sender, pack::Session& session, const char* logged_out_line,
                        pack::Value& result);
  void MarkSession(pack::Session& session, const pack::Record& param, bool copy_fields,
                   const std::string& id);
  void ApplyPutRow(pack::ServerConnection& sender, const std::string& user, pack::Record& row);
  void Notice(const std::string& fromuser, const std::string& touser, pack::Value notice, WakeList& wakes,
              std::vector<std::string>& over_limit);
  // Logs out the receivers whose queue could not take a message that may not be dropped.
  void LogOutOverLimit(const std::vector<std::string>& over_limit);
  // Asks each sender in `senders` for a full picture for `receiver`.
  void AskFullPictures(const std::string& receiver, const std::vector<std::string>& senders);
  // Asks each sender in `senders` for a catch-up of `receiver`, which fell behind it.
  void AskCatchUps(const std::string& receiver, const std::vector<std::string>& senders);
  pack::Value GroupNotice(const char* on_off, const std::string& group, const std::string& user,
                          bool with_info);
  // Logs and tells of memberships that ended, as UnSubscribe and EndSubscriptions do.
  void TellEnded(pack::ServerConnection* sender, const std::string& user,
                 const std::vector<SubscriptionTable::Ended>& ended, bool both_notices);
  void FireTextEvent(const TextEvent& event, const std::string& text, bool from_connection);
  void Log(const pack::ServerConnection* sender, std::string_view user, std::string_view text);

  pack::LogWriter* log_;
  platform::MainThreadDispatcher* dispatcher_;
  std::string name_;
  std::atomic<bool> write_log_{false};

  // Declared so that each part outlives the parts that refer to it.
  RelayQueues relay_;
  SessionTable sessions_{relay_};
  UserStore users_;
  SubscriptionTable groups_{users_};
};

}  // namespace konvero::portal::gateway
