/*
 * Serves the portal's calls: logins, host and control roles, groups, stored user data, and the
 * relay of messages between users. The constructor registers the Fn methods, which check the
 * calling session and pass the work to the plain methods; these combine users_, sessions_, groups_
 * and relay_. A session's login mark alone is not enough for roles, data or relay calls: its user
 * name and id are compared with the current logins first. Sending only queues messages and
 * collects the receivers that went over their limit, who are logged out once the sending step is
 * over.
 */
#include "portal/gateway/gateway.h"

#include <ctime>

#include "pack/local_time.h"
#include "pack/log_writer.h"
#include "platform/main_thread.h"
#include "portal/gateway/gateway_error.h"
#include "portal/protocol/participant_name.h"
#include "portal/protocol/portal_names.h"

namespace konvero::portal::gateway {

using namespace portal;  // NOLINT(google-build-using-namespace): the wire names read best unqualified here

namespace {

// The fields the gateway keeps in a caller's session and in a login entry.
constexpr char kLoginSessionField[] = "login";
constexpr char kLoginIdSessionField[] = "ID";
constexpr char kLoginTimeEntry[] = "LoginTime";
constexpr char kLoginCountEntry[] = "count";
constexpr char kRunAgainField[] = "$run";  // set in the parameters of a parked call

// Login fields that are never kept among a user's details, logged or shown.
bool IsSecretField(std::string_view name) {
  return pack::SameName(name, kPasswordField) || pack::SameName(name, kRejoinTokenField);
}

// Judges the kind, not the content: a null or a number is no name, but an empty text is.
// ApplyPutRow chooses a row's meaning with this test.
bool IsName(const pack::Value& v) {
  return v.Kind() == pack::ValueKind::kText || v.Kind() == pack::ValueKind::kString;
}

// The address to list for a client that reported none: the connection's peer
// address, an IPv4 one given IPv6-mapped in its plain form, as a client writes it.
std::string ReportedAddress(const pack::ServerConnection& sender) {
  std::string address = sender.PeerAddr();
  constexpr std::string_view kMapped = "::ffff:";
  // Searching backwards from position 0 is a test for the prefix. A mapped address written in
  // hexadecimal has no dot and stays whole; a dotted one loses its first seven characters. Either
  // way a comma is added at the end.
  if (address.rfind(kMapped, 0) == 0 && address.find('.') != std::string::npos)
    address.erase(0, kMapped.size());
  return address.empty() ? std::string(kNoAddress) : address + ",";
}

}  // namespace

// The relay's limits are set before the first function is registered, so no call can queue
// messages without them.
Gateway::Gateway(pack::LogWriter* log, std::string default_info_key,
                 platform::MainThreadDispatcher* dispatcher)
    : log_(log), dispatcher_(dispatcher), users_(log, std::move(default_info_key), this) {
  relay_.SetLimit(kDefaultReceiverQueueBytes);
  relay_.SetAgeLimit(kDefaultReceiverQueueAge);
  // Turns a member function into a handler that holds this gateway's pointer, so the gateway must
  // outlive every call made through a registered function.
  auto bind = [this](void (Gateway::*fn)(pack::ServerConnection&, pack::FunctionCall&, pack::Value&)) {
    return [this, fn](pack::ServerConnection& s, pack::FunctionCall& p, pack::Value& r) {
      (this->*fn)(s, p, r);
    };
  };
  RegisterFunction(kLoginFunction, bind(&Gateway::FnLogIn));
  RegisterFunction(kLogOutFunction, bind(&Gateway::FnLogOut));
  RegisterFunction(kUserGetFunction, bind(&Gateway::FnHostGet));
  RegisterFunction(kUserSetFunction, bind(&Gateway::FnHostSet));
  RegisterFunction(kUserAddFunction, bind(&Gateway::FnHostAdd));
  RegisterFunction(kUserDelFunction, bind(&Gateway::FnHostDel));
  RegisterFunction(kGetFunction, bind(&Gateway::FnGet));
  RegisterFunction(kHostFunction, bind(&Gateway::FnHost));
  RegisterFunction(kControlFunction, bind(&Gateway::FnControl));
  RegisterFunction(kReLoginFunction, bind(&Gateway::FnReLogin));
  RegisterFunction(kPutFunction, bind(&Gateway::FnPut));
  RegisterFunction(kChangePasswordFunction, bind(&Gateway::FnChangePwd));
}

Gateway::~Gateway() = default;

void Gateway::SetAuthorizationProvider(AuthorizationProvider* provider) {
  users_.SetProvider(provider);
}

std::string Gateway::InfoFileName() const {
  return users_.InfoFileName();
}

void Gateway::SetInfoFileName(std::string file_name) {
  users_.SetInfoFileName(std::move(file_name));
}

void Gateway::SetName(std::string name) {
  name_ = std::move(name);
}

pack::Record Gateway::UserInfos() {
  return sessions_.Copy();
}

// ------------------------------------------------------------------ helpers

void Gateway::Log(const pack::ServerConnection* sender, std::string_view user, std::string_view text) {
  // A line reads "user [peer address]: text". Without a sender, as for an expired session, the
  // bracketed part is left out.
  if (!WriteLog() || !log_) return;
  std::string line(user);
  if (sender) line += " [" + sender->PeerAddr() + "]";
  line += ": ";
  line += text;
  log_->Write(kGatewayLogName, line);
}

// Calls the handler on the current thread unless three things hold: auto_sync_events is on, the
// event comes from a connection, and a dispatcher exists whose main thread is another one.
void Gateway::FireTextEvent(const TextEvent& event, const std::string& text, bool from_connection) {
  if (!event) return;
  // The lambda refers to event and text by reference, so it has to run before this method returns.
  if (auto_sync_events && from_connection && dispatcher_ && !dispatcher_->IsMainThread())
    dispatcher_->Invoke([&] { event(text); });
  else
    event(text);
}

// ------------------------------------------------------------------ logins

void Gateway::LoadInfo() {
  users_.Load();
}

void Gateway::SaveInfo() {
  users_.Save();
}

bool Gateway::IsValidUsername(std::string_view username) {
  return IsValidParticipantName(username);
}

// Answers true only when a new login was entered. False covers both a client that already holds
// the login and a refusal by on_can_login without a message; other refusals throw. FnLogIn uses
// the answer to decide on the log line, the event and the copying of fields.
bool Gateway::UserLogin(pack::ServerConnection* sender, const std::string& username,
                        const std::string& password, const std::string& id, pack::Record& param) {
  // A participant that comes back (its program was killed and started again, or its connection
  // was cut) with the rejoin token of the login that still holds its name takes that login's
  // place at once, instead of being refused until the login lapses.
  if (const std::string token = param.AsString(kRejoinTokenField);
      !token.empty() && !sessions_.IsLoggedIn(username, id) && sessions_.HeldWithToken(username, token))
    EndLoginForRejoin(sender, username);
  // Asked after the token step, which may just have freed the name. A true answer means this id
  // already holds the login, and the hook, the password check and the new entry are skipped.
  bool same_client = sessions_.CheckLogin(username, id);
  if (username.empty()) Fail("Username undefined.");
  if (!IsValidUsername(username)) Fail(std::string(kInvalidNameMessage));

  // The handler may leave the result true, set it to false for a silent refusal, or set an
  // exception whose text the client gets. The details it sees start at the fourth parameter: the
  // first three are skipped by position, and secret fields are dropped by name.
  if (!same_client && on_can_login) {
    pack::Value result = pack::Value::Boolean(true);
    pack::Record userinfos;
    for (size_t i = 3; i < param.Count(); ++i)
      if (!IsSecretField(param.FieldName(i))) userinfos.Set(param.FieldName(i), param.FieldValue(i).Copy());
    on_can_login(sender, username, password, userinfos, result);
    if (result.Kind() == pack::ValueKind::kException) Fail(result.AsException());
    if (!result.AsBoolean()) return false;
  }

  // A known name must give its password, and an unknown one is created with the password it gave.
  // Only the creation can change who exists, so the save belongs to that branch.
  if (same_client || users_.IsUser(username)) {
    if (!same_client && !users_.Authenticate(sender, param, username, password)) {
      Log(sender, username, "INVALID LOGIN");
      Fail("Username already taken, password does NOT match.");
    }
  } else {
    if (!users_.Create(sender, param, username, password)) {
      Log(sender, username, "CREATE USER FAILED");
      Fail("CREATE USER FAILED.");
    }
    if (auto_save_info) SaveInfo();
    Log(sender, username, "NEW USER CREATED");
  }
  // The existing entry stays as it is: a repeated login changes neither its time nor its details.
  if (same_client) return false;

  pack::Value entry_value;
  pack::Record& entry = entry_value.NewRecord();
  entry.SetInteger(kLoginCountEntry, 1);
  entry.SetString(kLoginIdSessionField, id);
  entry.SetText(kLoginTimeEntry, pack::LocalTimeText("%Y-%m-%d %H:%M:%S"));
  // Each remaining parameter is kept under a prefixed name, so "Organization" becomes
  // "info_Organization" and cannot collide with the entry's own count, id and time. A value that
  // is not simple is kept as an empty string, which still shows that the field was sent.
  for (const auto& f : param.Fields()) {
    if (IsSecretField(f.name) || pack::SameName(f.name, kLoginIdField)) continue;
    entry.SetString("info_" + f.name, f.value.IsSimple() ? f.value.AsString() : std::string());
  }
  // A client that cannot know its own address (a web page) is listed by the address it came from.
  if (sender) {
    // Done after the copy, so the address found here replaces the empty or placeholder one that
    // the loop stored.
    const std::string reported = param.AsText(kAddressField);
    if (reported.empty() || reported == kNoAddress)
      entry.SetText(std::string("info_") + kAddressField, ReportedAddress(*sender));
  }
  // A login by the same id that got in meanwhile counts as this one.
  return sessions_.Enter(username, id, std::move(entry_value));
}

// Demands a login that is still held under this id, so it cannot create one for a user who was
// logged out. The error then carries the reason kept for that user.
void Gateway::UserReLogin(pack::ServerConnection* sender, const std::string& username,
                          const std::string& password, const std::string& id, pack::Record& param) {
  if (!UserLoggedIn(sender, username, id)) Fail("Logged out" + sessions_.ReasonOf(username));
  UserLogin(sender, username, password, id, param);
}

// For logouts that the user did not ask for. An exception is logged and answered as false, so one
// failing logout does not stop the caller, such as the loop in LogOutOverLimit.
bool Gateway::ForceLogOut(pack::ServerConnection* sender, const std::string& username) {
  bool logged_out = false;
  try {
    logged_out = UserLogOut(sender, username, "", true);
  } catch (const std::exception& e) {
    Log(sender, username, std::string("Logout failed: ") + e.what());
  }
  if (logged_out) Log(sender, username, "LOGGED OUT");
  return logged_out;
}

void Gateway::EndLoginForRejoin(pack::ServerConnection* sender, const std::string& username) {
  Log(sender, username, "Rejoined with the token of its login: that login ends");
  // The old login's logout event is fired before UserLogin goes on, so a listener sees it ahead of
  // the new login's event.
  if (ForceLogOut(sender, username)) FireTextEvent(on_user_logout, username, true);
}

bool Gateway::UserLoggedIn(pack::ServerConnection*, const std::string& username, const std::string& id) {
  return sessions_.IsLoggedIn(username, id);
}

bool Gateway::UserLogOut(pack::ServerConnection* sender, const std::string& username, const std::string&,
                         bool) {
  // Makes a second logout harmless: it answers false and sends no notices.
  if (!sessions_.IsLoggedIn(username)) return false;
  Log(nullptr, username, "Logging out");
  if (!users_.IsUser(username)) Fail("User does not exist");
  // The subscriptions end first, then the two roles, and the login itself last. The notices of the
  // earlier steps are thus sent while the user still has a login.
  EndSubscriptions(sender, username);
  HostDisconnect(sender, username);
  ControlDisconnect(sender, username);
  WakeList wakes;
  return sessions_.End(username, wakes);
}

// Makes the session act for a login. Without copy_fields only the mark, the keep-alive and the id
// are set, and the fields from an earlier call stay as they were.
void Gateway::MarkSession(pack::Session& session, const pack::Record& param, bool copy_fields,
                          const std::string& id) {
  session.SetBoolean(kLoginSessionField, true);
  session.SetKeepAlive(session_live_after_login);
  if (copy_fields)
    for (const auto& f : param.Fields())
      if (!IsSecretField(f.name))
        session.SetText(f.name, f.value.IsSimple() ? f.value.AsText() : std::string());
  // Set after the copied fields, so a parameter with the same name cannot replace the id that
  // later checks compare.
  session.SetString(kLoginIdSessionField, id);
}

void Gateway::FnLogIn(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value& result) {
  std::string user = param.AsText(kUserField), pwd = param.AsText(kPasswordField),
              id = param.AsString(kLoginIdField);
  pack::Session* session = sender.session();
  Log(&sender, user, "Login check");
  try {
    // A refusal leaves UserLogin as an exception and ends in the catch below. A plain false
    // continues, and the session is marked without copying the fields.
    bool registered = UserLogin(&sender, user, pwd, id, param);
    if (registered) {
      Log(&sender, user, "LOGGED IN");
      FireTextEvent(on_user_login, user, true);
    }
    if (session) MarkSession(*session, param, registered, id);
    // The token that lets this client back in, should it come back without this login.
    if (std::string token = sessions_.RejoinTokenOf(user, id); !token.empty())
      result.NewRecord().SetString(kRejoinTokenField, std::move(token));
  } catch (...) {
    // A failed attempt also removes the mark of an earlier login from this session. The error is
    // then passed on to the client.
    if (session) {
      session->SetBoolean(kLoginSessionField, false);
      session->SetString(kLoginIdSessionField, id);
    }
    throw;
  }
}

// Always copies the fields, since the client may have come back on a session that has none of them
// yet. When the check throws, the session keeps its old marks.
void Gateway::FnReLogin(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value&) {
  std::string user = param.AsText(kUserField), pwd = param.AsText(kPasswordField),
              id = param.AsString(kLoginIdField);
  Log(&sender, user, "Re-Login check");
  UserReLogin(&sender, user, pwd, id, param);
  if (pack::Session* session = sender.session()) MarkSession(*session, param, true, id);
}

void Gateway::FnLogOut(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value&) {
  std::string user = param.AsText(kUserField);
  Log(&sender, user, "Logout check");
  FireTextEvent(on_user_logout, user, true);
  pack::Session* session = sender.session();
  // Only the client that holds the login may end it: the session must be
  // logged in as that user with the login's id.
  bool own = session && session->AsBoolean(kLoginSessionField) &&
             pack::SameName(session->AsText(kUserField), user) &&
             UserLoggedIn(&sender, user, session->AsString(kLoginIdSessionField));
  if (own && UserLogOut(&sender, user, param.AsText(kPasswordField), true)) Log(&sender, user, "LOGGED OUT");
  // A marked session is closed even if it did not hold the login. The mark is cleared before
  // Close, so SessionClosed finds nothing left to do for it.
  if (session && session->AsBoolean(kLoginSessionField)) {
    session->SetBoolean(kLoginSessionField, false);
    session->Close();
  }
}

// Ends the login of a session that went away without logging out. A session with no mark never
// logged in, or was already dealt with by FnLogOut or CheckRelayCaller.
void Gateway::SessionClosed(pack::Session& session) {
  if (!session.AsBoolean(kLoginSessionField)) return;
  std::string user = session.AsText(kUserField);
  // Who and why: a client that stopped calling (killed, asleep, out of
  // reach) loses its login once its keep-alive lapses.
  Log(nullptr, user,
      session.IsClosed(pack::Session::Clock::now()) ? std::string("Session expired")
      : session.PeerLost()
          ? "Session expired: " +
                (session.LostPeerReason().empty() ? std::string("the client closed its connection")
                                                  : session.LostPeerReason()) +
                ", and it did not come back within " + std::to_string(session.KeepAlive()) + " s"
          : "Session expired: no call for " + std::to_string(session.KeepAlive()) + " s");
  bool logged_out = false;
  // Compares the id as well as the name: if the user has logged in again with another id, the end
  // of this old session leaves the new login alone.
  if (UserLoggedIn(nullptr, user, session.AsString(kLoginIdSessionField))) {
    if (UserLogOut(nullptr, user, "", true)) {
      Log(nullptr, user, "LOGGED OUT");
      logged_out = true;
    }
    // Starts with a colon because it is appended to "Logged out", so the client reads "Logged out:
    // Session expired." It is set after the logout, once the login has ended.
    sessions_.SetReason(user, ": Session expired.");
  }
  // Passes false because this does not come from a connection's call, so the handler runs on the
  // current thread.
  if (logged_out) FireTextEvent(on_user_logout, user, false);
  session.SetBoolean(kLoginSessionField, false);
}

bool Gateway::SessionHoldsLogin(pack::Session& session) {
  std::string user, id;
  {
    // Copies the fields under the record lock and lets go of it before asking the login table, so
    // this lock is not held during the second step.
    std::lock_guard lock(session.RecordLock());
    if (!session.AsBoolean(kLoginSessionField)) return false;
    user = session.AsText(kUserField);
    id = session.AsString(kLoginIdSessionField);
  }
  return UserLoggedIn(nullptr, user, id);
}

// Tests only the mark in the session, not whether the login still stands. OwnerSession and
// CheckRelayCaller add that test in their own ways. A null line means that the refusal is not
// logged.
pack::Session& Gateway::LoggedInSession(pack::ServerConnection& sender, const char* not_logged_in_line) {
  pack::Session* session = sender.session();
  if (!session || !session->AsBoolean(kLoginSessionField)) {
    if (not_logged_in_line)
      Log(&sender, session ? session->AsText(kUserField) : std::string(), not_logged_in_line);
    Fail("Not logged in");
  }
  return *session;
}

pack::Session& Gateway::OwnerSession(pack::ServerConnection& sender) {
  // The session acts for its user only while it holds that user's login: a
  // session marked by a login that registered nobody (or whose user logged in
  // again elsewhere) is not trusted with the user's data.
  pack::Session& session = LoggedInSession(sender, nullptr);
  if (!UserLoggedIn(&sender, session.AsText(kUserField), session.AsString(kLoginIdSessionField)))
    Fail("Not logged in");
  return session;
}

// ------------------------------------------------------------------ hosts and controls

void Gateway::HostConnect(pack::ServerConnection*, const std::string& username) {
  // Each control that AddHost names is told that this host is now there. The user must be known,
  // since the entry stored for it is handed to the groups.
  users_.RequireUser(username);
  for (const std::string& control : groups_.AddHost(username, users_.EntryOf(username)))
    MsgHostLogin(username, control);
}

void Gateway::HostDisconnect(pack::ServerConnection*, const std::string& username) {
  users_.RequireUser(username);
  for (const std::string& control : groups_.RemoveHost(username)) MsgHostLogout(username, control);
}

// The mirror of HostConnect: the new control gets one login notice for each host that AddControl
// names.
void Gateway::ControlConnect(pack::ServerConnection*, const std::string& username) {
  users_.RequireUser(username);
  for (const std::string& host : groups_.AddControl(username, users_.EntryOf(username)))
    MsgHostLogin(host, username);
}

// Unlike HostDisconnect, this sends no notices: removing a control gives no list of users to tell.
void Gateway::ControlDisconnect(pack::ServerConnection*, const std::string& username) {
  users_.RequireUser(username);
  groups_.RemoveControl(username);
}

void Gateway::SwitchRole(pack::ServerConnection& sender, pack::FunctionCall& param, const char* role,
                         void (Gateway::*connect)(pack::ServerConnection*, const std::string&),
                         void (Gateway::*disconnect)(pack::ServerConnection*, const std::string&)) {
  // The name comes from the session, not from the parameters, so a client can switch only its own
  // role. The string is a copy and does not depend on the session afterwards.
  std::string user = OwnerSession(sender).AsText(kUserField);
  bool on = param.AsBoolean(kOnField);
  Log(&sender, user, std::string(role) + (on ? " START" : " STOP"));
  (this->*(on ? connect : disconnect))(&sender, user);
}

void Gateway::FnHost(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value&) {
  SwitchRole(sender, param, "HOST", &Gateway::HostConnect, &Gateway::HostDisconnect);
}

void Gateway::FnControl(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value&) {
  SwitchRole(sender, param, "CONTROL", &Gateway::ControlConnect, &Gateway::ControlDisconnect);
}

// ------------------------------------------------------------------ groups

void Gateway::SubscribeUser(pack::ServerConnection* sender, const std::string& fromuser,
                            const std::string& func, const std::string& touser, bool temp) {
  users_.RequireUser(fromuser);
  users_.RequireUser(touser);
  // When the table answers false, nothing is logged and nobody is told, which keeps the log and
  // the notices in step with the table. With temp, the change is logged but no notice goes out.
  if (!groups_.Subscribe(fromuser, func, touser)) return;
  Log(sender, fromuser, "Opened \"" + func + "\" for Control <" + touser + ">");
  if (!temp) MsgSubscribed(fromuser, touser, func);
}

void Gateway::UnSubscribeUser(pack::ServerConnection* sender, const std::string& fromuser,
                              const std::string& func, const std::string& touser, bool temp) {
  users_.RequireUser(fromuser);
  users_.RequireUser(touser);
  // The same rule as in SubscribeUser: only a change that the table confirms is logged and told to
  // both sides.
  if (!groups_.Unsubscribe(fromuser, func, touser)) return;
  Log(sender, fromuser, "Closed \"" + func + "\" for Control <" + touser + ">");
  if (!temp) MsgUnsubscribed(fromuser, touser, func);
}

// Reports subscriptions that groups_ has already removed. If the user was the host, the control
// gets the short notice; if the user was the control, the host gets it. With both_notices, each
// side first gets a notice with the other's details, so when a host closes a group, the control
// receives two notices and the host one.
void Gateway::TellEnded(pack::ServerConnection* sender, const std::string& user,
                        const std::vector<SubscriptionTable::Ended>& ended, bool both_notices) {
  for (const SubscriptionTable::Ended& e : ended) {
    if (e.by_host) {
      Log(sender, user, "Stopped \"" + e.group + "\" with Control <" + e.control + ">");
      if (both_notices) MsgUnsubscribed(e.host, e.control, e.group);
      MsgUnsubHost(e.host, e.control, e.group);
    } else {
      Log(sender, user, "Terminated \"" + e.group + "\" from Host <" + e.host + ">");
      if (both_notices) MsgUnsubscribed(e.host, e.control, e.group);
      MsgUnsubControl(e.host, e.control, e.group);
    }
  }
}

void Gateway::UnSubscribe(pack::ServerConnection* sender, const std::string& username,
                          const std::string& func) {
  // The user stays logged in, so both sides are told.
  TellEnded(sender, username, groups_.EndGroup(username, func), true);
}

void Gateway::EndSubscriptions(pack::ServerConnection* sender, const std::string& username) {
  // Used while logging out, so only the partner is told and nothing is queued for the user who is
  // leaving.
  TellEnded(sender, username, groups_.EndAll(username), false);
}

// ------------------------------------------------------------------ stored data

pack::Value Gateway::UserGet(pack::ServerConnection*, const std::string& username) {
  return users_.Get(username);
}

void Gateway::UserSet(pack::ServerConnection*, const std::string& username, pack::Record& data) {
  // The save comes after the change, so with auto_save_info on, a change that throws is not
  // followed by a write.
  users_.Set(username, data);
  if (auto_save_info) SaveInfo();
}

void Gateway::UserAdd(pack::ServerConnection*, const std::string& username, pack::Record& data) {
  users_.Add(username, data);
  if (auto_save_info) SaveInfo();
}

void Gateway::UserDel(pack::ServerConnection*, const std::string& username, pack::Record& data) {
  users_.Del(username, data);
  if (auto_save_info) SaveInfo();
}

void Gateway::FnHostGet(pack::ServerConnection& sender, pack::FunctionCall&, pack::Value& result) {
  // This and the next three take the user from the session that holds the login, so the parameters
  // cannot point them at another user's data.
  result = UserGet(&sender, OwnerSession(sender).AsText(kUserField));
}
void Gateway::FnHostSet(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value&) {
  UserSet(&sender, OwnerSession(sender).AsText(kUserField), param);
}
void Gateway::FnHostAdd(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value&) {
  UserAdd(&sender, OwnerSession(sender).AsText(kUserField), param);
}
void Gateway::FnHostDel(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value&) {
  UserDel(&sender, OwnerSession(sender).AsText(kUserField), param);
}

void Gateway::FnChangePwd(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value& result) {
  // A password can be changed only from a session that holds its login. The session also gives the
  // name for the log line when the change fails.
  pack::Session& session = OwnerSession(sender);
  // A value that is not simple is treated as an empty user name instead of being converted.
  std::string user = param[kUserNameField].IsSimple() ? param.AsText(kUserNameField) : std::string();
  if (!users_.ChangePassword(&sender, param, user, param.AsText(kOldPasswordField),
                             param.AsText(kNewPasswordField))) {
    Log(&sender, session.AsText(kUserField), "CHANGE PASSWORD FAILED");
    Fail("CHANGE PASSWORD FAILED.");
  }
  result = pack::Value::Exception("Password for \"" + user + "\" changed.");
}

// ------------------------------------------------------------------ relay

bool Gateway::CheckMsgPut(const std::string& fromuser, int tick) {
  return relay_.CheckPut(fromuser, tick);
}

// Asks the optional on_can_put handler, then queues the data for one receiver. An exception in the
// result goes back to the sender, while a plain false drops the message without telling anyone.
void Gateway::MsgPut(const std::string& fromuser, const std::string& uname, pack::Value data, bool direct) {
  if (on_can_put) {
    pack::Value result = pack::Value::Boolean(true);
    pack::Value from_entry = sessions_.EntryOf(fromuser);
    pack::Value to_entry = sessions_.EntryOf(uname);
    // The handler is asked only when both users have a login entry. A string in place of an entry
    // becomes the error text, and the receiver's is taken before the sender's. In any other case
    // the result stays true and Deliver decides.
    if (from_entry.Kind() == pack::ValueKind::kRecord && to_entry.Kind() == pack::ValueKind::kRecord)
      on_can_put(*this, fromuser, uname, from_entry.AsRecord(), to_entry.AsRecord(), data, result);
    else if (to_entry.Kind() == pack::ValueKind::kString)
      result = pack::Value::Exception(to_entry.Bytes());
    else if (from_entry.Kind() == pack::ValueKind::kString)
      result = pack::Value::Exception(from_entry.Bytes());
    if (result.Kind() == pack::ValueKind::kException) Fail(result.AsException());
    if (!result.AsBoolean()) return;
  }
  std::vector<std::string> over_limit;
  {
    // The inner block ends the WakeList before anyone is logged out. The logout sends notices of
    // its own, each with a new list.
    WakeList wakes;
    sessions_.Deliver(fromuser, uname, std::move(data), direct, wakes, over_limit);
  }
  LogOutOverLimit(over_limit);
}

void Gateway::MsgPutFn(const std::string& fromuser, const std::string& forfn, pack::Value data, bool direct) {
  std::vector<std::string> members = groups_.MembersOf(fromuser, forfn);
  // A group without members is not an error: the host may send before anyone has subscribed, and
  // the data is dropped.
  if (members.empty()) return;
  // What a host sends to its group is its screen: a receiver that falls
  // behind may lose it for the next full picture.
  std::vector<std::string> over_limit;
  {
    WakeList wakes;
    sessions_.Deliver(fromuser, members, std::move(data), direct, true, wakes, over_limit, forfn);
  }
  LogOutOverLimit(over_limit);
}

// Logs out each receiver whose queue outgrew the limit. The logout sends notices, which may push
// another queue over its limit, so this method can be entered again from within itself.
void Gateway::LogOutOverLimit(const std::vector<std::string>& over_limit) {
  for (const std::string& user : over_limit) {
    Log(nullptr, user, "Receive queue over " + std::to_string(relay_.Limit()) + " bytes: logging out");
    // A user who is already gone, or whose logout failed, gets neither a reason nor a logout event
    // here.
    if (!ForceLogOut(nullptr, user)) continue;
    // Set after the logout. The client's next call is then answered with "Logged out: Too many
    // messages waiting."
    sessions_.SetReason(user, ": Too many messages waiting.");
    FireTextEvent(on_user_logout, user, false);
  }
}

// Tells each sender whose screen updates were dropped from the receiver's queue to send a complete
// picture. The notice names the receiver, so the sender knows whom it is for.
void Gateway::AskFullPictures(const std::string& receiver, const std::vector<std::string>& senders) {
  std::vector<std::string> over_limit;
  {
    WakeList wakes;
    for (const std::string& sender : senders) {
      Log(nullptr, receiver, "Screen updates from <" + sender + "> dropped: asking for a full picture");
      pack::Value notice;
      pack::Record& r = notice.NewRecord();
      r.SetBoolean(kFullPictureNotice, true);
      r.SetText(kUserNotice, receiver);
      // The sender stands as both origin and target: the notice goes into its own queue, and it
      // finds it on its next fetch.
      Notice(sender, sender, std::move(notice), wakes, over_limit);
    }
  }
  LogOutOverLimit(over_limit);
}

// Works like AskFullPictures, but with the relay's catch-up notice and without a log line for each
// sender.
void Gateway::AskCatchUps(const std::string& receiver, const std::vector<std::string>& senders) {
  std::vector<std::string> over_limit;
  {
    WakeList wakes;
    for (const std::string& sender : senders)
      Notice(sender, sender, RelayQueues::CatchUpNotice(receiver), wakes, over_limit);
  }
  LogOutOverLimit(over_limit);
}

// Takes what is queued at once and never waits. FnGet goes through Fetch instead, which can also
// park the call.
std::optional<pack::Record> Gateway::MsgGet(const std::string& foruser, int tick) {
  WakeList wakes;
  return relay_.Take(foruser, tick, wakes);
}

void Gateway::MsgClear(const std::string& foruser) {
  WakeList wakes;
  relay_.Clear(foruser, wakes);
}

bool Gateway::SetWakePut(const std::string& user, std::shared_ptr<pack::DelayedCall> call) {
  return relay_.SetWakePut(user, std::move(call));
}

bool Gateway::SetWakeGet(const std::string& user, std::shared_ptr<pack::DelayedCall> call) {
  return relay_.SetWakeGet(user, std::move(call));
}

void Gateway::ClearWakePut(const std::string& user) {
  relay_.ClearWakePut(user);
}

void Gateway::ClearWakeGet(const std::string& user) {
  relay_.ClearWakeGet(user);
}

void Gateway::WakePut(const std::string& user) {
  WakeList wakes;
  relay_.WakePut(user, wakes);
}

void Gateway::WakeGet(const std::string& user) {
  WakeList wakes;
  relay_.WakeGet(user, wakes);
}

size_t Gateway::QueuedMessageCount() {
  return relay_.QueuedMessageCount();
}

// ------------------------------------------------------------------ notices

void Gateway::Notice(const std::string& fromuser, const std::string& touser, pack::Value notice,
                     WakeList& wakes, std::vector<std::string>& over_limit) {
  // Sent with direct set to false, while the rows that clients put are delivered with true. A
  // notice counts towards the queue limit too, so callers must pass over_limit on to
  // LogOutOverLimit.
  sessions_.Deliver(fromuser, touser, std::move(notice), false, wakes, over_limit);
}

// The user named in the notice is the other side, not the one who receives it. Details are added
// only if that user has any, so a reader must expect the field to be absent.
pack::Value Gateway::GroupNotice(const char* on_off, const std::string& group, const std::string& user,
                                 bool with_info) {
  pack::Value notice;
  pack::Record& r = notice.NewRecord();
  r.SetBoolean(on_off, true);
  r.SetText(kGroupNotice, group);
  r.SetText(kUserNotice, user);
  if (with_info)
    if (pack::Value info = sessions_.UserInfoOf(user); !info.IsNull())
      r.Set(kUserInfoNotice, std::move(info));
  return notice;
}

// Sends the control two messages in a fixed order: first a record with the host's details, then a
// plain true. MsgHostLogout sends a plain false as the counterpart of the second.
void Gateway::MsgHostLogin(const std::string& host, const std::string& control) {
  pack::Value notice;
  pack::Record& r = notice.NewRecord();
  r.SetBoolean(kIsLoginNotice, true);
  r.SetBoolean(kOnNotice, true);
  r.SetString(kControlNotice, control);
  if (pack::Value info = sessions_.UserInfoOf(host); !info.IsNull()) r.Set(kUserInfoNotice, std::move(info));
  std::vector<std::string> over_limit;
  {
    WakeList wakes;
    Notice(host, control, std::move(notice), wakes, over_limit);
    Notice(host, control, pack::Value::Boolean(true), wakes, over_limit);
  }
  LogOutOverLimit(over_limit);
}

void Gateway::MsgHostLogout(const std::string& host, const std::string& control) {
  std::vector<std::string> over_limit;
  {
    WakeList wakes;
    Notice(host, control, pack::Value::Boolean(false), wakes, over_limit);
  }
  LogOutOverLimit(over_limit);
}

// Tells both sides, each about the other: the host's notice names the control, and the control's
// notice names the host. Both are queued with the host as their origin.
void Gateway::MsgSubscribed(const std::string& host, const std::string& control, const std::string& group) {
  std::vector<std::string> over_limit;
  {
    WakeList wakes;
    Notice(host, host, GroupNotice(kOnNotice, group, control, true), wakes, over_limit);
    Notice(host, control, GroupNotice(kOnNotice, group, host, true), wakes, over_limit);
  }
  LogOutOverLimit(over_limit);
}

void Gateway::MsgUnsubscribed(const std::string& host, const std::string& control, const std::string& group) {
  std::vector<std::string> over_limit;
  {
    WakeList wakes;
    Notice(host, host, GroupNotice(kOffNotice, group, control, true), wakes, over_limit);
    Notice(host, control, GroupNotice(kOffNotice, group, host, true), wakes, over_limit);
  }
  LogOutOverLimit(over_limit);
}

// The control has left, so the notice goes to the host and names the control, without details.
void Gateway::MsgUnsubControl(const std::string& host, const std::string& control, const std::string& group) {
  std::vector<std::string> over_limit;
  {
    WakeList wakes;
    Notice(host, host, GroupNotice(kOffNotice, group, control, false), wakes, over_limit);
  }
  LogOutOverLimit(over_limit);
}

// The opposite of MsgUnsubControl: the host has ended the group, so the control is told and the
// notice names the host.
void Gateway::MsgUnsubHost(const std::string& host, const std::string& control, const std::string& group) {
  std::vector<std::string> over_limit;
  {
    WakeList wakes;
    Notice(host, control, GroupNotice(kOffNotice, group, host, false), wakes, over_limit);
  }
  LogOutOverLimit(over_limit);
}

// ------------------------------------------------------------------ Put and Get

bool Gateway::CheckRelayCaller(pack::ServerConnection& sender, pack::Session& session,
                               const char* logged_out_line, pack::Value& result) {
  std::string user = session.AsText(kUserField);
  // A marked session whose login has ended, or has passed to another id, goes on to the steps
  // below. Put and Get therefore stop working for a client that was logged out elsewhere.
  if (UserLoggedIn(&sender, user, session.AsString(kLoginIdSessionField))) return true;
  Log(&sender, user, logged_out_line);
  // Cleared before Close, so SessionClosed returns at once and does not replace the reason that is
  // read below.
  session.SetBoolean(kLoginSessionField, false);
  session.Close();
  // The refusal is given as an exception value in the result, not thrown: the caller returns
  // normally with it.
  result = pack::Value::Exception("Logged out" + sessions_.ReasonOf(user));
  return false;
}

// Carries out one row of a "Put". Data comes first: a row that has any is a message, whatever
// other fields it holds. Without data, the first field that holds a name decides between
// subscribing, unsubscribing, leaving and ending a group.
void Gateway::ApplyPutRow(pack::ServerConnection& sender, const std::string& user, pack::Record& row) {
  if (!row.IsNull(kDataRow)) {
    // A named user takes precedence over a named group, so a row that gives both goes to the user
    // alone.
    const pack::Value& to = row[kToRow];
    const pack::Value& fn = row[kGroupRow];
    if (IsName(to))
      MsgPut(user, to.AsText(), row.Extract(kDataRow), true);
    else if (IsName(fn))
      MsgPutFn(user, fn.AsText(), row.Extract(kDataRow), true);
    else
      Fail("Message destination undefined");
  } else if (IsName(row[kSubscribeRow])) {
    // The caller is the host here and the row names the control, so a host can open only its own
    // groups.
    SubscribeUser(&sender, user, row.AsText(kSubscribeRow), row.AsText(kRowUser), false);
  } else if (IsName(row[kUnsubscribeRow])) {
    UnSubscribeUser(&sender, user, row.AsText(kUnsubscribeRow), row.AsText(kRowUser), false);
  } else if (IsName(row[kLeaveRow])) {
    // The roles are swapped: the caller is the control that leaves, and the row names the host.
    UnSubscribeUser(&sender, row.AsText(kRowUser), row.AsText(kLeaveRow), user, false);
  } else if (IsName(row[kEndGroupRow])) {
    UnSubscribe(&sender, user, row.AsText(kEndGroupRow));
  } else {
    Fail("Message not recognized");
  }
}

void Gateway::FnPut(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value& result) {
  pack::Session& session = LoggedInSession(sender, "(PUT) NOT LOGGED IN");
  if (!CheckRelayCaller(sender, session, "(PUT) User logged out", result)) return;
  std::string user = session.AsText(kUserField);
  if (param.KindOf(kPutRowsField) == pack::ValueKind::kDataSet) {
    // When the relay does not accept the tick, the rows are skipped without an error and the call
    // still succeeds.
    if (relay_.CheckPut(user, param.AsInteger(kTickField))) {
      pack::DataSet& rows = param.Field(kPutRowsField).AsDataSet();
      // The rows take effect in order. One that throws ends the call: the rows before it stay
      // applied, and those after it are not tried.
      for (size_t i = 0; i < rows.RowCount(); ++i) ApplyPutRow(sender, user, rows.Row(i));
    }
    // Taken out of the parameters whether or not the rows were applied, so the call does not carry
    // them any further.
    param.Remove(kPutRowsField);
  } else if (param.Contains(kOldPutField)) {
    Fail("Your client is not compatible with this Gateway.");
  }
  // The "Put" answers once its rows are queued: each receiver fetches at its
  // own pace, and its queue's bounds (bytes, and the age of the screen
  // updates waiting in it), not the sender, keep a slow one from holding the
  // others back, from growing without bound, and from falling behind.
  relay_.ClearWakePut(user);
}

void Gateway::FnGet(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value& result) {
  pack::Session& session = LoggedInSession(sender, "(GET) NOT LOGGED IN");
  if (!CheckRelayCaller(sender, session, "(GET) User logged out", result)) return;
  std::string user = session.AsText(kUserField);
  // From the first fetch on, the session lives by data_send_timeout instead of the keep-alive that
  // the login gave it.
  session.SetKeepAlive(data_send_timeout);
  // Held until a message arrives or the time-out. The call to park is made
  // before the fetch, so that fetching and parking are one step of the relay.
  bool run_again = param.AsBoolean(kRunAgainField);
  std::shared_ptr<pack::DelayedCall> call;
  // No call is prepared on the second run or with a response_timeout of 0 or less. Such a fetch
  // answers at once, even with nothing to deliver, and so a parked call is not parked again.
  if (!run_again && response_timeout > 0) {
    pack::FunctionCall again = param.Copy();
    // Only the copy is marked here. When the parked call runs, FnGet sees the mark, checks the
    // login once more and fetches for the last time.
    again.SetBoolean(kRunAgainField, true);
    call = pack::PrepareDelayedCall(
        response_timeout, std::move(again),
        [this](pack::ServerConnection& s, pack::FunctionCall& p, pack::Value& r) { FnGet(s, p, r); });
  }
  WakeList wakes;
  // One step either returns a batch or parks the call. If these were two steps, a message that
  // arrived between them would wake nobody and would wait for the time-out.
  RelayQueues::Fetched fetched = relay_.Fetch(user, param.AsInteger(kTickField), run_again, call, wakes);
  // These requests go to the senders whether or not a batch came back, so a receiver that lost
  // updates is helped even while its own call is parked.
  if (!fetched.full_picture_from.empty()) AskFullPictures(user, fetched.full_picture_from);
  if (!fetched.catch_up_from.empty()) AskCatchUps(user, fetched.catch_up_from);
  if (fetched.batch) {
    result = pack::Value::FromRecord(std::move(*fetched.batch));
    return;
  }
  if (!call) return;
  param.SetBoolean(kRunAgainField, true);
  // Posted only if the relay parked it. Otherwise the prepared call is dropped and the client gets
  // an empty answer.
  if (fetched.parked) pack::PostDelayedCall(sender, call);
}

}  // namespace konvero::portal::gateway
