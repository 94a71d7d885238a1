/*
 * Lets named users log in to a gateway, act as hosts or controls, open groups to each other and
 * pass messages through per-user queues. The Fn methods are the remote entry points: they take the
 * user name from the caller's session, check the login and hand over to methods that take CS
 * themselves, which works because CS may be nested. LoggedIn decides who may act and receive,
 * HostSubList and ControlSubList hold the groups from both sides, and relay_ holds the queues. An
 * empty "Get", or a "Put" whose messages are unfetched, is parked; queueing, fetching and logging
 * out collect the parked calls, and the outermost CSLock wakes them after CS is free.
 */
#include "portal/gateway/rtcpGateway.h"

#include <algorithm>
#include <ctime>

#include "pack/local_time.h"
#include "pack/log_writer.h"
#include "platform/main_thread.h"

namespace konvero {

namespace {

// Thrown by Fail for a refused or malformed request. It derives from std::runtime_error, so a
// handler for std::exception gets the text through what().
class GatewayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& text) { throw GatewayError(text); }

std::string UserDoesNotExist(const std::string& name) { return "User \"" + name + "\" does not exist."; }


// Tells whether a field can serve as a name. ApplyPutRow picks the kind of a row with it, so a
// null, a number or a record under "to" or "s" counts as not given.
bool IsName(const TRtcValue& v) { return v.kind() == ValueKind::Text || v.kind() == ValueKind::String; }

// Gives loops something to walk when the value is no record. The result refers either to the
// shared static record or into `v`, so it must not outlive `v`.
const TRtcRecord& RecordOrEmpty(const TRtcValue& v) {
  static const TRtcRecord kEmpty;
  return v.kind() == ValueKind::Record ? v.asRecord() : kEmpty;
}

// The record under `name` in `table`; null when there is none.
TRtcRecord* SubRecord(TRtcRecord& table, std::string_view name) {
  TRtcValue* v = table.find(name);
  // A field of another kind is treated like a missing one, so callers need a single null check.
  return v && v->kind() == ValueKind::Record ? &v->asRecord() : nullptr;
}

// The record under `name` in `table`, created when missing.
TRtcRecord& SubRecordMade(TRtcRecord& table, std::string_view name) {
  TRtcValue& v = table.field(name);
  // A value of another kind under this name is replaced by an empty record, and what it held is
  // lost.
  if (v.kind() != ValueKind::Record) v.newRecord();
  return v.asRecord();
}

// Removes the mark table / owner / group / member.
void RemoveMark(TRtcRecord& table, std::string_view owner, std::string_view group, std::string_view member) {
  // A missing owner or group ends the walk quietly. A group record stays in place when its last
  // member goes, so an empty record here is normal.
  if (TRtcRecord* marks = SubRecord(table, owner))
    if (TRtcRecord* members = SubRecord(*marks, group)) members->remove(member);
}

// Values of a data set row compared as strings, over the columns of `pattern`.
bool RowMatches(const TRtcRecord& row, const TRtcRecord& pattern) {
  // Columns of the row that the pattern lacks are ignored: the pattern {a: 1} matches the row {a:
  // 1, b: 2}. A pattern without columns matches whatever row it is given, and a value that is not
  // simple on either side means no match.
  for (const auto& f : pattern.fields()) {
    const TRtcValue& mine = row[f.name];
    if (!mine.isSimple() || !f.value.isSimple() || mine.asText() != f.value.asText()) return false;
  }
  return true;
}

}  // namespace

// Holds CS; the outermost holder wakes the calls collected meanwhile after
// releasing it, so that a woken handler can take CS at once.
class TRtcPGateFunctionGroup::CSLock {
 public:
  // CS must be lockable again by the thread that holds it, since FnGet holds it while MsgGet and
  // WakePut lock it once more. csDepth_ counts these holders and changes only while CS is held, so
  // it needs no lock of its own.
  explicit CSLock(TRtcPGateFunctionGroup& group) : group_(group) {
    group_.CS.lock();
    ++group_.csDepth_;
  }
  ~CSLock() {
    // With FnGet, MsgGet and WakePut nested, the depth falls 3, 2, 1 and the wakes go out only
    // when it reaches 0. Destructors also run while an exception unwinds, so calls collected
    // before a Fail are woken too.
    if (--group_.csDepth_ > 0) {
      group_.CS.unlock();
      return;
    }
    // The list is swapped out while CS is still held. After the unlock another thread may take CS
    // and fill pendingWakes_ again, so the loop below must work on its own vector.
    std::vector<std::shared_ptr<TRtcDelayedCall>> wakes;
    wakes.swap(group_.pendingWakes_);
    group_.CS.unlock();
    for (const auto& call : wakes) call->WakeUp();
  }
  CSLock(const CSLock&) = delete;
  CSLock& operator=(const CSLock&) = delete;

 private:
  TRtcPGateFunctionGroup& group_;
};

TRtcPGateFunctionGroup::TRtcPGateFunctionGroup(LogWriter* log, std::string defaultInfoKey,
                                               MainThreadDispatcher* dispatcher)
    : log_(log),
      dispatcher_(dispatcher),
      fInternalAuthorizationProvider(
          std::make_unique<TnxBuiltInPortalAuthorizationProvider>(log, std::move(defaultInfoKey))) {
  // Null selects the built-in provider created above, so fAuthorizationProvider is set before the
  // first function can be called.
  setAuthorizationProvider(nullptr);
  // Turns a member function into the plain callable that RegisterFunction takes. The callable
  // keeps `this`, so the registered functions must not run after the group is gone.
  auto bind = [this](void (TRtcPGateFunctionGroup::*fn)(TRtcServerConnection&, TRtcFunctionInfo&, TRtcValue&)) {
    return [this, fn](TRtcServerConnection& s, TRtcFunctionInfo& p, TRtcValue& r) { (this->*fn)(s, p, r); };
  };
  RegisterFunction("LogIn", bind(&TRtcPGateFunctionGroup::FnLogIn));
  RegisterFunction("LogOut", bind(&TRtcPGateFunctionGroup::FnLogOut));
  RegisterFunction("User.Get", bind(&TRtcPGateFunctionGroup::FnHostGet));
  RegisterFunction("User.Set", bind(&TRtcPGateFunctionGroup::FnHostSet));
  RegisterFunction("User.Add", bind(&TRtcPGateFunctionGroup::FnHostAdd));
  RegisterFunction("User.Del", bind(&TRtcPGateFunctionGroup::FnHostDel));
  RegisterFunction("Get", bind(&TRtcPGateFunctionGroup::FnGet));
  RegisterFunction("Host", bind(&TRtcPGateFunctionGroup::FnHost));
  RegisterFunction("Control", bind(&TRtcPGateFunctionGroup::FnControl));
  RegisterFunction("ReLogin", bind(&TRtcPGateFunctionGroup::FnReLogin));
  RegisterFunction("Put", bind(&TRtcPGateFunctionGroup::FnPut));
  RegisterFunction("ChangePwd", bind(&TRtcPGateFunctionGroup::FnChangePwd));
}

TRtcPGateFunctionGroup::~TRtcPGateFunctionGroup() {
  // The provider may be an outside one that this group does not own and that lives on, so its
  // pointer back to the gateway is cleared here.
  if (fAuthorizationProvider) fAuthorizationProvider->setGateway(nullptr);
}

// Switches to `provider`, or to the built-in one for null. An outside provider is kept as a bare
// pointer and must stay alive until it is replaced or the group is destroyed.
void TRtcPGateFunctionGroup::setAuthorizationProvider(TnxBasePortalAutorizationProvider* provider) {
  CSLock lock(*this);
  if (!provider) provider = fInternalAuthorizationProvider.get();
  // The old provider is detached before the new one is attached. Setting the current provider
  // again thus ends with it attached; the reverse order would leave it without a gateway.
  if (fAuthorizationProvider) fAuthorizationProvider->setGateway(nullptr);
  fAuthorizationProvider = provider;
  fAuthorizationProvider->setGateway(this);
}

std::string TRtcPGateFunctionGroup::InfoFileName() const { return fAuthorizationProvider->ConnectionString(); }

void TRtcPGateFunctionGroup::setInfoFileName(std::string fileName) {
  CSLock lock(*this);
  // The name goes to the provider in use at this moment. setAuthorizationProvider does not carry
  // it over to another provider.
  fAuthorizationProvider->setConnectionString(std::move(fileName));
}

void TRtcPGateFunctionGroup::setName(std::string name) {
  name_ = std::move(name);
}

TRtcRecord TRtcPGateFunctionGroup::UserInfos() {
  // The copy is made under CS, so the caller can walk it without a lock while users log in and
  // out.
  CSLock lock(*this);
  return LoggedIn.copy();
}

// ------------------------------------------------------------------ helpers

void TRtcPGateFunctionGroup::Log(const TRtcServerConnection* Sender, std::string_view user, std::string_view text) {
  // Writes lines of the form "anna [peer]: LOGGED IN". Without a sender, as for an expired
  // session, the bracketed address is left out.
  if (!WriteLog() || !log_) return;
  std::string line(user);
  if (Sender) line += " [" + Sender->PeerAddr() + "]";
  line += ": ";
  line += text;
  log_->Write(kGatewayLogName, line);
}

void TRtcPGateFunctionGroup::FireTextEvent(const TRtcTextEvent& event, const std::string& text, bool fromConnection) {
  // Runs the event on the main thread only when syncing is on, the call comes from a connection,
  // there is a dispatcher and this is another thread; otherwise it runs right here. The callers
  // shown hold no CS at this point, because waiting for the main thread while it wants CS would
  // block both.
  if (!event) return;
  if (AutoSyncEvents && fromConnection && dispatcher_ && !dispatcher_->IsMainThread())
    dispatcher_->Invoke([&] { event(text); });
  else
    event(text);
}

std::string TRtcPGateFunctionGroup::ReasonOf(const std::string& username) {
  // An entry of LoggedIn has three states: a record for a standing login, a string for why the
  // last one ended, or nothing. The string is made to follow "Logged out", so ": Session expired."
  // gives "Logged out: Session expired."; the other states give an empty text.
  const TRtcValue& entry = LoggedIn[username];
  return entry.kind() == ValueKind::String ? entry.bytes() : std::string();
}

TRtcPGateFunctionGroup::RelayState& TRtcPGateFunctionGroup::Relay(const std::string& user) {
  // The upper-cased key makes "Anna" and "ANNA" share one queue and one pair of wake slots. The
  // state is created on first use, so asking for a user who never logged in adds an entry.
  return relay_[UpperName(user)];
}

void TRtcPGateFunctionGroup::RequireUser(const std::string& username) {
  if (!fAuthorizationProvider->IsUser(username)) Fail(UserDoesNotExist(username));
}

TRtcRecord& TRtcPGateFunctionGroup::StoredRecord(const std::string& username) {
  // Returns the provider's own record, not a copy, so the caller must hold CS for as long as it
  // uses the reference. The name is checked before field() below, which would otherwise create an
  // entry for an unknown user.
  if (username.empty()) Fail("Username undefined.");
  RequireUser(username);
  TRtcValue& stored = fAuthorizationProvider->UserList().field(username);
  if (stored.kind() != ValueKind::Record) stored.newRecord();
  return stored.asRecord();
}

TRtcValue TRtcPGateFunctionGroup::UserInfoOf(const std::string& user) {
  // Returns null unless the user is logged in. The ID is taken out of the copy because
  // UserLoggedIn accepts it as proof of holding the login, and this value is sent to other users.
  const TRtcValue& entry = LoggedIn[user];
  if (entry.kind() != ValueKind::Record) return {};
  TRtcValue info = entry.copy();
  info.asRecord().remove("ID");
  return info;
}

// ------------------------------------------------------------------ logins

void TRtcPGateFunctionGroup::LoadInfo() {
  CSLock lock(*this);
  fAuthorizationProvider->Load();
}

void TRtcPGateFunctionGroup::SaveInfo() {
  CSLock lock(*this);
  fAuthorizationProvider->Save();
}

bool TRtcPGateFunctionGroup::isValidUsername(std::string_view username) {
  // Refuses the empty name and names holding a quote, colon, semicolon or equals sign; other
  // characters pass. So "anna b" is valid and "anna:b" is not.
  return !username.empty() && username.find_first_of("\":;=") == std::string_view::npos;
}

bool TRtcPGateFunctionGroup::UserLogin(TRtcServerConnection* Sender, const std::string& username,
                                       const std::string& password, const std::string& ID, TRtcRecord& Param) {
  // Answers true only when a new entry was made in LoggedIn. False means either that the same
  // client was logged in already or that OnCanLogin said no; other refusals throw.
  CSLock lock(*this);
  // A string here is the reason the last login ended. It goes first, so that the user counts as
  // not logged in for the checks below, and it stays gone if this attempt fails.
  if (LoggedIn.kindOf(username) == ValueKind::String) LoggedIn.remove(username);
  bool sameClient = false;
  if (LoggedIn.kindOf(username) == ValueKind::Record) {
    // One user name has one login at a time. A second attempt is accepted only under the ID of the
    // standing login and is then treated as the same client, which skips OnCanLogin, the password
    // check and the new entry.
    if (!SameName(LoggedIn[username].asRecord().asString("ID"), ID))
      Fail("A client with this username is already logged in");
    sameClient = true;
  }
  if (username.empty()) Fail("Username undefined.");
  if (!isValidUsername(username)) Fail("Not a valid username. Use only A-Z and 0-9.");

  if (!sameClient && OnCanLogin) {
    TRtcValue result = TRtcValue::Boolean(true);
    TRtcRecord userinfos;
    // The first three parameters are left out by position, not by name. A call with user, pwd, id
    // and app therefore shows the handler only app, and callers must keep that order.
    for (size_t i = 3; i < Param.count(); ++i) userinfos.set(Param.fieldName(i), Param.fieldValue(i).copy());
    OnCanLogin(Sender, username, password, userinfos, result);
    // The handler can refuse in two ways: an exception value fails the call with its text, while
    // false ends it without an error and without an entry.
    if (result.kind() == ValueKind::Exception) Fail(result.asException());
    if (!result.asBoolean()) return false;
  }

  // A name the provider knows must pass its password check. An unknown name is not an error: the
  // login creates the user and then goes on like any other.
  if (sameClient || fAuthorizationProvider->IsUser(username)) {
    if (!sameClient && !fAuthorizationProvider->AuthenticateUser(Sender, Param, username, password)) {
      Log(Sender, username, "INVALID LOGIN");
      Fail("Username already taken, password does NOT match.");
    }
  } else {
    if (!fAuthorizationProvider->CreateNewUser(Sender, Param, username, password)) {
      Log(Sender, username, "CREATE USER FAILED");
      Fail("CREATE USER FAILED.");
    }
    if (AutoSaveInfo) SaveInfo();
    Log(Sender, username, "NEW USER CREATED");
  }
  // The standing entry is kept as it is, including its LoginTime.
  if (sameClient) return false;

  // The entry is built completely before it is put into LoggedIn. Login parameters other than pwd
  // and id are kept with a prefix, so "user" becomes "info_user"; a value that is not simple is
  // stored as an empty string.
  TRtcValue entryValue;
  TRtcRecord& entry = entryValue.newRecord();
  entry.setInteger("count", 1);
  entry.setString("ID", ID);
  entry.setText("LoginTime", LocalTimeText("%Y-%m-%d %H:%M:%S"));
  for (const auto& f : Param.fields()) {
    if (SameName(f.name, "pwd") || SameName(f.name, "id")) continue;
    entry.setString("info_" + f.name, f.value.isSimple() ? f.value.asString() : std::string());
  }
  LoggedIn.set(username, std::move(entryValue));
  return true;
}

void TRtcPGateFunctionGroup::UserReLogin(TRtcServerConnection* Sender, const std::string& username,
                                         const std::string& password, const std::string& ID, TRtcRecord& Param) {
  CSLock lock(*this);
  // The login must still stand under this ID. As it does when this line passes, UserLogin takes
  // its same-client path: it checks the name again and leaves the entry unchanged.
  if (!UserLoggedIn(Sender, username, ID)) Fail("Logged out" + ReasonOf(username));
  UserLogin(Sender, username, password, ID, Param);
}

bool TRtcPGateFunctionGroup::UserLoggedIn(TRtcServerConnection*, const std::string& username, const std::string& ID) {
  CSLock lock(*this);
  const TRtcValue& entry = LoggedIn[username];
  // A user whose login ended with a reason has a string here, not a record, and so counts as
  // logged out. The ID must match exactly.
  return entry.kind() == ValueKind::Record && entry.asRecord().asString("ID") == ID;
}

bool TRtcPGateFunctionGroup::UserLogOut(TRtcServerConnection* Sender, const std::string& username,
                                        const std::string&, bool) {
  // Ends the user's login and everything built on it; false when there is none. Parked calls are
  // collected here but run after CS is released, so a caller that holds CS can still record a
  // reason for them to find.
  CSLock lock(*this);
  if (LoggedIn.kindOf(username) != ValueKind::Record) return false;
  Log(nullptr, username, "Logging out");
  // Checked before anything is taken down, because HostDisconnect and ControlDisconnect fail for
  // an unknown user and would otherwise stop the logout halfway.
  if (!fAuthorizationProvider->IsUser(username)) Fail("User does not exist");
  EndSubscriptions(Sender, username);
  HostDisconnect(Sender, username);
  ControlDisconnect(Sender, username);
  LoggedIn.remove(username);
  // Comes after the notices above and the removal of the entry, so whatever was queued for the
  // leaving user is dropped with the rest, and the counts of its senders are corrected.
  MsgClear(username);
  // Parked calls are woken last. When they run again, CheckRelayCaller finds no login and answers
  // "Logged out" instead of leaving the client waiting.
  WakeGet(username);
  WakePut(username);
  return true;
}

void TRtcPGateFunctionGroup::MarkSession(TRtcSession& session, const TRtcRecord& Param, bool copyFields,
                                         const std::string& id) {
  // Without `copyFields` the session keeps the fields it has and gets only the login mark and the
  // ID. The ID is written after the copied fields, so that the value passed in is the one that
  // stays.
  session.setBoolean("login", true);
  if (copyFields)
    for (const auto& f : Param.fields())
      if (!SameName(f.name, "pwd")) session.setText(f.name, f.value.isSimple() ? f.value.asText() : std::string());
  session.setString("ID", id);
}

void TRtcPGateFunctionGroup::FnLogIn(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue&) {
  std::string user = Param.asText("user"), pwd = Param.asText("pwd"), id = Param.asString("id");
  TRtcSession* session = Sender.Session();
  Log(&Sender, user, "Login check");
  try {
    // UserLogin takes and releases CS itself, so the event below runs without it and its handler
    // may wait for another thread that needs CS.
    bool registered = UserLogin(&Sender, user, pwd, id, Param);
    if (registered) {
      Log(&Sender, user, "LOGGED IN");
      FireTextEvent(OnUserLogin, user, true);
    }
    // The parameters are copied only for a newly registered login. With false the session gets its
    // login mark all the same, which is why OwnerSession also asks LoggedIn.
    if (session) MarkSession(*session, Param, registered, id);
  } catch (...) {
    // A failed attempt also ends the login state the session had before. The exception then goes
    // on to the caller.
    if (session) {
      session->setBoolean("login", false);
      session->setString("ID", id);
    }
    throw;
  }
}

void TRtcPGateFunctionGroup::FnReLogin(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue&) {
  std::string user = Param.asText("user"), pwd = Param.asText("pwd"), id = Param.asString("id");
  Log(&Sender, user, "Re-Login check");
  UserReLogin(&Sender, user, pwd, id, Param);
  // The fields are copied here, unlike after a repeated "LogIn", so a session that held no user
  // name gets one. This line is reached only when UserReLogin did not throw.
  if (TRtcSession* session = Sender.Session()) MarkSession(*session, Param, true, id);
}

void TRtcPGateFunctionGroup::FnLogOut(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue&) {
  std::string user = Param.asText("user");
  Log(&Sender, user, "Logout check");
  FireTextEvent(OnUserLogout, user, true);
  TRtcSession* session = Sender.Session();
  // Only the client that holds the login may end it: the session must be
  // logged in as that user with the login's id.
  bool own = session && session->asBoolean("login") && SameName(session->asText("user"), user) &&
             UserLoggedIn(&Sender, user, session->asString("ID"));
  if (own && UserLogOut(&Sender, user, Param.asText("pwd"), true)) Log(&Sender, user, "LOGGED OUT");
  // The session is closed even when the login belonged to another client. The mark is cleared
  // before Close, so that SessionClosed returns at its first line for this session.
  if (session && session->asBoolean("login")) {
    session->setBoolean("login", false);
    session->Close();
  }
}

void TRtcPGateFunctionGroup::SessionClosed(TRtcSession& Session) {
  if (!Session.asBoolean("login")) return;
  std::string user = Session.asText("user");
  Log(nullptr, user, "Session expired");
  bool loggedOut = false;
  {
    // The check, the logout and the reason share one hold of CS. Calls woken by the logout run
    // only after this block and thus find the reason in place.
    CSLock lock(*this);
    if (UserLoggedIn(nullptr, user, Session.asString("ID"))) {
      if (UserLogOut(nullptr, user, "", true)) {
        Log(nullptr, user, "LOGGED OUT");
        loggedOut = true;
      }
      // Must follow UserLogOut, which removes the entry. The string stays until the next login of
      // this user and completes the "Logged out" answers.
      LoggedIn.setString(user, ": Session expired.");
    }
  }
  // Fired after CS is released. It does not count as coming from a connection, so it runs on the
  // thread that reports the closed session.
  if (loggedOut) FireTextEvent(OnUserLogout, user, false);
  Session.setBoolean("login", false);
}

TRtcSession& TRtcPGateFunctionGroup::LoggedInSession(TRtcServerConnection& Sender, const char* notLoggedInLine) {
  // Looks at the session's own mark only, which can outlast the login itself. OwnerSession and
  // CheckRelayCaller therefore compare it with LoggedIn as well. A null line means the refusal is
  // not logged.
  TRtcSession* session = Sender.Session();
  if (!session || !session->asBoolean("login")) {
    if (notLoggedInLine) Log(&Sender, session ? session->asText("user") : std::string(), notLoggedInLine);
    Fail("Not logged in");
  }
  return *session;
}

TRtcSession& TRtcPGateFunctionGroup::OwnerSession(TRtcServerConnection& Sender) {
  // The session acts for its user only while it holds that user's login: a
  // session marked by a login that registered nobody (or whose user logged in
  // again elsewhere) is not trusted with the user's data.
  TRtcSession& session = LoggedInSession(Sender, nullptr);
  if (!UserLoggedIn(&Sender, session.asText("user"), session.asString("ID"))) Fail("Not logged in");
  return session;
}

// ------------------------------------------------------------------ hosts and controls

bool TRtcPGateFunctionGroup::HostAllowsControl(const TRtcRecord& hostRecord, const std::string& host,
                                               const std::string& control) {
  // The provider can refuse whatever the host's record says. After that an unrestricted host is
  // open to the control, while a restricted one needs a value that is not null under the control's
  // name in AllowUsers.
  if (!fAuthorizationProvider->IsAllowed(host, control, "viewhost", false)) return false;
  if (!hostRecord.asBoolean("RestrictAccess")) return true;
  const TRtcValue& allow = hostRecord["AllowUsers"];
  return allow.kind() == ValueKind::Record && !allow.asRecord().isNull(control);
}

std::vector<std::string> TRtcPGateFunctionGroup::ControlsLinkedTo(const std::string& host,
                                                                   const TRtcRecord& hostRecord) {
  // Lists the connected controls that may see this host. An unrestricted host is matched against
  // the whole ControlList; a restricted one starts from its AllowUsers and keeps those who are
  // connected now.
  std::vector<std::string> controls;
  if (!hostRecord.asBoolean("RestrictAccess")) {
    for (const auto& c : ControlList.fields())
      if (fAuthorizationProvider->IsAllowed(host, c.name, "viewhost", false)) controls.push_back(c.name);
  } else if (hostRecord.kindOf("AllowUsers") == ValueKind::Record) {
    // A null value in AllowUsers is no permission. The name is returned as ControlList spells it,
    // not as the host's list does, which is what the search for its index is for.
    for (const auto& a : hostRecord["AllowUsers"].asRecord().fields())
      if (!a.value.isNull() && ControlList.contains(a.name) &&
          fAuthorizationProvider->IsAllowed(host, a.name, "viewhost", false))
        controls.push_back(ControlList.fieldName(static_cast<size_t>(
            std::find_if(ControlList.fields().begin(), ControlList.fields().end(),
                         [&](const auto& c) { return SameName(c.name, a.name); }) -
            ControlList.fields().begin())));
  }
  return controls;
}

void TRtcPGateFunctionGroup::HostConnect(TRtcServerConnection*, const std::string& username) {
  CSLock lock(*this);
  RequireUser(username);
  // A host that is connected already sends no second round of notices.
  if (HostList.contains(username)) return;
  // The list holds a copy of the stored record, so later changes to RestrictAccess or AllowUsers
  // count only after the host disconnects and connects again. It must be set before the next line,
  // which reads it.
  HostList.set(username, fAuthorizationProvider->UserList()[username].copy());
  for (const std::string& control : ControlsLinkedTo(username, RecordOrEmpty(HostList[username])))
    Msg_HostLogin(username, control);
}

void TRtcPGateFunctionGroup::HostDisconnect(TRtcServerConnection*, const std::string& username) {
  CSLock lock(*this);
  RequireUser(username);
  if (!HostList.contains(username)) return;
  // The notices go out before the removal, because the record in HostList decides who gets them.
  for (const std::string& control : ControlsLinkedTo(username, RecordOrEmpty(HostList[username])))
    Msg_HostLogout(username, control);
  HostList.remove(username);
}

void TRtcPGateFunctionGroup::ControlConnect(TRtcServerConnection*, const std::string& username) {
  CSLock lock(*this);
  RequireUser(username);
  if (ControlList.contains(username)) return;
  // Mirrors HostConnect from the other side: whichever of the two connects second triggers the
  // notice, and in both cases the control receives it.
  ControlList.set(username, fAuthorizationProvider->UserList()[username].copy());
  for (const auto& h : HostList.fields()) {
    if (h.value.kind() != ValueKind::Record) continue;
    if (!fAuthorizationProvider->IsAllowed(username, h.name, "viewhost", false)) continue;
    const TRtcRecord& H = h.value.asRecord();
    bool listed = H.kindOf("AllowUsers") == ValueKind::Record && !H["AllowUsers"].asRecord().isNull(username);
    if (!H.asBoolean("RestrictAccess") || listed) Msg_HostLogin(h.name, username);
  }
}

void TRtcPGateFunctionGroup::ControlDisconnect(TRtcServerConnection*, const std::string& username) {
  CSLock lock(*this);
  RequireUser(username);
  // Takes the user off the list without telling the hosts. Groups the user has joined are not
  // touched; UnSubscribe and EndSubscriptions end those.
  ControlList.remove(username);
}

void TRtcPGateFunctionGroup::SwitchRole(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, const char* role,
                                        void (TRtcPGateFunctionGroup::*connect)(TRtcServerConnection*, const std::string&),
                                        void (TRtcPGateFunctionGroup::*disconnect)(TRtcServerConnection*,
                                                                                  const std::string&)) {
  // The one body of "Host" and "Control": true under "on" runs the connect method, false the
  // disconnect method. The user comes from the session, so a client can switch only its own role.
  std::string user = OwnerSession(Sender).asText("user");
  bool on = Param.asBoolean("on");
  Log(&Sender, user, std::string(role) + (on ? " START" : " STOP"));
  (this->*(on ? connect : disconnect))(&Sender, user);
}

void TRtcPGateFunctionGroup::FnHost(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue&) {
  SwitchRole(Sender, Param, "HOST", &TRtcPGateFunctionGroup::HostConnect, &TRtcPGateFunctionGroup::HostDisconnect);
}

void TRtcPGateFunctionGroup::FnControl(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue&) {
  SwitchRole(Sender, Param, "CONTROL", &TRtcPGateFunctionGroup::ControlConnect,
             &TRtcPGateFunctionGroup::ControlDisconnect);
}

// ------------------------------------------------------------------ groups

void TRtcPGateFunctionGroup::SubscribeUser(TRtcServerConnection* Sender, const std::string& fromuser,
                                           const std::string& func, const std::string& touser, bool temp) {
  // A subscription is stored twice. When anna opens "screen" for ben, HostSubList gets
  // anna/screen/ben and ControlSubList gets ben/screen/anna. MsgPutFn reads the first and a
  // leaving control is found through the second, so both must change together under CS.
  CSLock lock(*this);
  RequireUser(fromuser);
  RequireUser(touser);
  TRtcRecord& members = SubRecordMade(SubRecordMade(HostSubList, fromuser), func);
  // An existing subscription is left alone, so repeating the request brings no second log line or
  // notice.
  if (members.asBoolean(touser)) return;
  members.setBoolean(touser, true);
  SubRecordMade(SubRecordMade(ControlSubList, touser), func).setBoolean(fromuser, true);
  Log(Sender, fromuser, "Opened \"" + func + "\" for Control <" + touser + ">");
  // `temp` changes the tables and the log as usual but sends no notices.
  if (!temp) Msg_Subscribed(fromuser, touser, func);
}

void TRtcPGateFunctionGroup::UnSubscribeUser(TRtcServerConnection* Sender, const std::string& fromuser,
                                             const std::string& func, const std::string& touser, bool temp) {
  CSLock lock(*this);
  RequireUser(fromuser);
  RequireUser(touser);
  // Looks the marks up without creating them, so closing a group that was not open leaves no empty
  // records behind and returns quietly.
  TRtcRecord* hostMarks = SubRecord(HostSubList, fromuser);
  TRtcRecord* members = hostMarks ? SubRecord(*hostMarks, func) : nullptr;
  if (!members || !SubRecord(ControlSubList, touser) || !members->asBoolean(touser)) return;
  members->remove(touser);
  RemoveMark(ControlSubList, touser, func, fromuser);
  Log(Sender, fromuser, "Closed \"" + func + "\" for Control <" + touser + ">");
  if (!temp) Msg_Unsubscribed(fromuser, touser, func);
}

void TRtcPGateFunctionGroup::UnSubscribe(TRtcServerConnection* Sender, const std::string& username,
                                         const std::string& func) {
  // Ends one group for the user in both roles: first the controls it opened the group for, then
  // the hosts whose group it joined.
  CSLock lock(*this);
  if (TRtcRecord* hostMarks = SubRecord(HostSubList, username)) {
    // extract() moves the user's own side out of the table first, so the loop walks a local value
    // while RemoveMark changes the other table.
    TRtcValue controls = hostMarks->extract(func);
    for (const auto& c : RecordOrEmpty(controls).fields()) {
      if (!c.value.asBoolean()) continue;
      RemoveMark(ControlSubList, c.name, func, username);
      Log(Sender, username, "Stopped \"" + func + "\" with Control <" + c.name + ">");
      Msg_Unsubscribed(username, c.name, func);
      Msg_UnsubHost(username, c.name, func);
    }
  }
  if (TRtcRecord* controlMarks = SubRecord(ControlSubList, username)) {
    TRtcValue hosts = controlMarks->extract(func);
    for (const auto& h : RecordOrEmpty(hosts).fields()) {
      if (!h.value.asBoolean()) continue;
      RemoveMark(HostSubList, h.name, func, username);
      Log(Sender, username, "Terminated \"" + func + "\" from Host <" + h.name + ">");
      Msg_Unsubscribed(h.name, username, func);
      Msg_UnsubControl(h.name, username, func);
    }
  }
}

void TRtcPGateFunctionGroup::EndSubscriptions(TRtcServerConnection* Sender, const std::string& username) {
  // Used at logout: ends the groups of the user in both roles. The notices go to the other party
  // alone, since the leaving user's queue is about to be cleared.
  CSLock lock(*this);
  TRtcValue hostMarks = HostSubList.extract(username);
  for (const auto& g : RecordOrEmpty(hostMarks).fields())
    for (const auto& c : RecordOrEmpty(g.value).fields()) {
      RemoveMark(ControlSubList, c.name, g.name, username);
      Log(Sender, username, "Stopped \"" + g.name + "\" with Control <" + c.name + ">");
      Msg_UnsubHost(username, c.name, g.name);
    }
  // The same from the control's side: ControlSubList names the hosts, and each mark found there is
  // also taken out of HostSubList.
  TRtcValue controlMarks = ControlSubList.extract(username);
  for (const auto& g : RecordOrEmpty(controlMarks).fields())
    for (const auto& h : RecordOrEmpty(g.value).fields()) {
      RemoveMark(HostSubList, h.name, g.name, username);
      Log(Sender, username, "Terminated \"" + g.name + "\" from Host <" + h.name + ">");
      Msg_UnsubControl(h.name, username, g.name);
    }
}

// ------------------------------------------------------------------ stored data

TRtcValue TRtcPGateFunctionGroup::UserGet(TRtcServerConnection*, const std::string& username) {
  CSLock lock(*this);
  // The copy matters: the next line removes the password from the answer and must leave the stored
  // record intact.
  TRtcValue result = TRtcValue::FromRecord(StoredRecord(username).copy());
  result.asRecord().remove("pwd");  // the password (hash) never leaves the gateway
  return result;
}

void TRtcPGateFunctionGroup::UserSet(TRtcServerConnection*, const std::string& username, TRtcRecord& data) {
  CSLock lock(*this);
  TRtcRecord& stored = StoredRecord(username);
  for (size_t i = 0; i < data.count(); ++i) {
    std::string name = data.fieldName(i);
    if (SameName(name, "pwd")) continue;  // only ChangePwd changes a password
    // Replaces whole fields and leaves stored fields that `data` does not name. The value is moved
    // out of `data`, so the caller should not read it afterwards.
    stored.set(name, std::move(*data.find(name)));
  }
  if (AutoSaveInfo) SaveInfo();
}

void TRtcPGateFunctionGroup::UserAdd(TRtcServerConnection*, const std::string& username, TRtcRecord& data) {
  CSLock lock(*this);
  // Merges instead of replacing. A stored AllowUsers of {ben} and an added {carl} give {ben,
  // carl}; arrays and data sets get the new items at their end. A simple value or a field not
  // stored yet is set as it is. Fields merged before a Fail stay merged.
  TRtcRecord& stored = StoredRecord(username);
  for (size_t i = data.count(); i-- > 0;) {
    std::string name = data.fieldName(i);
    if (SameName(name, "pwd")) continue;
    TRtcValue& add = *data.find(name);
    TRtcValue* have = stored.find(name);
    if (!have) {
      stored.set(name, std::move(add));
    } else if (add.isSimple()) {
      *have = std::move(add);
    } else if (have->kind() != add.kind()) {
      Fail("Incompatible Data Type");
    } else if (add.kind() == ValueKind::Record) {
      TRtcRecord& fields = add.asRecord();
      for (size_t k = 0; k < fields.count(); ++k) {
        std::string field = fields.fieldName(k);
        have->asRecord().set(field, std::move(*fields.find(field)));
      }
    } else if (add.kind() == ValueKind::Array) {
      TRtcArray& items = add.asArray();
      // The loop counts on extract() leaving the slot in place; the index and the count would
      // shift under it otherwise.
      for (size_t k = 0; k < items.count(); ++k) have->asArray().append(items.extract(k));
    } else if (add.kind() == ValueKind::DataSet) {
      TRtcDataSet& rows = add.asDataSet();
      for (size_t k = 0; k < rows.RowCount(); ++k) have->asDataSet().Append() = std::move(rows.row(k));
    } else {
      Fail("Unsupported data type");
    }
  }
  if (AutoSaveInfo) SaveInfo();
}

void TRtcPGateFunctionGroup::UserDel(TRtcServerConnection*, const std::string& username, TRtcRecord& data) {
  CSLock lock(*this);
  // What a field of `data` removes depends on its kind. A simple value removes the whole stored
  // field whatever the value is, a record removes the fields it names, an array the equal items,
  // and a data set the matching rows. Fields that are not stored are passed over.
  TRtcRecord& stored = StoredRecord(username);
  for (const auto& f : data.fields()) {
    if (SameName(f.name, "pwd")) continue;
    TRtcValue* have = stored.find(f.name);
    if (!have) continue;
    if (f.value.isSimple()) {
      stored.remove(f.name);
    } else if (have->kind() != f.value.kind()) {
      Fail("Incompatible Data Type");
    } else if (f.value.kind() == ValueKind::Record) {
      for (const auto& k : f.value.asRecord().fields()) have->asRecord().remove(k.name);
    } else if (f.value.kind() == ValueKind::Array) {
      TRtcArray& items = have->asArray();
      for (size_t k = 0; k < items.count(); ++k)
        for (const TRtcValue& gone : f.value.asArray().items())
          if (items[k].equals(gone)) {
            // The item is cleared in its place, so the items after it keep their index: removing b
            // from [a, b, c] leaves three slots with the middle one empty.
            items.at(k).clear();
            break;
          }
    } else if (f.value.kind() == ValueKind::DataSet) {
      const TRtcDataSet& remove = f.value.asDataSet();
      TRtcDataSet kept;
      const TRtcDataSet& rows = have->asDataSet();
      for (size_t r = 0; r < rows.RowCount(); ++r) {
        bool matches = false;
        for (size_t k = 0; k < remove.RowCount() && !matches; ++k) matches = RowMatches(rows.row(r), remove.row(k));
        // The remaining rows are collected in a new data set, which replaces the stored one after
        // the loop, so no row is removed while the rows are being walked.
        if (!matches) kept.Append() = rows.row(r).copy();
      }
      kept.First();
      have->asDataSet() = std::move(kept);
    } else {
      Fail("Unsupported data type");
    }
  }
  if (AutoSaveInfo) SaveInfo();
}

// The four User functions take the name from the session, not from the parameters, so a client
// reaches only the record of the login it holds. For Set, Add and Del the parameters themselves
// are the data, one stored field for each.
void TRtcPGateFunctionGroup::FnHostGet(TRtcServerConnection& Sender, TRtcFunctionInfo&, TRtcValue& Result) {
  Result = UserGet(&Sender, OwnerSession(Sender).asText("user"));
}
void TRtcPGateFunctionGroup::FnHostSet(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue&) {
  UserSet(&Sender, OwnerSession(Sender).asText("user"), Param);
}
void TRtcPGateFunctionGroup::FnHostAdd(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue&) {
  UserAdd(&Sender, OwnerSession(Sender).asText("user"), Param);
}
void TRtcPGateFunctionGroup::FnHostDel(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue&) {
  UserDel(&Sender, OwnerSession(Sender).asText("user"), Param);
}

void TRtcPGateFunctionGroup::FnChangePwd(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result) {
  TRtcSession& session = OwnerSession(Sender);
  // The account is the one named in UserName, and the provider decides with the old password. A
  // missing name, or one that is not simple, is passed on as empty.
  std::string user = Param["UserName"].isSimple() ? Param.asText("UserName") : std::string();
  CSLock lock(*this);
  if (!fAuthorizationProvider->ChangePassword(&Sender, Param, user, Param.asText("OldPassword"),
                                              Param.asText("NewPassword"), true)) {
    Log(&Sender, session.asText("user"), "CHANGE PASSWORD FAILED");
    Fail("CHANGE PASSWORD FAILED.");
  }
  // Success is also answered with an exception value. It is returned as the result and not thrown.
  Result = TRtcValue::Exception("Password for \"" + user + "\" changed.");
}

// ------------------------------------------------------------------ relay

bool TRtcPGateFunctionGroup::CheckMsgPut(const std::string& fromuser, int Tick) {
  CSLock lock(*this);
  // The client numbers its "Put" calls. A number equal to the last one means a resend whose rows
  // were applied before, so FnPut skips them. MsgClear sets the stored number back to 0.
  RelayState& st = Relay(fromuser);
  if (st.MessPutTick == Tick) return false;
  st.MessPutTick = Tick;
  return true;
}

void TRtcPGateFunctionGroup::Queue(const std::string& fromuser, const std::string& touser, TRtcValue data,
                                   bool direct) {
  // The caller must hold CS. MessPut counts what this sender still has waiting in the queues,
  // notices included; MessPutDirect records that some of it came from the client itself, which is
  // what allows its "Put" to be held.
  RelayState& from = Relay(fromuser);
  from.MessPut += 1;
  if (direct) from.MessPutDirect = true;
  RelayState& to = Relay(touser);
  if (!to.MessGet) to.MessGet.emplace();
  // Messages are grouped by sender within the batch. Their order is kept for one sender, but not
  // between messages of different senders.
  TRtcValue& messages = to.MessGet->field(fromuser);
  if (messages.kind() != ValueKind::Array) messages.newArray();
  messages.asArray().append(std::move(data));
  WakeGet(touser);
}

void TRtcPGateFunctionGroup::MsgPut(const std::string& fromuser, const std::string& uname, TRtcValue data,
                                    bool direct) {
  CSLock lock(*this);
  // With a handler set, both logins must stand for it to be asked. If one has ended with a reason,
  // that reason becomes the error, the receiver's before the sender's. If neither case applies,
  // the result stays true and the check below decides.
  if (OnCanPut) {
    TRtcValue result = TRtcValue::Boolean(true);
    const TRtcValue& fromEntry = LoggedIn[fromuser];
    const TRtcValue& toEntry = LoggedIn[uname];
    if (fromEntry.kind() == ValueKind::Record && toEntry.kind() == ValueKind::Record)
      OnCanPut(*this, fromuser, uname, fromEntry.asRecord(), toEntry.asRecord(), data, result);
    else if (toEntry.kind() == ValueKind::String)
      result = TRtcValue::Exception(toEntry.bytes());
    else if (fromEntry.kind() == ValueKind::String)
      result = TRtcValue::Exception(fromEntry.bytes());
    if (result.kind() == ValueKind::Exception) Fail(result.asException());
    if (!result.asBoolean()) return;
  }
  // A message to a user without an entry is dropped without an error to the sender.
  if (LoggedIn.isNull(uname)) return;
  Queue(fromuser, uname, std::move(data), direct);
}

void TRtcPGateFunctionGroup::MsgPutFn(const std::string& fromuser, const std::string& forfn, TRtcValue data,
                                      bool direct) {
  CSLock lock(*this);
  // Only the host side is searched, so a user can send to groups it opened itself, not to those it
  // joined. An unknown group is ignored, and OnCanPut is not asked.
  const TRtcValue& hostSide = HostSubList[fromuser];
  if (hostSide.kind() != ValueKind::Record) return;
  const TRtcValue& group = hostSide.asRecord()[forfn];
  if (group.kind() != ValueKind::Record) return;
  // Every member receives the same immutable value: a group message costs
  // its size once, whatever the number of members.
  SharedValue shared;
  for (const auto& member : group.asRecord().fields()) {
    if (SameName(member.name, fromuser) || !member.value.asBoolean() || LoggedIn.isNull(member.name)) continue;
    // `data` is moved once, at the first member who can receive it; later members get the same
    // shared value. When no member qualifies, nothing is shared or queued.
    if (!shared) shared = Share(std::move(data));
    Queue(fromuser, member.name, TRtcValue::Shared(shared), direct);
  }
}

std::optional<TRtcRecord> TRtcPGateFunctionGroup::MsgGet(const std::string& foruser, int Tick) {
  CSLock lock(*this);
  RelayState& st = Relay(foruser);
  // A repeated number means the last answer may not have arrived, so the same batch is given
  // again. A new number confirms the last one, and its copy is dropped below.
  if (Tick == st.MessGetTick) {
    if (st.MessGetOld) return st.MessGetOld->copy();  // shared references: no message is copied
    return std::nullopt;
  }
  st.MessGetOld.reset();
  if (!st.MessGet) {
    // An empty fetch must not be remembered as answered. A "Get" with number 5 that is parked runs
    // again with 5; were 5 stored here, the message that woke it would be passed over as a repeat.
    st.MessGetTick = -1;
    return std::nullopt;
  }
  TRtcRecord batch = std::move(*st.MessGet);
  st.MessGet.reset();
  st.MessGetTick = Tick;
  // A resend copy is kept only for a number above zero. Group messages are shared already; the
  // others are converted in place, so the copy costs references and not message data.
  if (Tick > 0) {
    // The resend copy shares each message with the answer.
    for (size_t i = 0; i < batch.count(); ++i) {
      TRtcValue& messages = *batch.find(batch.fieldName(i));
      if (messages.kind() != ValueKind::Array) continue;
      TRtcArray& list = messages.asArray();
      for (size_t k = 0; k < list.count(); ++k)
        if (!list[k].isShared()) list.at(k) = TRtcValue::Shared(Share(list.extract(k)));
    }
    st.MessGetOld = batch.copy();
  }
  for (const auto& sender : batch.fields()) {
    int n = sender.value.kind() == ValueKind::Array ? static_cast<int>(sender.value.asArray().count()) : 0;
    RelayState& from = Relay(sender.name);
    // Fetched messages leave their sender's count. The count can fall below zero, because MsgClear
    // resets it at logout while messages of that user still wait elsewhere: 0 minus 2 fetched
    // gives -2, which is set back to 0.
    from.MessPut -= n;
    if (from.MessPut <= 0) {
      from.MessPut = 0;
      // A held "Put" is woken only when the last waiting message of its sender has been fetched,
      // whichever receivers had them. This slows a sender to the pace of its receivers.
      if (from.MessPutDirect) {
        from.MessPutDirect = false;
        WakePut(sender.name);
      }
    }
  }
  return batch;
}

void TRtcPGateFunctionGroup::MsgClear(const std::string& foruser) {
  CSLock lock(*this);
  RelayState& st = Relay(foruser);
  // Resets the user both as receiver and as sender. Its messages already in other users' queues
  // stay there and are still delivered.
  st.MessGetOld.reset();
  st.MessGetTick = 0;
  st.MessPut = 0;
  st.MessPutTick = 0;
  st.MessPutDirect = false;
  if (!st.MessGet) return;
  TRtcRecord queue = std::move(*st.MessGet);
  st.MessGet.reset();
  // Dropped messages are taken off their senders' counts like fetched ones, so that a sender
  // waiting for this user's fetch is not left with a held "Put".
  for (const auto& sender : queue.fields()) {
    int n = sender.value.kind() == ValueKind::Array ? static_cast<int>(sender.value.asArray().count()) : 0;
    RelayState& from = Relay(sender.name);
    from.MessPut -= n;
    if (from.MessPut == 0 && from.MessPutDirect) {
      from.MessPutDirect = false;
      WakePut(sender.name);
    }
  }
}

bool TRtcPGateFunctionGroup::SetWakePut(const std::string& user, std::shared_ptr<TRtcDelayedCall> Call) {
  CSLock lock(*this);
  RelayState& st = Relay(user);
  // A user has at most one parked "Put"; an earlier one is let go without being woken.
  st.WakesPut.call.reset();
  // A mark left by WakePut, or nothing of the client's own waiting, means there is nothing to wait
  // for. The mark is used up here, and false lets FnPut answer at once.
  if (st.WakesPut.wake || !st.MessPutDirect) {
    st.WakesPut.wake = false;
    return false;
  }
  st.WakesPut.call = std::move(Call);
  return true;
}

bool TRtcPGateFunctionGroup::SetWakeGet(const std::string& user, std::shared_ptr<TRtcDelayedCall> Call) {
  CSLock lock(*this);
  RelayState& st = Relay(user);
  st.WakesGet.call.reset();
  // The wake mark covers a wake that came while no call was parked: the next attempt to park uses
  // it up and answers at once. Unlike for "Put", nothing else stands against parking.
  if (st.WakesGet.wake) {
    st.WakesGet.wake = false;
    return false;
  }
  st.WakesGet.call = std::move(Call);
  return true;
}

void TRtcPGateFunctionGroup::ClearWakePut(const std::string& user) {
  CSLock lock(*this);
  // Clears the parked call and the mark together. A call that runs again needs this, because the
  // wake that started it also left its mark.
  Relay(user).WakesPut = {};
}

void TRtcPGateFunctionGroup::ClearWakeGet(const std::string& user) {
  CSLock lock(*this);
  Relay(user).WakesGet = {};
}

void TRtcPGateFunctionGroup::WakePut(const std::string& user) {
  CSLock lock(*this);
  WakeSlot& slot = Relay(user).WakesPut;
  // The call is only collected here, and the outermost CSLock wakes it. The mark is set even when
  // a call was parked, so the call must clear it when it runs again.
  if (slot.call) pendingWakes_.push_back(std::move(slot.call));
  slot.call.reset();
  slot.wake = true;
}

void TRtcPGateFunctionGroup::WakeGet(const std::string& user) {
  CSLock lock(*this);
  // Works like WakePut. Queue calls it for each message, but the parked call is moved out of the
  // slot the first time, so several messages under one hold of CS wake it once.
  WakeSlot& slot = Relay(user).WakesGet;
  if (slot.call) pendingWakes_.push_back(std::move(slot.call));
  slot.call.reset();
  slot.wake = true;
}

size_t TRtcPGateFunctionGroup::QueuedMessageCount() {
  CSLock lock(*this);
  size_t n = 0;
  for (const auto& [name, st] : relay_)
    if (st.MessGet)
      for (const auto& sender : st.MessGet->fields())
        if (sender.value.kind() == ValueKind::Array) n += sender.value.asArray().count();
  return n;
}

// ------------------------------------------------------------------ notices

void TRtcPGateFunctionGroup::Notice(const std::string& fromuser, const std::string& touser, TRtcValue notice) {
  // The caller must hold CS. Notices are queued as not direct: they raise the sender's count but
  // do not by themselves cause its "Put" to be held.
  if (LoggedIn.isNull(touser)) return;
  Queue(fromuser, touser, std::move(notice), false);
}

TRtcValue TRtcPGateFunctionGroup::GroupNotice(const char* onOff, const std::string& group, const std::string& user,
                                              bool withInfo) {
  // Builds the record {on or off: true, fn: group, user: the other party}. The "userinfo" field is
  // left out when it was not asked for or that user is not logged in.
  TRtcValue notice;
  TRtcRecord& r = notice.newRecord();
  r.setBoolean(onOff, true);
  r.setText("fn", group);
  r.setText("user", user);
  if (withInfo)
    if (TRtcValue info = UserInfoOf(user); !info.isNull()) r.set("userinfo", std::move(info));
  return notice;
}

void TRtcPGateFunctionGroup::Msg_HostLogin(const std::string& host, const std::string& control) {
  CSLock lock(*this);
  TRtcValue notice;
  TRtcRecord& r = notice.newRecord();
  r.setBoolean("isLogin", true);
  r.setBoolean("on", true);
  r.setString("control", control);
  if (TRtcValue info = UserInfoOf(host); !info.isNull()) r.set("userinfo", std::move(info));
  // The control gets two messages from the host: the record with the details and then a plain
  // true. Msg_HostLogout sends only the matching plain false.
  Notice(host, control, std::move(notice));
  Notice(host, control, TRtcValue::Boolean(true));
}

void TRtcPGateFunctionGroup::Msg_HostLogout(const std::string& host, const std::string& control) {
  CSLock lock(*this);
  Notice(host, control, TRtcValue::Boolean(false));
}

void TRtcPGateFunctionGroup::Msg_Subscribed(const std::string& host, const std::string& control,
                                            const std::string& group) {
  CSLock lock(*this);
  // Both parties are told, each about the other. The host's copy is queued under the host's own
  // name, so it arrives as a message from itself.
  Notice(host, host, GroupNotice("on", group, control, true));
  Notice(host, control, GroupNotice("on", group, host, true));
}

void TRtcPGateFunctionGroup::Msg_Unsubscribed(const std::string& host, const std::string& control,
                                              const std::string& group) {
  CSLock lock(*this);
  Notice(host, host, GroupNotice("off", group, control, true));
  Notice(host, control, GroupNotice("off", group, host, true));
}

void TRtcPGateFunctionGroup::Msg_UnsubControl(const std::string& host, const std::string& control,
                                              const std::string& group) {
  CSLock lock(*this);
  // Tells only the host, without user details, that a control has left the group. EndSubscriptions
  // uses it when the control logs out.
  Notice(host, host, GroupNotice("off", group, control, false));
}

void TRtcPGateFunctionGroup::Msg_UnsubHost(const std::string& host, const std::string& control,
                                           const std::string& group) {
  CSLock lock(*this);
  // The counterpart for a host that leaves: only the control is told.
  Notice(host, control, GroupNotice("off", group, host, false));
}

// ------------------------------------------------------------------ Put and Get

bool TRtcPGateFunctionGroup::CheckRelayCaller(TRtcServerConnection& Sender, TRtcSession& session,
                                              const char* loggedOutLine, TRtcValue& Result) {
  std::string user = session.asText("user");
  // False means that `Result` already holds the answer and the handler must return. The handlers
  // call this before they take CS, so the session is closed without holding it.
  if (UserLoggedIn(&Sender, user, session.asString("ID"))) return true;
  Log(&Sender, user, loggedOutLine);
  session.setBoolean("login", false);
  session.Close();
  CSLock lock(*this);
  // Adds the stored reason, if there is one, so the client can tell an expired session from an
  // ordinary logout. CS is needed because ReasonOf reads LoggedIn.
  Result = TRtcValue::Exception("Logged out" + ReasonOf(user));
  return false;
}

void TRtcPGateFunctionGroup::ApplyPutRow(TRtcServerConnection& Sender, const std::string& user, TRtcRecord& row) {
  // The first field that is present decides what a row does: "d" sends data, "s" opens a group for
  // a user, "u" closes it for that user, "t" leaves a host's group, and "uf" ends a group in both
  // roles. With data, "to" wins over "fn".
  if (!row.isNull("d")) {
    const TRtcValue& to = row["to"];
    const TRtcValue& fn = row["fn"];
    if (IsName(to))
      MsgPut(user, to.asText(), row.extract("d"), true);
    else if (IsName(fn))
      MsgPutFn(user, fn.asText(), row.extract("d"), true);
    else
      Fail("Message destination undefined");
  } else if (IsName(row["s"])) {
    SubscribeUser(&Sender, user, row.asText("s"), row.asText("user"), false);
  } else if (IsName(row["u"])) {
    UnSubscribeUser(&Sender, user, row.asText("u"), row.asText("user"), false);
  } else if (IsName(row["t"])) {
    // Here the caller is the control, so the names change places: ben sending t = "screen" and
    // user = "anna" takes ben out of the group that anna opened.
    UnSubscribeUser(&Sender, row.asText("user"), row.asText("t"), user, false);
  } else if (IsName(row["uf"])) {
    UnSubscribe(&Sender, user, row.asText("uf"));
  } else {
    Fail("Message not recognized");
  }
}

void TRtcPGateFunctionGroup::FnPut(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result) {
  TRtcSession& session = LoggedInSession(Sender, "(PUT) NOT LOGGED IN");
  if (!CheckRelayCaller(Sender, session, "(PUT) User logged out", Result)) return;
  std::string user = session.asText("user");
  // Held to the end, so the rows of one "Put" are applied without another call in between. The
  // receivers they wake run after this call is parked and CS is free.
  CSLock lock(*this);
  if (Param.kindOf("p") == ValueKind::DataSet) {
    if (CheckMsgPut(user, Param.asInteger("x"))) {
      TRtcDataSet& rows = Param.field("p").asDataSet();
      for (size_t i = 0; i < rows.RowCount(); ++i) ApplyPutRow(Sender, user, rows.row(i));
    }
    // Removed before the parameters are copied for the parked call, so the copy does not keep the
    // rows and the second run does not apply them again.
    Param.remove("p");
  } else if (Param.contains("put")) {
    Fail("Your client is not compatible with this Gateway.");
  }
  // A second run, or a gateway with waiting turned off, answers now with an empty result. Clearing
  // the slot removes the mark of the wake that caused this run; it would make the next "Put"
  // answer without waiting.
  if (Param.asBoolean("$run") || ResponseTimeout <= 0) {
    ClearWakePut(user);
    return;
  }
  // Set before the copy is made, so the parked call carries it and ends at the check above instead
  // of parking again.
  Param.setBoolean("$run", true);
  auto call = PrepareDelayedCall(ResponseTimeout, Param.copy(),
                                 [this](TRtcServerConnection& s, TRtcFunctionInfo& p, TRtcValue& r) { FnPut(s, p, r); });
  // Parking and posting happen under one hold of CS. A wake needs CS to find the call, so it
  // cannot reach one that is not posted yet. When parking is refused, the method just returns and
  // the call is answered at once.
  if (SetWakePut(user, call)) PostDelayedCall(Sender, call);
}

void TRtcPGateFunctionGroup::FnGet(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result) {
  // A woken "Get" comes through here again, so both login checks are repeated. That is how a call
  // woken by a logout gets its "Logged out" answer.
  TRtcSession& session = LoggedInSession(Sender, "(GET) NOT LOGGED IN");
  if (!CheckRelayCaller(Sender, session, "(GET) User logged out", Result)) return;
  std::string user = session.asText("user");
  session.setKeepAlive(DataSendTimeout);
  // The fetch and the parking below must share this lock. A message queued between them would
  // otherwise find no parked call and the client would wait although data is there.
  CSLock lock(*this);
  if (std::optional<TRtcRecord> batch = MsgGet(user, Param.asInteger("x"))) {
    Result = TRtcValue::FromRecord(std::move(*batch));
    // The wake that started this second run left a mark in the slot. Without clearing it, the next
    // empty "Get" would answer at once instead of being parked.
    if (Param.asBoolean("$run")) ClearWakeGet(user);
    return;
  }
  if (Param.asBoolean("$run") || ResponseTimeout <= 0) {
    ClearWakeGet(user);
    return;
  }
  // The copy keeps its number in "x". As the empty fetch stored -1, the second run is treated as a
  // new fetch and gets what has arrived since.
  Param.setBoolean("$run", true);
  auto call = PrepareDelayedCall(ResponseTimeout, Param.copy(),
                                 [this](TRtcServerConnection& s, TRtcFunctionInfo& p, TRtcValue& r) { FnGet(s, p, r); });
  if (SetWakeGet(user, call)) PostDelayedCall(Sender, call);
}

}  // namespace konvero
