#include "portal/gateway/gateway.h"

#include <algorithm>
#include <ctime>

#include "pack/local_time.h"
#include "pack/log_writer.h"
#include "platform/main_thread.h"

namespace konvero {

namespace {

class GatewayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& text) {
  throw GatewayError(text);
}

std::string UserDoesNotExist(const std::string& name) {
  return "User \"" + name + "\" does not exist.";
}

bool IsName(const Value& v) {
  return v.Kind() == ValueKind::kText || v.Kind() == ValueKind::kString;
}

const Record& RecordOrEmpty(const Value& v) {
  static const Record kEmpty;
  return v.Kind() == ValueKind::kRecord ? v.AsRecord() : kEmpty;
}

// The record under `name` in `table`; null when there is none.
Record* SubRecord(Record& table, std::string_view name) {
  Value* v = table.Find(name);
  return v && v->Kind() == ValueKind::kRecord ? &v->AsRecord() : nullptr;
}

// The record under `name` in `table`, created when missing.
Record& SubRecordMade(Record& table, std::string_view name) {
  Value& v = table.Field(name);
  if (v.Kind() != ValueKind::kRecord) v.NewRecord();
  return v.AsRecord();
}

// Removes the mark table / owner / group / member.
void RemoveMark(Record& table, std::string_view owner, std::string_view group, std::string_view member) {
  if (Record* marks = SubRecord(table, owner))
    if (Record* members = SubRecord(*marks, group)) members->Remove(member);
}

// Values of a data set row compared as strings, over the columns of `pattern`.
bool RowMatches(const Record& row, const Record& pattern) {
  for (const auto& f : pattern.Fields()) {
    const Value& mine = row[f.name];
    if (!mine.IsSimple() || !f.value.IsSimple() || mine.AsText() != f.value.AsText()) return false;
  }
  return true;
}

}  // namespace

// Holds CS; the outermost holder wakes the calls collected meanwhile after
// releasing it, so that a woken handler can take CS at once.
class Gateway::CSLock {
 public:
  explicit CSLock(Gateway& group) : group_(group) {
    group_.cs_.lock();
    ++group_.cs_depth_;
  }
  ~CSLock() {
    if (--group_.cs_depth_ > 0) {
      group_.cs_.unlock();
      return;
    }
    std::vector<std::shared_ptr<DelayedCall>> wakes;
    wakes.swap(group_.pending_wakes_);
    group_.cs_.unlock();
    for (const auto& call : wakes) call->WakeUp();
  }
  CSLock(const CSLock&) = delete;
  CSLock& operator=(const CSLock&) = delete;

 private:
  Gateway& group_;
};

Gateway::Gateway(LogWriter* log, std::string default_info_key, MainThreadDispatcher* dispatcher)
    : log_(log),
      dispatcher_(dispatcher),
      internal_authorization_provider_(
          std::make_unique<BuiltInAuthorizationProvider>(log, std::move(default_info_key))) {
  SetAuthorizationProvider(nullptr);
  auto bind = [this](void (Gateway::*fn)(ServerConnection&, FunctionCall&, Value&)) {
    return [this, fn](ServerConnection& s, FunctionCall& p, Value& r) { (this->*fn)(s, p, r); };
  };
  RegisterFunction("LogIn", bind(&Gateway::FnLogIn));
  RegisterFunction("LogOut", bind(&Gateway::FnLogOut));
  RegisterFunction("User.Get", bind(&Gateway::FnHostGet));
  RegisterFunction("User.Set", bind(&Gateway::FnHostSet));
  RegisterFunction("User.Add", bind(&Gateway::FnHostAdd));
  RegisterFunction("User.Del", bind(&Gateway::FnHostDel));
  RegisterFunction("Get", bind(&Gateway::FnGet));
  RegisterFunction("Host", bind(&Gateway::FnHost));
  RegisterFunction("Control", bind(&Gateway::FnControl));
  RegisterFunction("ReLogin", bind(&Gateway::FnReLogin));
  RegisterFunction("Put", bind(&Gateway::FnPut));
  RegisterFunction("ChangePwd", bind(&Gateway::FnChangePwd));
}

Gateway::~Gateway() {
  if (authorization_provider_) authorization_provider_->SetGateway(nullptr);
}

void Gateway::SetAuthorizationProvider(AuthorizationProvider* provider) {
  CSLock lock(*this);
  if (!provider) provider = internal_authorization_provider_.get();
  if (authorization_provider_) authorization_provider_->SetGateway(nullptr);
  authorization_provider_ = provider;
  authorization_provider_->SetGateway(this);
}

std::string Gateway::InfoFileName() const {
  return authorization_provider_->ConnectionString();
}

void Gateway::SetInfoFileName(std::string file_name) {
  CSLock lock(*this);
  authorization_provider_->SetConnectionString(std::move(file_name));
}

void Gateway::SetName(std::string name) {
  name_ = std::move(name);
}

Record Gateway::UserInfos() {
  CSLock lock(*this);
  return logged_in_.Copy();
}

// ------------------------------------------------------------------ helpers

void Gateway::Log(const ServerConnection* sender, std::string_view user, std::string_view text) {
  if (!WriteLog() || !log_) return;
  std::string line(user);
  if (sender) line += " [" + sender->PeerAddr() + "]";
  line += ": ";
  line += text;
  log_->Write(kGatewayLogName, line);
}

void Gateway::FireTextEvent(const TextEvent& event, const std::string& text, bool from_connection) {
  if (!event) return;
  if (auto_sync_events && from_connection && dispatcher_ && !dispatcher_->IsMainThread())
    dispatcher_->Invoke([&] { event(text); });
  else
    event(text);
}

std::string Gateway::ReasonOf(const std::string& username) {
  const Value& entry = logged_in_[username];
  return entry.Kind() == ValueKind::kString ? entry.Bytes() : std::string();
}

Gateway::RelayState& Gateway::Relay(const std::string& user) {
  return relay_[UpperName(user)];
}

void Gateway::RequireUser(const std::string& username) {
  if (!authorization_provider_->IsUser(username)) Fail(UserDoesNotExist(username));
}

Record& Gateway::StoredRecord(const std::string& username) {
  if (username.empty()) Fail("Username undefined.");
  RequireUser(username);
  Value& stored = authorization_provider_->UserList().Field(username);
  if (stored.Kind() != ValueKind::kRecord) stored.NewRecord();
  return stored.AsRecord();
}

Value Gateway::UserInfoOf(const std::string& user) {
  const Value& entry = logged_in_[user];
  if (entry.Kind() != ValueKind::kRecord) return {};
  Value info = entry.Copy();
  info.AsRecord().Remove("ID");
  return info;
}

// ------------------------------------------------------------------ logins

void Gateway::LoadInfo() {
  CSLock lock(*this);
  authorization_provider_->Load();
}

void Gateway::SaveInfo() {
  CSLock lock(*this);
  authorization_provider_->Save();
}

bool Gateway::IsValidUsername(std::string_view username) {
  return !username.empty() && username.find_first_of("\":;=") == std::string_view::npos;
}

bool Gateway::UserLogin(ServerConnection* sender, const std::string& username, const std::string& password,
                        const std::string& id, Record& param) {
  CSLock lock(*this);
  if (logged_in_.KindOf(username) == ValueKind::kString) logged_in_.Remove(username);
  bool same_client = false;
  if (logged_in_.KindOf(username) == ValueKind::kRecord) {
    if (!SameName(logged_in_[username].AsRecord().AsString("ID"), id))
      Fail("A client with this username is already logged in");
    same_client = true;
  }
  if (username.empty()) Fail("Username undefined.");
  if (!IsValidUsername(username)) Fail("Not a valid username. Use only A-Z and 0-9.");

  if (!same_client && on_can_login) {
    Value result = Value::Boolean(true);
    Record userinfos;
    for (size_t i = 3; i < param.Count(); ++i) userinfos.Set(param.FieldName(i), param.FieldValue(i).Copy());
    on_can_login(sender, username, password, userinfos, result);
    if (result.Kind() == ValueKind::kException) Fail(result.AsException());
    if (!result.AsBoolean()) return false;
  }

  if (same_client || authorization_provider_->IsUser(username)) {
    if (!same_client && !authorization_provider_->AuthenticateUser(sender, param, username, password)) {
      Log(sender, username, "INVALID LOGIN");
      Fail("Username already taken, password does NOT match.");
    }
  } else {
    if (!authorization_provider_->CreateNewUser(sender, param, username, password)) {
      Log(sender, username, "CREATE USER FAILED");
      Fail("CREATE USER FAILED.");
    }
    if (auto_save_info) SaveInfo();
    Log(sender, username, "NEW USER CREATED");
  }
  if (same_client) return false;

  Value entry_value;
  Record& entry = entry_value.NewRecord();
  entry.SetInteger("count", 1);
  entry.SetString("ID", id);
  entry.SetText("LoginTime", LocalTimeText("%Y-%m-%d %H:%M:%S"));
  for (const auto& f : param.Fields()) {
    if (SameName(f.name, "pwd") || SameName(f.name, "id")) continue;
    entry.SetString("info_" + f.name, f.value.IsSimple() ? f.value.AsString() : std::string());
  }
  logged_in_.Set(username, std::move(entry_value));
  return true;
}

void Gateway::UserReLogin(ServerConnection* sender, const std::string& username, const std::string& password,
                          const std::string& id, Record& param) {
  CSLock lock(*this);
  if (!UserLoggedIn(sender, username, id)) Fail("Logged out" + ReasonOf(username));
  UserLogin(sender, username, password, id, param);
}

bool Gateway::UserLoggedIn(ServerConnection*, const std::string& username, const std::string& id) {
  CSLock lock(*this);
  const Value& entry = logged_in_[username];
  return entry.Kind() == ValueKind::kRecord && entry.AsRecord().AsString("ID") == id;
}

bool Gateway::UserLogOut(ServerConnection* sender, const std::string& username, const std::string&, bool) {
  CSLock lock(*this);
  if (logged_in_.KindOf(username) != ValueKind::kRecord) return false;
  Log(nullptr, username, "Logging out");
  if (!authorization_provider_->IsUser(username)) Fail("User does not exist");
  EndSubscriptions(sender, username);
  HostDisconnect(sender, username);
  ControlDisconnect(sender, username);
  logged_in_.Remove(username);
  MsgClear(username);
  WakeGet(username);
  WakePut(username);
  return true;
}

void Gateway::MarkSession(Session& session, const Record& param, bool copy_fields, const std::string& id) {
  session.SetBoolean("login", true);
  if (copy_fields)
    for (const auto& f : param.Fields())
      if (!SameName(f.name, "pwd"))
        session.SetText(f.name, f.value.IsSimple() ? f.value.AsText() : std::string());
  session.SetString("ID", id);
}

void Gateway::FnLogIn(ServerConnection& sender, FunctionCall& param, Value&) {
  std::string user = param.AsText("user"), pwd = param.AsText("pwd"), id = param.AsString("id");
  Session* session = sender.session();
  Log(&sender, user, "Login check");
  try {
    bool registered = UserLogin(&sender, user, pwd, id, param);
    if (registered) {
      Log(&sender, user, "LOGGED IN");
      FireTextEvent(on_user_login, user, true);
    }
    if (session) MarkSession(*session, param, registered, id);
  } catch (...) {
    if (session) {
      session->SetBoolean("login", false);
      session->SetString("ID", id);
    }
    throw;
  }
}

void Gateway::FnReLogin(ServerConnection& sender, FunctionCall& param, Value&) {
  std::string user = param.AsText("user"), pwd = param.AsText("pwd"), id = param.AsString("id");
  Log(&sender, user, "Re-Login check");
  UserReLogin(&sender, user, pwd, id, param);
  if (Session* session = sender.session()) MarkSession(*session, param, true, id);
}

void Gateway::FnLogOut(ServerConnection& sender, FunctionCall& param, Value&) {
  std::string user = param.AsText("user");
  Log(&sender, user, "Logout check");
  FireTextEvent(on_user_logout, user, true);
  Session* session = sender.session();
  // Only the client that holds the login may end it: the session must be
  // logged in as that user with the login's id.
  bool own = session && session->AsBoolean("login") && SameName(session->AsText("user"), user) &&
             UserLoggedIn(&sender, user, session->AsString("ID"));
  if (own && UserLogOut(&sender, user, param.AsText("pwd"), true)) Log(&sender, user, "LOGGED OUT");
  if (session && session->AsBoolean("login")) {
    session->SetBoolean("login", false);
    session->Close();
  }
}

void Gateway::SessionClosed(Session& session) {
  if (!session.AsBoolean("login")) return;
  std::string user = session.AsText("user");
  Log(nullptr, user, "Session expired");
  bool logged_out = false;
  {
    CSLock lock(*this);
    if (UserLoggedIn(nullptr, user, session.AsString("ID"))) {
      if (UserLogOut(nullptr, user, "", true)) {
        Log(nullptr, user, "LOGGED OUT");
        logged_out = true;
      }
      logged_in_.SetString(user, ": Session expired.");
    }
  }
  if (logged_out) FireTextEvent(on_user_logout, user, false);
  session.SetBoolean("login", false);
}

Session& Gateway::LoggedInSession(ServerConnection& sender, const char* not_logged_in_line) {
  Session* session = sender.session();
  if (!session || !session->AsBoolean("login")) {
    if (not_logged_in_line)
      Log(&sender, session ? session->AsText("user") : std::string(), not_logged_in_line);
    Fail("Not logged in");
  }
  return *session;
}

Session& Gateway::OwnerSession(ServerConnection& sender) {
  // The session acts for its user only while it holds that user's login: a
  // session marked by a login that registered nobody (or whose user logged in
  // again elsewhere) is not trusted with the user's data.
  Session& session = LoggedInSession(sender, nullptr);
  if (!UserLoggedIn(&sender, session.AsText("user"), session.AsString("ID"))) Fail("Not logged in");
  return session;
}

// ------------------------------------------------------------------ hosts and controls

bool Gateway::HostAllowsControl(const Record& host_record, const std::string& host,
                                const std::string& control) {
  if (!authorization_provider_->IsAllowed(host, control, "viewhost", false)) return false;
  if (!host_record.AsBoolean("RestrictAccess")) return true;
  const Value& allow = host_record["AllowUsers"];
  return allow.Kind() == ValueKind::kRecord && !allow.AsRecord().IsNull(control);
}

std::vector<std::string> Gateway::ControlsLinkedTo(const std::string& host, const Record& host_record) {
  std::vector<std::string> controls;
  if (!host_record.AsBoolean("RestrictAccess")) {
    for (const auto& c : control_list_.Fields())
      if (authorization_provider_->IsAllowed(host, c.name, "viewhost", false)) controls.push_back(c.name);
  } else if (host_record.KindOf("AllowUsers") == ValueKind::kRecord) {
    for (const auto& a : host_record["AllowUsers"].AsRecord().Fields())
      if (!a.value.IsNull() && control_list_.Contains(a.name) &&
          authorization_provider_->IsAllowed(host, a.name, "viewhost", false))
        controls.push_back(control_list_.FieldName(
            static_cast<size_t>(std::find_if(control_list_.Fields().begin(), control_list_.Fields().end(),
                                             [&](const auto& c) { return SameName(c.name, a.name); }) -
                                control_list_.Fields().begin())));
  }
  return controls;
}

void Gateway::HostConnect(ServerConnection*, const std::string& username) {
  CSLock lock(*this);
  RequireUser(username);
  if (host_list_.Contains(username)) return;
  host_list_.Set(username, authorization_provider_->UserList()[username].Copy());
  for (const std::string& control : ControlsLinkedTo(username, RecordOrEmpty(host_list_[username])))
    MsgHostLogin(username, control);
}

void Gateway::HostDisconnect(ServerConnection*, const std::string& username) {
  CSLock lock(*this);
  RequireUser(username);
  if (!host_list_.Contains(username)) return;
  for (const std::string& control : ControlsLinkedTo(username, RecordOrEmpty(host_list_[username])))
    MsgHostLogout(username, control);
  host_list_.Remove(username);
}

void Gateway::ControlConnect(ServerConnection*, const std::string& username) {
  CSLock lock(*this);
  RequireUser(username);
  if (control_list_.Contains(username)) return;
  control_list_.Set(username, authorization_provider_->UserList()[username].Copy());
  for (const auto& h : host_list_.Fields()) {
    if (h.value.Kind() != ValueKind::kRecord) continue;
    if (!authorization_provider_->IsAllowed(username, h.name, "viewhost", false)) continue;
    const Record& host = h.value.AsRecord();
    bool listed =
        host.KindOf("AllowUsers") == ValueKind::kRecord && !host["AllowUsers"].AsRecord().IsNull(username);
    if (!host.AsBoolean("RestrictAccess") || listed) MsgHostLogin(h.name, username);
  }
}

void Gateway::ControlDisconnect(ServerConnection*, const std::string& username) {
  CSLock lock(*this);
  RequireUser(username);
  control_list_.Remove(username);
}

void Gateway::SwitchRole(ServerConnection& sender, FunctionCall& param, const char* role,
                         void (Gateway::*connect)(ServerConnection*, const std::string&),
                         void (Gateway::*disconnect)(ServerConnection*, const std::string&)) {
  std::string user = OwnerSession(sender).AsText("user");
  bool on = param.AsBoolean("on");
  Log(&sender, user, std::string(role) + (on ? " START" : " STOP"));
  (this->*(on ? connect : disconnect))(&sender, user);
}

void Gateway::FnHost(ServerConnection& sender, FunctionCall& param, Value&) {
  SwitchRole(sender, param, "HOST", &Gateway::HostConnect, &Gateway::HostDisconnect);
}

void Gateway::FnControl(ServerConnection& sender, FunctionCall& param, Value&) {
  SwitchRole(sender, param, "CONTROL", &Gateway::ControlConnect, &Gateway::ControlDisconnect);
}

// ------------------------------------------------------------------ groups

void Gateway::SubscribeUser(ServerConnection* sender, const std::string& fromuser, const std::string& func,
                            const std::string& touser, bool temp) {
  CSLock lock(*this);
  RequireUser(fromuser);
  RequireUser(touser);
  Record& members = SubRecordMade(SubRecordMade(host_sub_list_, fromuser), func);
  if (members.AsBoolean(touser)) return;
  members.SetBoolean(touser, true);
  SubRecordMade(SubRecordMade(control_sub_list_, touser), func).SetBoolean(fromuser, true);
  Log(sender, fromuser, "Opened \"" + func + "\" for Control <" + touser + ">");
  if (!temp) MsgSubscribed(fromuser, touser, func);
}

void Gateway::UnSubscribeUser(ServerConnection* sender, const std::string& fromuser, const std::string& func,
                              const std::string& touser, bool temp) {
  CSLock lock(*this);
  RequireUser(fromuser);
  RequireUser(touser);
  Record* host_marks = SubRecord(host_sub_list_, fromuser);
  Record* members = host_marks ? SubRecord(*host_marks, func) : nullptr;
  if (!members || !SubRecord(control_sub_list_, touser) || !members->AsBoolean(touser)) return;
  members->Remove(touser);
  RemoveMark(control_sub_list_, touser, func, fromuser);
  Log(sender, fromuser, "Closed \"" + func + "\" for Control <" + touser + ">");
  if (!temp) MsgUnsubscribed(fromuser, touser, func);
}

void Gateway::UnSubscribe(ServerConnection* sender, const std::string& username, const std::string& func) {
  CSLock lock(*this);
  if (Record* host_marks = SubRecord(host_sub_list_, username)) {
    Value controls = host_marks->Extract(func);
    for (const auto& c : RecordOrEmpty(controls).Fields()) {
      if (!c.value.AsBoolean()) continue;
      RemoveMark(control_sub_list_, c.name, func, username);
      Log(sender, username, "Stopped \"" + func + "\" with Control <" + c.name + ">");
      MsgUnsubscribed(username, c.name, func);
      MsgUnsubHost(username, c.name, func);
    }
  }
  if (Record* control_marks = SubRecord(control_sub_list_, username)) {
    Value hosts = control_marks->Extract(func);
    for (const auto& h : RecordOrEmpty(hosts).Fields()) {
      if (!h.value.AsBoolean()) continue;
      RemoveMark(host_sub_list_, h.name, func, username);
      Log(sender, username, "Terminated \"" + func + "\" from Host <" + h.name + ">");
      MsgUnsubscribed(h.name, username, func);
      MsgUnsubControl(h.name, username, func);
    }
  }
}

void Gateway::EndSubscriptions(ServerConnection* sender, const std::string& username) {
  CSLock lock(*this);
  Value host_marks = host_sub_list_.Extract(username);
  for (const auto& g : RecordOrEmpty(host_marks).Fields())
    for (const auto& c : RecordOrEmpty(g.value).Fields()) {
      RemoveMark(control_sub_list_, c.name, g.name, username);
      Log(sender, username, "Stopped \"" + g.name + "\" with Control <" + c.name + ">");
      MsgUnsubHost(username, c.name, g.name);
    }
  Value control_marks = control_sub_list_.Extract(username);
  for (const auto& g : RecordOrEmpty(control_marks).Fields())
    for (const auto& h : RecordOrEmpty(g.value).Fields()) {
      RemoveMark(host_sub_list_, h.name, g.name, username);
      Log(sender, username, "Terminated \"" + g.name + "\" from Host <" + h.name + ">");
      MsgUnsubControl(h.name, username, g.name);
    }
}

// ------------------------------------------------------------------ stored data

Value Gateway::UserGet(ServerConnection*, const std::string& username) {
  CSLock lock(*this);
  Value result = Value::FromRecord(StoredRecord(username).Copy());
  result.AsRecord().Remove("pwd");  // the password (hash) never leaves the gateway
  return result;
}

void Gateway::UserSet(ServerConnection*, const std::string& username, Record& data) {
  CSLock lock(*this);
  Record& stored = StoredRecord(username);
  for (size_t i = 0; i < data.Count(); ++i) {
    std::string name = data.FieldName(i);
    if (SameName(name, "pwd")) continue;  // only ChangePwd changes a password
    stored.Set(name, std::move(*data.Find(name)));
  }
  if (auto_save_info) SaveInfo();
}

void Gateway::UserAdd(ServerConnection*, const std::string& username, Record& data) {
  CSLock lock(*this);
  Record& stored = StoredRecord(username);
  for (size_t i = data.Count(); i-- > 0;) {
    std::string name = data.FieldName(i);
    if (SameName(name, "pwd")) continue;
    Value& add = *data.Find(name);
    Value* have = stored.Find(name);
    if (!have) {
      stored.Set(name, std::move(add));
    } else if (add.IsSimple()) {
      *have = std::move(add);
    } else if (have->Kind() != add.Kind()) {
      Fail("Incompatible Data Type");
    } else if (add.Kind() == ValueKind::kRecord) {
      Record& fields = add.AsRecord();
      for (size_t k = 0; k < fields.Count(); ++k) {
        std::string field = fields.FieldName(k);
        have->AsRecord().Set(field, std::move(*fields.Find(field)));
      }
    } else if (add.Kind() == ValueKind::kArray) {
      Array& items = add.AsArray();
      for (size_t k = 0; k < items.Count(); ++k) have->AsArray().Append(items.Extract(k));
    } else if (add.Kind() == ValueKind::kDataSet) {
      DataSet& rows = add.AsDataSet();
      for (size_t k = 0; k < rows.RowCount(); ++k) have->AsDataSet().Append() = std::move(rows.Row(k));
    } else {
      Fail("Unsupported data type");
    }
  }
  if (auto_save_info) SaveInfo();
}

void Gateway::UserDel(ServerConnection*, const std::string& username, Record& data) {
  CSLock lock(*this);
  Record& stored = StoredRecord(username);
  for (const auto& f : data.Fields()) {
    if (SameName(f.name, "pwd")) continue;
    Value* have = stored.Find(f.name);
    if (!have) continue;
    if (f.value.IsSimple()) {
      stored.Remove(f.name);
    } else if (have->Kind() != f.value.Kind()) {
      Fail("Incompatible Data Type");
    } else if (f.value.Kind() == ValueKind::kRecord) {
      for (const auto& k : f.value.AsRecord().Fields()) have->AsRecord().Remove(k.name);
    } else if (f.value.Kind() == ValueKind::kArray) {
      Array& items = have->AsArray();
      for (size_t k = 0; k < items.Count(); ++k)
        for (const Value& gone : f.value.AsArray().Items())
          if (items[k].Equals(gone)) {
            items.At(k).Clear();
            break;
          }
    } else if (f.value.Kind() == ValueKind::kDataSet) {
      const DataSet& remove = f.value.AsDataSet();
      DataSet kept;
      const DataSet& rows = have->AsDataSet();
      for (size_t r = 0; r < rows.RowCount(); ++r) {
        bool matches = false;
        for (size_t k = 0; k < remove.RowCount() && !matches; ++k)
          matches = RowMatches(rows.Row(r), remove.Row(k));
        if (!matches) kept.Append() = rows.Row(r).Copy();
      }
      kept.First();
      have->AsDataSet() = std::move(kept);
    } else {
      Fail("Unsupported data type");
    }
  }
  if (auto_save_info) SaveInfo();
}

void Gateway::FnHostGet(ServerConnection& sender, FunctionCall&, Value& result) {
  result = UserGet(&sender, OwnerSession(sender).AsText("user"));
}
void Gateway::FnHostSet(ServerConnection& sender, FunctionCall& param, Value&) {
  UserSet(&sender, OwnerSession(sender).AsText("user"), param);
}
void Gateway::FnHostAdd(ServerConnection& sender, FunctionCall& param, Value&) {
  UserAdd(&sender, OwnerSession(sender).AsText("user"), param);
}
void Gateway::FnHostDel(ServerConnection& sender, FunctionCall& param, Value&) {
  UserDel(&sender, OwnerSession(sender).AsText("user"), param);
}

void Gateway::FnChangePwd(ServerConnection& sender, FunctionCall& param, Value& result) {
  Session& session = OwnerSession(sender);
  std::string user = param["UserName"].IsSimple() ? param.AsText("UserName") : std::string();
  CSLock lock(*this);
  if (!authorization_provider_->ChangePassword(&sender, param, user, param.AsText("OldPassword"),
                                               param.AsText("NewPassword"), true)) {
    Log(&sender, session.AsText("user"), "CHANGE PASSWORD FAILED");
    Fail("CHANGE PASSWORD FAILED.");
  }
  result = Value::Exception("Password for \"" + user + "\" changed.");
}

// ------------------------------------------------------------------ relay

bool Gateway::CheckMsgPut(const std::string& fromuser, int tick) {
  CSLock lock(*this);
  RelayState& st = Relay(fromuser);
  if (st.mess_put_tick == tick) return false;
  st.mess_put_tick = tick;
  return true;
}

void Gateway::Queue(const std::string& fromuser, const std::string& touser, Value data, bool direct) {
  RelayState& from = Relay(fromuser);
  from.mess_put += 1;
  if (direct) from.mess_put_direct = true;
  RelayState& to = Relay(touser);
  if (!to.mess_get) to.mess_get.emplace();
  Value& messages = to.mess_get->Field(fromuser);
  if (messages.Kind() != ValueKind::kArray) messages.NewArray();
  messages.AsArray().Append(std::move(data));
  WakeGet(touser);
}

void Gateway::MsgPut(const std::string& fromuser, const std::string& uname, Value data, bool direct) {
  CSLock lock(*this);
  if (on_can_put) {
    Value result = Value::Boolean(true);
    const Value& from_entry = logged_in_[fromuser];
    const Value& to_entry = logged_in_[uname];
    if (from_entry.Kind() == ValueKind::kRecord && to_entry.Kind() == ValueKind::kRecord)
      on_can_put(*this, fromuser, uname, from_entry.AsRecord(), to_entry.AsRecord(), data, result);
    else if (to_entry.Kind() == ValueKind::kString)
      result = Value::Exception(to_entry.Bytes());
    else if (from_entry.Kind() == ValueKind::kString)
      result = Value::Exception(from_entry.Bytes());
    if (result.Kind() == ValueKind::kException) Fail(result.AsException());
    if (!result.AsBoolean()) return;
  }
  if (logged_in_.IsNull(uname)) return;
  Queue(fromuser, uname, std::move(data), direct);
}

void Gateway::MsgPutFn(const std::string& fromuser, const std::string& forfn, Value data, bool direct) {
  CSLock lock(*this);
  const Value& host_side = host_sub_list_[fromuser];
  if (host_side.Kind() != ValueKind::kRecord) return;
  const Value& group = host_side.AsRecord()[forfn];
  if (group.Kind() != ValueKind::kRecord) return;
  // Every member receives the same immutable value: a group message costs
  // its size once, whatever the number of members.
  SharedValue shared;
  for (const auto& member : group.AsRecord().Fields()) {
    if (SameName(member.name, fromuser) || !member.value.AsBoolean() || logged_in_.IsNull(member.name))
      continue;
    if (!shared) shared = Share(std::move(data));
    Queue(fromuser, member.name, Value::Shared(shared), direct);
  }
}

std::optional<Record> Gateway::MsgGet(const std::string& foruser, int tick) {
  CSLock lock(*this);
  RelayState& st = Relay(foruser);
  if (tick == st.mess_get_tick) {
    if (st.mess_get_old) return st.mess_get_old->Copy();  // shared references: no message is copied
    return std::nullopt;
  }
  st.mess_get_old.reset();
  if (!st.mess_get) {
    st.mess_get_tick = -1;
    return std::nullopt;
  }
  Record batch = std::move(*st.mess_get);
  st.mess_get.reset();
  st.mess_get_tick = tick;
  if (tick > 0) {
    // The resend copy shares each message with the answer.
    for (size_t i = 0; i < batch.Count(); ++i) {
      Value& messages = *batch.Find(batch.FieldName(i));
      if (messages.Kind() != ValueKind::kArray) continue;
      Array& list = messages.AsArray();
      for (size_t k = 0; k < list.Count(); ++k)
        if (!list[k].IsShared()) list.At(k) = Value::Shared(Share(list.Extract(k)));
    }
    st.mess_get_old = batch.Copy();
  }
  for (const auto& sender : batch.Fields()) {
    int n = sender.value.Kind() == ValueKind::kArray ? static_cast<int>(sender.value.AsArray().Count()) : 0;
    RelayState& from = Relay(sender.name);
    from.mess_put -= n;
    if (from.mess_put <= 0) {
      from.mess_put = 0;
      if (from.mess_put_direct) {
        from.mess_put_direct = false;
        WakePut(sender.name);
      }
    }
  }
  return batch;
}

void Gateway::MsgClear(const std::string& foruser) {
  CSLock lock(*this);
  RelayState& st = Relay(foruser);
  st.mess_get_old.reset();
  st.mess_get_tick = 0;
  st.mess_put = 0;
  st.mess_put_tick = 0;
  st.mess_put_direct = false;
  if (!st.mess_get) return;
  Record queue = std::move(*st.mess_get);
  st.mess_get.reset();
  for (const auto& sender : queue.Fields()) {
    int n = sender.value.Kind() == ValueKind::kArray ? static_cast<int>(sender.value.AsArray().Count()) : 0;
    RelayState& from = Relay(sender.name);
    from.mess_put -= n;
    if (from.mess_put == 0 && from.mess_put_direct) {
      from.mess_put_direct = false;
      WakePut(sender.name);
    }
  }
}

bool Gateway::SetWakePut(const std::string& user, std::shared_ptr<DelayedCall> call) {
  CSLock lock(*this);
  RelayState& st = Relay(user);
  st.wakes_put.call.reset();
  if (st.wakes_put.wake || !st.mess_put_direct) {
    st.wakes_put.wake = false;
    return false;
  }
  st.wakes_put.call = std::move(call);
  return true;
}

bool Gateway::SetWakeGet(const std::string& user, std::shared_ptr<DelayedCall> call) {
  CSLock lock(*this);
  RelayState& st = Relay(user);
  st.wakes_get.call.reset();
  if (st.wakes_get.wake) {
    st.wakes_get.wake = false;
    return false;
  }
  st.wakes_get.call = std::move(call);
  return true;
}

void Gateway::ClearWakePut(const std::string& user) {
  CSLock lock(*this);
  Relay(user).wakes_put = {};
}

void Gateway::ClearWakeGet(const std::string& user) {
  CSLock lock(*this);
  Relay(user).wakes_get = {};
}

void Gateway::WakePut(const std::string& user) {
  CSLock lock(*this);
  WakeSlot& slot = Relay(user).wakes_put;
  if (slot.call) pending_wakes_.push_back(std::move(slot.call));
  slot.call.reset();
  slot.wake = true;
}

void Gateway::WakeGet(const std::string& user) {
  CSLock lock(*this);
  WakeSlot& slot = Relay(user).wakes_get;
  if (slot.call) pending_wakes_.push_back(std::move(slot.call));
  slot.call.reset();
  slot.wake = true;
}

size_t Gateway::QueuedMessageCount() {
  CSLock lock(*this);
  size_t n = 0;
  for (const auto& [name, st] : relay_)
    if (st.mess_get)
      for (const auto& sender : st.mess_get->Fields())
        if (sender.value.Kind() == ValueKind::kArray) n += sender.value.AsArray().Count();
  return n;
}

// ------------------------------------------------------------------ notices

void Gateway::Notice(const std::string& fromuser, const std::string& touser, Value notice) {
  if (logged_in_.IsNull(touser)) return;
  Queue(fromuser, touser, std::move(notice), false);
}

Value Gateway::GroupNotice(const char* on_off, const std::string& group, const std::string& user,
                           bool with_info) {
  Value notice;
  Record& r = notice.NewRecord();
  r.SetBoolean(on_off, true);
  r.SetText("fn", group);
  r.SetText("user", user);
  if (with_info)
    if (Value info = UserInfoOf(user); !info.IsNull()) r.Set("userinfo", std::move(info));
  return notice;
}

void Gateway::MsgHostLogin(const std::string& host, const std::string& control) {
  CSLock lock(*this);
  Value notice;
  Record& r = notice.NewRecord();
  r.SetBoolean("isLogin", true);
  r.SetBoolean("on", true);
  r.SetString("control", control);
  if (Value info = UserInfoOf(host); !info.IsNull()) r.Set("userinfo", std::move(info));
  Notice(host, control, std::move(notice));
  Notice(host, control, Value::Boolean(true));
}

void Gateway::MsgHostLogout(const std::string& host, const std::string& control) {
  CSLock lock(*this);
  Notice(host, control, Value::Boolean(false));
}

void Gateway::MsgSubscribed(const std::string& host, const std::string& control, const std::string& group) {
  CSLock lock(*this);
  Notice(host, host, GroupNotice("on", group, control, true));
  Notice(host, control, GroupNotice("on", group, host, true));
}

void Gateway::MsgUnsubscribed(const std::string& host, const std::string& control, const std::string& group) {
  CSLock lock(*this);
  Notice(host, host, GroupNotice("off", group, control, true));
  Notice(host, control, GroupNotice("off", group, host, true));
}

void Gateway::MsgUnsubControl(const std::string& host, const std::string& control, const std::string& group) {
  CSLock lock(*this);
  Notice(host, host, GroupNotice("off", group, control, false));
}

void Gateway::MsgUnsubHost(const std::string& host, const std::string& control, const std::string& group) {
  CSLock lock(*this);
  Notice(host, control, GroupNotice("off", group, host, false));
}

// ------------------------------------------------------------------ Put and Get

bool Gateway::CheckRelayCaller(ServerConnection& sender, Session& session, const char* logged_out_line,
                               Value& result) {
  std::string user = session.AsText("user");
  if (UserLoggedIn(&sender, user, session.AsString("ID"))) return true;
  Log(&sender, user, logged_out_line);
  session.SetBoolean("login", false);
  session.Close();
  CSLock lock(*this);
  result = Value::Exception("Logged out" + ReasonOf(user));
  return false;
}

void Gateway::ApplyPutRow(ServerConnection& sender, const std::string& user, Record& row) {
  if (!row.IsNull("d")) {
    const Value& to = row["to"];
    const Value& fn = row["fn"];
    if (IsName(to))
      MsgPut(user, to.AsText(), row.Extract("d"), true);
    else if (IsName(fn))
      MsgPutFn(user, fn.AsText(), row.Extract("d"), true);
    else
      Fail("Message destination undefined");
  } else if (IsName(row["s"])) {
    SubscribeUser(&sender, user, row.AsText("s"), row.AsText("user"), false);
  } else if (IsName(row["u"])) {
    UnSubscribeUser(&sender, user, row.AsText("u"), row.AsText("user"), false);
  } else if (IsName(row["t"])) {
    UnSubscribeUser(&sender, row.AsText("user"), row.AsText("t"), user, false);
  } else if (IsName(row["uf"])) {
    UnSubscribe(&sender, user, row.AsText("uf"));
  } else {
    Fail("Message not recognized");
  }
}

void Gateway::FnPut(ServerConnection& sender, FunctionCall& param, Value& result) {
  Session& session = LoggedInSession(sender, "(PUT) NOT LOGGED IN");
  if (!CheckRelayCaller(sender, session, "(PUT) User logged out", result)) return;
  std::string user = session.AsText("user");
  CSLock lock(*this);
  if (param.KindOf("p") == ValueKind::kDataSet) {
    if (CheckMsgPut(user, param.AsInteger("x"))) {
      DataSet& rows = param.Field("p").AsDataSet();
      for (size_t i = 0; i < rows.RowCount(); ++i) ApplyPutRow(sender, user, rows.Row(i));
    }
    param.Remove("p");
  } else if (param.Contains("put")) {
    Fail("Your client is not compatible with this Gateway.");
  }
  if (param.AsBoolean("$run") || response_timeout <= 0) {
    ClearWakePut(user);
    return;
  }
  param.SetBoolean("$run", true);
  auto call = PrepareDelayedCall(response_timeout, param.Copy(),
                                 [this](ServerConnection& s, FunctionCall& p, Value& r) { FnPut(s, p, r); });
  if (SetWakePut(user, call)) PostDelayedCall(sender, call);
}

void Gateway::FnGet(ServerConnection& sender, FunctionCall& param, Value& result) {
  Session& session = LoggedInSession(sender, "(GET) NOT LOGGED IN");
  if (!CheckRelayCaller(sender, session, "(GET) User logged out", result)) return;
  std::string user = session.AsText("user");
  session.SetKeepAlive(data_send_timeout);
  CSLock lock(*this);
  if (std::optional<Record> batch = MsgGet(user, param.AsInteger("x"))) {
    result = Value::FromRecord(std::move(*batch));
    if (param.AsBoolean("$run")) ClearWakeGet(user);
    return;
  }
  if (param.AsBoolean("$run") || response_timeout <= 0) {
    ClearWakeGet(user);
    return;
  }
  param.SetBoolean("$run", true);
  auto call = PrepareDelayedCall(response_timeout, param.Copy(),
                                 [this](ServerConnection& s, FunctionCall& p, Value& r) { FnGet(s, p, r); });
  if (SetWakeGet(user, call)) PostDelayedCall(sender, call);
}

}  // namespace konvero
