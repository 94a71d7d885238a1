// PortalClient: settings, login and start, logout, stored parameters,
// transport errors and event delivery.
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <thread>

#include "pack/file_cipher.h"
#include "pack/log_writer.h"
#include "platform/local_machine.h"
#include "platform/main_thread.h"
#include "portal/client/portal_client.h"
#include "portal/client/portal_client_batch.h"
#include "portal/protocol/portal_log.h"
#include "portal/protocol/portal_names.h"

namespace konvero::portal::client {

namespace {

// The client whose callback runs on this thread, or null. It is only compared, not dereferenced.
thread_local const void* tls_callback_owner = nullptr;

// Marks the current thread as running an answer or a synchronised event of
// a client: such a thread must not wait for that client's connections.
class CallbackScope {
 public:
  // The previous owner is restored at the end, so scopes nest: an event of client B raised inside
  // an answer of client A leaves A as the owner once it returns. A copied scope would restore
  // twice, so copying is deleted.
  explicit CallbackScope(const void* owner) : saved_(tls_callback_owner) { tls_callback_owner = owner; }
  ~CallbackScope() { tls_callback_owner = saved_; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  const void* saved_;
};

// Text of nothing but blanks gives an empty string and must return early, as there is no last
// character to cut at. "  ab " has b = 2 and e = 3, so two characters are kept.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Gives a text for every kind of value: a value that can't be read as text yields the name of its
// kind instead of an exception, so error reports can't fail on it.
std::string TextOf(const pack::Value& v) {
  if (v.Kind() == pack::ValueKind::kException) return v.AsException();
  try {
    return v.AsText();
  } catch (const pack::ValueError&) {
    return pack::ValueKindName(v.Kind());
  }
}

}  // namespace

// Only the first address is reported, followed by a comma; without one the field is kNoAddress
// with no comma.
std::string PortalClient::LocalIPField() {
  const std::vector<std::string> addresses = platform::ListLocalAddresses();
  return addresses.empty() ? std::string(portal::kNoAddress) : addresses.front() + ",";
}

// The ID is 16 random bytes written as 32 lower-case hex digits, or empty if libsodium can't be
// initialised.
std::string PortalClient::NewLoginID() {
  try {
    pack::EnsureSodium();
  } catch (const std::exception&) {
    return {};
  }
  unsigned char guid[16];
  randombytes_buf(guid, sizeof guid);
  char text[33];
  // Each call writes two digits and a terminator that the next call overwrites. The last one, at i
  // = 15, fills 30 and 31 and puts its terminator at 32, the end of the buffer.
  for (size_t i = 0; i < sizeof guid; ++i) std::snprintf(text + 2 * i, 3, "%.2x", guid[i]);
  return std::string(text, 32);
}

// ---- construction and settings

PortalClient::PortalClient(platform::MainThreadDispatcher* dispatcher, pack::LogWriter* log)
    : PortalClientBase(dispatcher, log), connections_idle_(dispatcher) {
  login_id_ = NewLoginID();
  // Both modules get the same handlers; they differ in the error code they write and in who takes
  // the login result. The handlers refer to the module and the code by reference, which works
  // because both are members of this client.
  auto wire = [this](pack::ClientModule& m, bool for_get) {
    TransportErrorCode& code = for_get ? error_get_ : error_put_;
    auto set_code = [this, &code](TransportErrorCode c) {
      std::lock_guard lock(login_tick_batch_lock_);
      code = c;
    };
    m.auto_sessions = true;
    m.on_login = [this](pack::Connection& s, pack::Value& d) { PrepareLogin(s, d); };
    m.on_login_result = [this, for_get](pack::Connection& s, pack::Value&, pack::Value& r) {
      for_get ? GetLoginResult(s, r) : PutLoginResult(s, r);
    };
    // A client that forces encryption keeps failing for the reason it learnt
    // in the handshake (the gateway has none, or not the presenter's
    // identity) rather than "unable to connect".
    m.on_begin_request = [this, &m, &code](pack::Connection&) {
      const bool identity_refused = !m.IdentityProblem().empty();
      std::lock_guard lock(login_tick_batch_lock_);
      const bool keep = (code.error() == TransportError::kEncryptionNotSupported && m.force_encryption) ||
                        (code.identity_refused() && identity_refused);
      // Presetting this before a request means that an attempt which ends without a more exact
      // reason is reported as unable to connect.
      if (!keep) code = TransportErrorCode(TransportError::kUnableToConnect);
    };
    // The returned handler outlives this call of wire, so it holds its own copy of set_code.
    auto set_error = [set_code](TransportError error) {
      return [set_code, error](pack::Connection&) { set_code(TransportErrorCode(error)); };
    };
    m.on_connect_lost = set_error(TransportError::kUnableToConnect);
    m.on_encrypt_not_supported = set_error(TransportError::kEncryptionNotSupported);
    m.on_encrypt_required = set_error(TransportError::kEncryptionRequired);
    // Refused for the presenter's identity rather than for the secure key: says so.
    m.on_encrypt_wrong_key = [set_code, &m](pack::Connection&) {
      set_code(m.IdentityProblem().empty() ? TransportErrorCode(TransportError::kWrongEncryptionKey)
                                           : TransportErrorCode::WrongIdentity());
    };
    m.on_response_reject = set_error(TransportError::kResponseRejected);
    m.on_response_error = [set_code](pack::Connection&, int status) {
      set_code(TransportErrorCode::ResponseStatus(status));
    };
    m.on_response_abort = [this, for_get](pack::Connection& s) { TransportAbort(s, for_get); };
    m.on_repost = [this](pack::Connection& s) { NoteConnectionLost(s); };
  };
  wire(get_module_, true);
  wire(put_module_, false);
  auto answer = [this](pack::CallResult& r, void (PortalClient::*handler)(pack::Connection&, pack::Value&)) {
    // NoteAnswer runs ahead of the handler, so modules hear that the connection is back before the
    // answer itself is worked on. After shutdown has begun, answers are dropped here.
    r.on_return = [this, handler](pack::Connection& s, pack::Value&, pack::Value& result) {
      if (ShuttingDown()) return;
      CallbackScope scope(this);
      NoteAnswer(s);
      (this->*handler)(s, result);
    };
  };
  answer(res_pre_start_, &PortalClient::RPreStart);
  answer(res_start_, &PortalClient::RStart);
  answer(res_get_, &PortalClient::RGet);
  answer(res_put_, &PortalClient::RPut);
  answer(res_logout_, &PortalClient::RLogout);
  answer(res_change_pwd_, &PortalClient::RChangePassword);
  answer(res_get_params_, &PortalClient::RGetParams);
  answer(res_set_param_, &PortalClient::RSetParam);
  res_put_.request_aborted = [this](pack::Connection&, pack::Value&, pack::Value&) { RPutAborted(); };
}

PortalClient::~PortalClient() {
  BeginShutdown();
}

// The state changes before the timers stop, so a tick that is still running finds the client
// closing. The state transitions further down leave kClosing as it is.
void PortalClient::BeginShutdown() {
  {
    std::lock_guard lock(login_tick_batch_lock_);
    state_ = PortalClientState::kClosing;
  }
  StopTimers();
}

bool PortalClient::EnterMainThreadWait() {
  // The count goes up before the state is read. The other way round, a thread could pass the test,
  // shutdown could see a count of 0, and the thread would then wait for a main thread that is no
  // longer expecting it.
  ++connection_waits_;
  if (!ShuttingDown()) return true;
  LeaveMainThreadWait();
  return false;
}

// Call it once for each EnterMainThreadWait that returned true; one that returned false has
// already taken its count back.
void PortalClient::LeaveMainThreadWait() {
  // Only the shutdown waits for the count to reach 0.
  if (--connection_waits_ == 0 && ShuttingDown()) connections_idle_.Notify();
}

bool PortalClient::WaitForCalls(pack::ClientModule& module, StateSignal::Clock::time_point deadline) {
  auto left = [deadline] {
    // Rounding up keeps a remainder of 0.3 ms as 1 ms rather than 0, so the wait doesn't end ahead
    // of the deadline. A deadline that has passed gives 0, not a negative time.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - StateSignal::Clock::now());
    return std::max(ms, std::chrono::milliseconds(0));
  };
  // Without a loop to keep running, this thread can simply block in the module.
  if (!connections_idle_.PumpedLoop()) return module.WaitForCompletion(left());
  if (module.PendingCalls() == 0) return true;
  // The module tells no one but its own waiters when its calls end: a
  // helper thread waits for them and wakes the main thread, which keeps
  // running its loop's work meanwhile.
  std::atomic<bool> ended{false}, completed{false};
  std::thread watcher([&] {
    // The result is stored before ended is set, so whoever sees ended also sees the result.
    completed = module.WaitForCompletion(left());
    ended = true;
    connections_idle_.Notify();
  });
  connections_idle_.Wait([&] { return ended.load(); }, deadline);
  // The watcher uses locals of this function by reference, so it must be joined before they go. It
  // has the same deadline, so the join adds little time.
  watcher.join();
  return completed.load();
}

// One deadline covers all three waits: of a timeout of 500 ms, a receive side that takes 300
// leaves 200 for the rest. The first wait that fails ends the chain.
bool PortalClient::DrainConnections(std::chrono::milliseconds timeout) {
  auto deadline = StateSignal::Clock::now() + timeout;
  return WaitForCalls(get_module_, deadline) && WaitForCalls(put_module_, deadline) &&
         connections_idle_.Wait([this] { return connection_waits_.load() == 0; }, deadline);
}

// ---- state transitions

void PortalClient::BeginRun(bool load_params_first) {
  std::lock_guard lock(login_tick_batch_lock_);
  // A client that is closing can't be started again.
  if (state_ == PortalClientState::kClosing) return;
  state_ = load_params_first ? PortalClientState::kLoadingParams : PortalClientState::kLoggingIn;
}

// True only for a start that is waiting for its parameters, which the caller must then continue.
// Parameters fetched at another time are just noted as loaded.
bool PortalClient::ParamsArrived() {
  std::lock_guard lock(login_tick_batch_lock_);
  params_loaded_ = true;
  if (state_ != PortalClientState::kLoadingParams) return false;
  state_ = PortalClientState::kLoggingIn;
  return true;
}

bool PortalClient::LoginAccepted() {
  std::lock_guard lock(login_tick_batch_lock_);
  // A login answer that comes after the run has ended is refused, so it can't bring the run back.
  // One that arrives while already logged in is refused too, so no second LogIn event follows.
  if (state_ != PortalClientState::kLoggingIn && state_ != PortalClientState::kLoadingParams) return false;
  state_ = PortalClientState::kLoggedIn;
  run_logged_in_ = true;
  return true;
}

// Returns whether there was a login to end; Logout sends its call only in that case.
bool PortalClient::EndRun() {
  std::lock_guard lock(login_tick_batch_lock_);
  bool was_logged_in = state_ == PortalClientState::kLoggedIn;
  if (state_ != PortalClientState::kClosing) state_ = PortalClientState::kLoggedOut;
  connection_lost_ = false;  // a loss ends with its run
  return was_logged_in;
}

// For a parameter load that failed without ending the run: with the state moved on, parameters
// that arrive later no longer continue the start.
void PortalClient::StopLoadingParams() {
  std::lock_guard lock(login_tick_batch_lock_);
  if (state_ == PortalClientState::kLoadingParams) state_ = PortalClientState::kLoggingIn;
}

bool PortalClient::RunWanted() const {
  // Read once, so that the three comparisons judge the same state even if another thread changes
  // it.
  PortalClientState state = state_.load();
  return state == PortalClientState::kLoadingParams || state == PortalClientState::kLoggingIn ||
         state == PortalClientState::kLoggedIn;
}

void PortalClient::AttachConnections(pack::HttpClient* for_get, pack::HttpClient* for_put) {
  get_module_.client = for_get;
  put_module_.client = for_put;
}

void PortalClient::SetGatewayPath(const std::string& path) {
  get_module_.module_file_name = path;
  put_module_.module_file_name = path;
}

void PortalClient::SetModuleHost(const std::string& host) {
  get_module_.module_host = host;
  put_module_.module_host = host;
}

void PortalClient::SetDataEncrypt(int key_length) {
  get_module_.encryption_key = put_module_.encryption_key = key_length;
}
void PortalClient::SetDataSecureKey(const std::string& key) {
  get_module_.secure_key = put_module_.secure_key = key;
}
void PortalClient::SetDataForceEncrypt(bool force) {
  get_module_.force_encryption = put_module_.force_encryption = force;
}

// The caller gets a copy and can read it without the lock while the receive loop goes on changing
// the original.
pack::Record PortalClient::UserInfos() const {
  std::lock_guard lock(user_infos_lock_);
  return user_infos_.Copy();
}

pack::Record PortalClient::SubscriberInfos() const {
  std::lock_guard lock(user_infos_lock_);
  return subscriber_infos_.Copy();
}

std::string PortalClient::LoginID() const {
  std::lock_guard lock(settings_lock_);
  return login_id_;
}

std::string PortalClient::LoginUserName() const {
  std::lock_guard lock(settings_lock_);
  return login_user_name_;
}

std::string PortalClient::LoginPassword() const {
  std::lock_guard lock(settings_lock_);
  return login_password_;
}

void PortalClient::SetLoginUserName(const std::string& value) {
  {
    std::lock_guard lock(settings_lock_);
    if (login_user_name_ == value) return;
  }
  // The lock is released before this, because Logout reads the settings under it. Logout must also
  // still see the old name, so the new one is stored only afterwards.
  if (LoggedIn()) Logout();
  std::lock_guard lock(settings_lock_);
  login_user_name_ = value;
  // Needed when no Logout ran above: the new name must not go out with the login ID of the old
  // one.
  login_id_ = NewLoginID();
}

std::string PortalClient::RejoinToken() const {
  std::lock_guard lock(settings_lock_);
  return rejoin_token_;
}

// Doesn't end a running login; the token is used by the next first login.
void PortalClient::SetRejoinToken(const std::string& token) {
  std::lock_guard lock(settings_lock_);
  rejoin_token_ = token;
}

void PortalClient::SetLoginPassword(const std::string& value) {
  {
    std::lock_guard lock(settings_lock_);
    if (login_password_ == value) return;
  }
  // As with the user name, the logout call still carries the old password, so the new one is
  // stored after it.
  if (LoggedIn()) Logout();
  std::lock_guard lock(settings_lock_);
  login_password_ = value;
  login_id_ = NewLoginID();
}

bool PortalClient::UserVisible() const {
  std::lock_guard lock(settings_lock_);
  return user_visible_;
}

void PortalClient::SetUserVisible(bool value) {
  {
    std::lock_guard lock(settings_lock_);
    if (user_visible_ == value) return;
  }
  // The setting is read only while a run starts, so a change ends the current run. It isn't
  // started again here.
  if (LoggedIn()) Logout();
  std::lock_guard lock(settings_lock_);
  user_visible_ = value;
}

bool PortalClient::UserNotify() const {
  std::lock_guard lock(settings_lock_);
  return user_notify_;
}

void PortalClient::SetUserNotify(bool value) {
  {
    std::lock_guard lock(settings_lock_);
    if (user_notify_ == value) return;
  }
  if (LoggedIn()) Logout();
  std::lock_guard lock(settings_lock_);
  user_notify_ = value;
}

bool PortalClient::GParamsLoaded() const {
  std::lock_guard lock(login_tick_batch_lock_);
  return params_loaded_;
}

// Setting true only asks the gateway for the parameters; the flag itself turns true in
// ParamsArrived when they come. Setting false clears it at once.
void PortalClient::SetGParamsLoaded(bool value) {
  {
    std::lock_guard lock(login_tick_batch_lock_);
    if (!value) {
      params_loaded_ = false;
      return;
    }
  }
  put_module_.Call(res_get_params_, pack::FunctionCall(portal::kUserGetFunction));
}

// ---- start and logout

void PortalClient::ResetLogin() {
  // From here on PrepareLogin treats a login as a first one again, unless the client is logged in.
  // Logout therefore comes here only after its waits.
  logout_relogin_ = false;
  {
    std::lock_guard lock(settings_lock_);
    login_id_ = NewLoginID();
  }
  {
    std::lock_guard lock(login_tick_batch_lock_);
    // NextTick turns this into 1 for the first call of the new run.
    msg_tick_ = 0;
    sender_locked_ = 0;
    now_sending_ = false;
    sent_next_ = false;
    // Rows not sent yet belong to the login that ended and are dropped with it.
    stored_user_data_.reset();
    row_stages_.Clear();
    error_get_ = error_put_ = TransportErrorCode(TransportError::kUnableToConnect);
  }
  // This is the count for the first login; the login results switch each module to the one for
  // other calls.
  const int reposts = RepostCount(retry_first_login);
  for (pack::ClientModule* m : {&get_module_, &put_module_}) {
    m->NewSession();
    // Written only when they change: a run that logs in again does this on a connection thread
    // while the other module's thread may read them.
    if (!m->auto_login) m->auto_login = true;
    if (m->auto_repost != reposts) m->auto_repost = reposts;
  }
}

int PortalClient::RepostCount(int otherwise) const {
  // Each failed connect waits the transport's back-off first, so that this is no tight loop.
  const bool keep = KeepConnected() && (!keep_connected_after_login_only || run_logged_in_.load());
  return keep ? std::numeric_limits<int>::max() : otherwise;
}

void PortalClient::SetActive(bool value) {
  {
    std::lock_guard lock(user_infos_lock_);
    user_infos_.Clear();
  }
  if (value) {
    if (!LoggedIn()) Start();
  } else {
    Logout();
  }
}

void PortalClient::Start() {
  reconnect_gave_up_ = false;
  // Must be cleared before ResetLogin, whose RepostCount reads it; otherwise the login of an
  // earlier run would count for this one.
  run_logged_in_ = false;
  bool load_params_first = gw_store_params && !GParamsLoaded();
  ResetLogin();
  // The state is set before the first call goes out, because ParamsArrived and LoginAccepted turn
  // down answers that don't fit it.
  BeginRun(load_params_first);
  // The start pauses here; RGetParams resumes it with ContinueStart once the parameters are in.
  if (load_params_first) return SetGParamsLoaded(true);
  ContinueStart(nullptr);
}

// With both settings on, the control switch goes first, RPreStart sends the host switch, and
// RStart begins the "Get" loop. With one on, its switch leads straight to RStart. With neither,
// the loop begins at once and there is no Start event.
void PortalClient::ContinueStart(pack::Connection*) {
  bool visible = UserVisible(), notify = UserNotify();
  if (visible && notify)
    CallSwitch(portal::kControlFunction, res_pre_start_);
  else if (visible)
    CallSwitch(portal::kHostFunction, res_start_);
  else if (notify)
    CallSwitch(portal::kControlFunction, res_start_);
  else
    CallGet();
}

void PortalClient::CallSwitch(const char* function, pack::CallResult& answer) {
  pack::FunctionCall call(function);
  call.SetBoolean(portal::kOnField, true);
  get_module_.Call(answer, std::move(call));
}

void PortalClient::CallGet() {
  pack::FunctionCall call(portal::kGetFunction);
  {
    std::lock_guard lock(login_tick_batch_lock_);
    // The send path takes ticks from the same counter, hence the lock; the call itself goes out
    // after the lock has ended.
    call.SetInteger(portal::kTickField, NextTick());
  }
  get_module_.Call(res_get_, std::move(call));
}

void PortalClient::Logout() {
  // The run ends before the logout call leaves, so answers that arrive during the waits find it
  // over and don't start another "Get".
  if (EndRun()) {
    get_module_.auto_login = false;
    // The gateway ends a login only from a session that holds it. A put connection that has sent
    // nothing yet has no session: the one it opens for the logout logs in again first (with the
    // same login id), else the name would stay taken until the receive session lapses.
    logout_relogin_ = true;
    put_module_.auto_login = true;
    pack::FunctionCall call("Logout");
    call.SetText(portal::kUserField, LoginUserName());
    call.SetText(portal::kPasswordField, LoginPassword());
    put_module_.Call(res_logout_, std::move(call));
    // A thread inside one of this client's answers (or in an event that such
    // an answer waits for) would wait for itself.
    if (tls_callback_owner != this) {
      // The receive side is waited for only if the logout call finished in time. Each wait has its
      // own limit, so the caller may be held for up to twice logout_wait.
      if (WaitForCalls(put_module_, StateSignal::Clock::now() + logout_wait))
        WaitForCalls(get_module_, StateSignal::Clock::now() + logout_wait);
    }
  }
  // Comes after the waits because the logout may still need to log in with the current login ID
  // and as a repeated login, and both are reset here.
  ResetLogin();
}

// ---- login

void PortalClient::PrepareLogin(pack::Connection& sender, pack::Value& data) {
  // A second session of a running login, or the one a logout opens, logs in again under the same
  // ID and leaves out the details of the machine and the rejoin token.
  bool relogin = LoggedIn() || logout_relogin_.load();
  std::string user, pwd, id, rejoin_token;
  {
    // Taken in one go, so that name, password and ID belong together even if a setter runs
    // meanwhile.
    std::lock_guard lock(settings_lock_);
    user = Trim(login_user_name_);
    pwd = Trim(login_password_);
    id = login_id_;
    rejoin_token = rejoin_token_;
  }
  pack::FunctionCall& call = data.NewFunction(relogin ? portal::kReLoginFunction : portal::kLoginFunction);
  call.SetText(portal::kUserField, user);
  call.SetText(portal::kPasswordField, pwd);
  call.SetString(portal::kLoginIdField, id);
  if (!relogin) {
    call.SetString(portal::kUserNameField, platform::ProcessUserName());
    call.SetText(portal::kAddressField, LocalIPField());
    call.SetText("ComputerName", platform::ComputerName());
    if (!rejoin_token.empty()) call.SetString(portal::kRejoinTokenField, rejoin_token);
  }
  call.SetText("ClientVersion", kPortalVersion);
  if (zstd_rows) call.SetText(portal::kDecodesField, portal::kZstdDecode);
  // Runs last, when the handler can see the complete login call, and on the current thread rather
  // than through RunOnMainThread. The scope keeps a Logout made in the handler from waiting for
  // this very connection.
  if (on_custom_login_data) {
    CallbackScope scope(this);
    on_custom_login_data(sender, data);
  }
}

void PortalClient::GetLoginResult(pack::Connection& sender, pack::Value& result) {
  if (ShuttingDown()) return;
  CallbackScope scope(this);
  if (result.Kind() == pack::ValueKind::kException) {
    if (LogInAgain(&sender, result)) return;
    // Only an answer of "logged out", in whatever case, counts as a plain error; a login refused
    // for another reason is fatal.
    bool logged_out = pack::UpperName(result.AsException()) == "LOGGED OUT";
    return ErrorPath(&sender, logged_out ? Path::kError : Path::kFatal, true, result);
  }
  // The token is kept even if the run has ended meanwhile, since a later login can use it.
  TakeRejoinToken(result);
  if (!LoginAccepted()) return;
  // The login is through, so the retry count for first logins gives way to the one for other
  // calls.
  get_module_.auto_repost = RepostCount(retry_other_calls);
  DeliverLogIn(&sender);
}

// The send side neither changes the state to logged in nor raises LogIn; the login of the receive
// side does both. For the same reason a failure here is reported without ending the run.
void PortalClient::PutLoginResult(pack::Connection& sender, pack::Value& result) {
  if (ShuttingDown()) return;
  CallbackScope scope(this);
  if (result.Kind() == pack::ValueKind::kException) {
    // The login ahead of a logout, or a leftover of one: nothing is left to end.
    if (!RunWanted()) return;
    if (LogInAgain(&sender, result, false)) return;
    bool logged_out = pack::UpperName(result.AsException()) == "LOGGED OUT";
    return ErrorPath(&sender, logged_out ? Path::kError : Path::kFatal, false, result);
  }
  TakeRejoinToken(result);
  put_module_.auto_repost = RepostCount(retry_other_calls);
}

void PortalClient::TakeRejoinToken(const pack::Value& result) {
  if (result.Kind() != pack::ValueKind::kRecord) return;
  const pack::Record& answer = result.AsRecord();
  // An answer without a token leaves the stored one in place.
  if (answer.KindOf(portal::kRejoinTokenField) != pack::ValueKind::kString) return;
  std::lock_guard lock(settings_lock_);
  rejoin_token_ = answer.AsString(portal::kRejoinTokenField);
}

void PortalClient::RPreStart(pack::Connection& sender, pack::Value& result) {
  if (result.Kind() == pack::ValueKind::kException) {
    if (LogInAgain(&sender, result)) return;
    return ErrorPath(&sender, Path::kError, true, result);
  }
  if (LoggedIn()) CallSwitch(portal::kHostFunction, res_start_);
}

void PortalClient::RStart(pack::Connection& sender, pack::Value& result) {
  if (result.Kind() == pack::ValueKind::kException) {
    if (LogInAgain(&sender, result)) return;
    return ErrorPath(&sender, Path::kError, true, result);
  }
  // The event goes out before the first "Get", so handlers of Start have run before data arrives.
  // A handler may also log out, which is why the login is tested again afterwards.
  DeliverStart(&sender, result);
  if (LoggedIn()) CallGet();
}

// The path only chooses the event; with_logout decides whether the run ends, and failures of the
// receive side set it. Either way the parameters count as not loaded, so the next Start can fetch
// them again.
void PortalClient::ErrorPath(pack::Connection* sender, Path path, bool with_logout, pack::Value& data) {
  {
    std::lock_guard lock(login_tick_batch_lock_);
    params_loaded_ = false;
  }
  if (with_logout)
    EndRun();
  else
    StopLoadingParams();
  DeliverEnd(sender, path == Path::kError ? "Error" : "FatalError", &data);
}

// ---- a run that keeps its connection

namespace {

// Whether an answer says that the gateway holds no login for this client any more.
bool SaysLoginGone(const pack::Value& answer) {
  if (answer.Kind() != pack::ValueKind::kException) return false;
  const std::string text = pack::UpperName(answer.AsException());
  // "Logged out" may be followed by more text, while "not logged in" must be the whole answer.
  return text.rfind("LOGGED OUT", 0) == 0 || text == "NOT LOGGED IN";
}

// Two decimals: 1500 ms becomes "1.50".
std::string SecondsText(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

// The caller holds login_tick_batch_lock_. The returned number tells this loss from later ones, so
// a delayed check can see whether it is still about the current one.
std::uint64_t PortalClient::MarkLossLocked() {
  connection_lost_ = true;
  connection_lost_at_ = std::chrono::steady_clock::now();
  return ++losses_;
}

void PortalClient::NoteConnectionLost(pack::Connection& sender) {
  if (ShuttingDown()) return;
  std::uint64_t loss;
  {
    std::lock_guard lock(login_tick_batch_lock_);
    // Both modules report their reposts here; the first one marks the loss and the others find it
    // marked, so it is announced once.
    if (state_ != PortalClientState::kLoggedIn || connection_lost_.load()) return;
    loss = MarkLossLocked();
  }
  LogLine("Connection to the gateway lost: reconnecting");
  TellLoss(&sender, loss);
}

void PortalClient::TellLoss(pack::Connection* sender, std::uint64_t loss) {
  CallbackScope scope(this);
  platform::MainThreadDispatcher* dispatcher = Dispatcher();
  // Without a limit or a dispatcher no check is posted, and the client goes on trying.
  if (reconnect_limit.count() > 0 && dispatcher) {
    dispatcher->PostAfter(reconnect_limit, [this, alive = std::weak_ptr<int>(give_up_checks_token_), loss] {
      // The client is destroyed on this thread: alive here, it stays so for the call.
      if (alive.lock()) GiveUpReconnecting(loss);
    });
  }
  // The handler is copied, so an event that assigns a new one doesn't destroy the function that is
  // running.
  auto handler = on_connection_lost;
  CallEvent(sender, "ConnectionLost", static_cast<bool>(handler), [&] { handler(*this); });
}

void PortalClient::GiveUpReconnecting(std::uint64_t loss) {
  if (ShuttingDown()) return;
  {
    std::lock_guard lock(login_tick_batch_lock_);
    // Checks aren't cancelled when the connection returns. If loss 3 ended and loss 4 is under
    // way, the check posted for 3 sees a different number and leaves 4 its full time.
    if (!connection_lost_.load() || losses_ != loss) return;
    if (state_ != PortalClientState::kLoggedIn && state_ != PortalClientState::kLoggingIn &&
        state_ != PortalClientState::kLoadingParams)
      return;
    connection_lost_ = false;
    state_ = PortalClientState::kLoggedOut;
    params_loaded_ = false;
  }
  reconnect_gave_up_ = true;
  LogLine("No connection to the gateway for " + SecondsText(reconnect_limit) + " s: giving up");
  // Reposting is turned off before the connections are dropped; otherwise the dropped calls would
  // be sent again.
  for (pack::ClientModule* m : {&get_module_, &put_module_})
    if (m->auto_repost != 0) m->auto_repost = 0;
  DropConnections();
  pack::Value error = pack::Value::Exception(kReconnectGaveUpMessage);
  DeliverEnd(nullptr, "FatalError", &error);
}

void PortalClient::NoteAnswer(pack::Connection& sender) {
  // Most answers arrive with no loss pending and leave here without taking the lock; the test is
  // repeated under it.
  if (!connection_lost_.load()) return;
  std::chrono::steady_clock::duration lasted;
  {
    std::lock_guard lock(login_tick_batch_lock_);
    // A loss lasts until the run is logged in again: a late answer of the login that ended, or
    // the answers of the login being made again, do not end it.
    if (!connection_lost_.load() || state_ != PortalClientState::kLoggedIn) return;
    connection_lost_ = false;
    lasted = std::chrono::steady_clock::now() - connection_lost_at_;
  }
  LogLine("Connection to the gateway back after " + SecondsText(lasted) + " s");
  // What the modules send meanwhile leaves together at the last unlock.
  LockSender();
  ForEachModule([&](PortalModule& m) { m.HandleReconnected(&sender); });
  auto handler = on_connection_back;
  CallEvent(&sender, "ConnectionBack", static_cast<bool>(handler), [&] { handler(*this); });
  UnLockSender(&sender);
}

// True means the answer has been dealt with and the caller must stop; false sends it down the
// normal error path.
bool PortalClient::LogInAgain(pack::Connection* sender, pack::Value& answer, bool receive_side) {
  if (!KeepConnected() || !SaysLoginGone(answer)) return false;
  // The send side leaves the login to the receive side, so that the two don't both make it.
  if (!receive_side) return true;
  std::optional<std::uint64_t> loss;
  {
    std::lock_guard lock(login_tick_batch_lock_);
    // Another answer of the same loss got here first (or the run is over): nothing more to do.
    if (state_ != PortalClientState::kLoggedIn) return true;
    // Changing the state under the lock makes this thread the one that logs in; a second answer of
    // the same kind returns above.
    state_ = PortalClientState::kLoggingIn;
    params_loaded_ = false;
    // The connection counts as lost until the login is made again.
    if (!connection_lost_.load()) loss = MarkLossLocked();
  }
  LogLine("The gateway ended the login (" + TextOf(answer) + "): logging in again");
  if (loss) TellLoss(sender, *loss);
  // The groups went with the login: the modules start over, as after any end of a run.
  DeliverEnd(sender, "Error", &answer);
  // Rows that modules queued while handling the error are dropped here with the old batch.
  ResetLogin();
  // Continues the start instead of calling Start, so run_logged_in_ stays set and the retries stay
  // endless. The stored parameters aren't fetched again.
  ContinueStart(sender);
  return true;
}

void PortalClient::TransportAbort(pack::Connection& sender, bool get_module) {
  if (ShuttingDown()) return;
  CallbackScope scope(this);
  TransportErrorCode code;
  {
    std::lock_guard lock(login_tick_batch_lock_);
    // After logout or a failure that ended the run, the calls that the
    // connections give up are expected: nothing more to report.
    if (!RunWanted()) return;
    code = get_module ? error_get_ : error_put_;
  }
  (get_module ? get_module_ : put_module_).NewSession();
  // A client that keeps its connection loses only this batch (a late answer of a session it left,
  // say): the next one goes out in a new session, and the modules send whole pictures again.
  if (KeepConnected() && !get_module) {
    LogLine("A batch to the gateway was given up (" + code.Message() + "): sending anew");
    // Under the lock, what the modules send in reply leaves as one batch at the unlock.
    LockSender();
    ForEachModule([&](PortalModule& m) { m.HandleReconnected(&sender); });
    UnLockSender(&sender);
    return;
  }
  pack::Value error = pack::Value::Exception(code.Message());
  // Losing the receive side ends the run; losing a batch only reports the error.
  ErrorPath(&sender, Path::kError, get_module, error);
}

void PortalClient::RLogout(pack::Connection& sender, pack::Value& result) {
  // The run this answer ends is already over (Logout ended it before the
  // call went out); the state is left to whatever run came since.
  {
    std::lock_guard lock(login_tick_batch_lock_);
    params_loaded_ = false;
  }
  if (result.Kind() == pack::ValueKind::kException)
    DeliverEnd(&sender, "FatalError", &result);
  else
    DeliverEnd(&sender, "LogOut", nullptr);
}

// ---- password and stored parameters

void PortalClient::ChangePassword(pack::Connection*, const std::string& username,
                                  const std::string& old_password, const std::string& new_password) {
  // This call goes out without a login ahead of it; ResetLogin turns automatic login back on.
  put_module_.auto_login = false;
  pack::FunctionCall call(portal::kChangePasswordFunction);
  call.SetText("username", username);
  call.SetText("oldpassword", old_password);
  call.SetText("newpassword", new_password);
  put_module_.Call(res_change_pwd_, std::move(call));
}

void PortalClient::RChangePassword(pack::Connection& sender, pack::Value& result) {
  // A refusal arrives as an exception and a success as an ordinary value; both become text for the
  // same handler.
  std::string msg = TextOf(result);
  auto handler = on_information_message;
  CallEvent(
      &sender, "ChangedPassword", static_cast<bool>(handler), [&](pack::Value&) { handler(*this, msg); },
      result);
}

// The parameter's name becomes the field name of the call. Setting, adding and deleting share one
// answer handler, which acts only on failure.
void PortalClient::CallParam(const char* function, const std::string& param_name, pack::Value param_value) {
  pack::FunctionCall call(function);
  call.Set(param_name, std::move(param_value));
  put_module_.Call(res_set_param_, std::move(call));
}

void PortalClient::ParamSet(pack::Connection*, const std::string& param_name, pack::Value param_value) {
  // Without a send connection the change is dropped without notice.
  if (PutConnected()) CallParam(portal::kUserSetFunction, param_name, std::move(param_value));
}

void PortalClient::ParamAdd(pack::Connection*, const std::string& param_name, pack::Value param_value) {
  CallParam(portal::kUserAddFunction, param_name, std::move(param_value));
}

void PortalClient::ParamDel(pack::Connection*, const std::string& param_name, pack::Value param_value) {
  CallParam(portal::kUserDelFunction, param_name, std::move(param_value));
}

void PortalClient::RSetParam(pack::Connection& sender, pack::Value& result) {
  if (result.Kind() == pack::ValueKind::kException) ErrorPath(&sender, Path::kError, false, result);
}

void PortalClient::RGetParams(pack::Connection& sender, pack::Value& result) {
  if (result.Kind() == pack::ValueKind::kException) return ErrorPath(&sender, Path::kError, false, result);
  if (result.Kind() != pack::ValueKind::kRecord) return;
  // The parameters are marked as loaded before they are delivered, and the start continues only
  // after delivery, so modules have them before the first calls of the run go out.
  bool continue_start = ParamsArrived();
  DeliverParams(&sender, result);
  if (continue_start) ContinueStart(&sender);
}

// ---- event delivery

void PortalClient::RunOnMainThread(pack::Connection* sender, const std::function<void()>& work) {
  platform::MainThreadDispatcher* dispatcher = Dispatcher();
  // Work runs directly if synchronising is off, no connection is behind the event, there is no
  // dispatcher, or this already is the main thread.
  if (!auto_sync_events || !sender || !dispatcher || dispatcher->IsMainThread()) return work();
  if (!EnterMainThreadWait()) return;
  // The destructor takes the count back even if the work throws; a count left behind would hold up
  // shutdown until its timeout.
  struct Leave {
    PortalClient& client;
    ~Leave() { client.LeaveMainThreadWait(); }
  } leave{*this};
  dispatcher->Invoke([&] {
    // The main thread now acts for a connection thread that is waiting for it. With the mark set,
    // a Logout in the handler doesn't wait for that connection in turn.
    CallbackScope scope(this);
    work();
  });
}

void PortalClient::CallEvent(pack::Connection* sender, const std::string& event_name, bool docall,
                             const std::function<void(pack::Value& data)>& event, pack::Value& data,
                             PortalModule* obj) {
  if (ShuttingDown()) return;
  // Read once, so both notifications carry the same name even if the handler changes it.
  std::string uname = LoginUserName();
  DoEventOccured(sender, true, true, data, obj, uname, event_name);
  if (docall && event) {
    try {
      RunOnMainThread(sender, [&] { event(data); });
    } catch (const std::exception& e) {
      LogException("EVENT " + event_name, e);
    }
  }
  // Follows even if there was no handler or the handler threw, so each "before" has its "after"
  // unless shutdown cuts the synchronised work short.
  DoEventOccured(sender, false, true, data, obj, uname, event_name);
}

void PortalClient::DoEventOccured(pack::Connection* sender, bool before, bool call_event,
                                  const pack::Value& data, PortalModule* obj, const std::string& uname,
                                  const std::string& event) {
  // Logging has its own try block, so a failing log doesn't keep the notification from going out.
  // Errors in either are written to the log and don't reach the caller.
  if (portal_log) {
    try {
      portal_log->WriteLog(before, event, sender, uname, data);
    } catch (const std::exception& e) {
      LogLine(std::string("Error in DoEventOccured Logging: ") + e.what());
    }
  }
  try {
    RunOnMainThread(sender, [&] {
      // The list is fetched inside the synchronised work, as it stands when the handlers run, and
      // held in a local that doesn't change during the loop.
      std::vector<PortalEventNotification> handlers = NotificationHandlers();
      bool call = call_event;
      for (const auto& h : handlers) h(sender, before, event, uname, obj, data, call);
      if (call && on_event_notification) on_event_notification(sender, before, event, uname, obj, data, call);
    });
  } catch (const std::exception& e) {
    LogLine(std::string("Error in DoEventOccured Execution: ") + e.what());
  }
}

// Modules hear of the login before the application does, so its handler finds them already logged
// in.
void PortalClient::DeliverLogIn(pack::Connection* sender) {
  MarkLoggedIn();
  ForEachModule([&](PortalModule& m) { m.HandleLogIn(sender); });
  auto handler = on_log_in;
  CallEvent(sender, "LogIn", static_cast<bool>(handler), [&] { handler(*this); });
}

void PortalClient::DeliverEnd(pack::Connection* sender, const char* event, pack::Value* event_data) {
  MarkLoggedOut();
  std::string name = event;
  // Stands in when the event has no data; it must live as long as the reference below.
  pack::Value none;
  pack::Value& data = event_data ? *event_data : none;
  // A name other than LogOut or Error counts as fatal, here and in the choice of handler below.
  // Subscribers are reset first, so a module's handler starts with none.
  ForEachModule([&](PortalModule& m) {
    m.ResetSubscribers();
    if (name == "LogOut")
      m.HandleLogOut(sender);
    else if (name == "Error")
      m.HandleError(sender, data);
    else
      m.HandleFatalError(sender, data);
  });
  if (name == "LogOut") {
    auto handler = on_log_out;
    return CallEvent(sender, name, static_cast<bool>(handler), [&] { handler(*this); });
  }
  auto handler = name == "Error" ? on_error : on_fatal_error;
  std::string msg = TextOf(data);
  CallEvent(
      sender, name, static_cast<bool>(handler), [&](pack::Value&) { handler(*this, msg); }, data);
}

void PortalClient::DeliverStart(pack::Connection* sender, pack::Value& data) {
  ForEachModule([&](PortalModule& m) {
    m.ResetSubscribers();
    m.HandleStart(sender, data);
  });
  auto handler = on_start;
  CallEvent(
      sender, "Start", static_cast<bool>(handler), [&](pack::Value& d) { handler(*this, d); }, data);
}

void PortalClient::DeliverParams(pack::Connection* sender, pack::Value& data) {
  // Needs a record, which RGetParams has checked. The stored values are loaded before modules and
  // handlers run, so both can read them.
  LoadStoredParams(data.AsRecord());
  ForEachModule([&](PortalModule& m) { m.HandleParams(sender, data); });
  auto handler = on_params;
  CallEvent(
      sender, "Params", static_cast<bool>(handler), [&](pack::Value& d) { handler(*this, d); }, data);
}

void PortalClient::DeliverUser(pack::Connection* sender, bool logged_in, const std::string& user) {
  ForEachModule([&](PortalModule& m) {
    logged_in ? m.HandleUserLoggedIn(sender, user) : m.HandleUserLoggedOut(sender, user);
  });
  auto handler = logged_in ? on_user_logged_in : on_user_logged_out;
  // Without a handler the modules are still told, but CallEvent is skipped, and with it the log
  // entry and the notifications.
  if (!handler) return;
  pack::Value data = pack::Value::Text(user);
  CallEvent(
      sender, logged_in ? "UserLoggedIn" : "UserLoggedOut", true, [&](pack::Value&) { handler(*this, user); },
      data);
}

void PortalClient::DeliverGroup(pack::Connection* sender, const char* event, const std::string& group,
                                const std::string& user, const pack::Record& notice) {
  std::string name = event;
  bool joined_mine = name == "UserJoinedMyGroup", left_mine = name == "UserLeftMyGroup";
  bool joined_theirs = name == "JoinedUsersGroup";
  // The info is stored before anyone is told, so modules and handlers can look up the new
  // subscriber.
  if (joined_mine) {
    std::lock_guard lock(user_infos_lock_);
    subscriber_infos_.Set(user, notice[portal::kUserInfoNotice].Copy());
  }
  ForEachModule([&](PortalModule& m) {
    if (joined_mine)
      m.HandleUserJoinedMyGroup(sender, group, user);
    else if (left_mine)
      m.HandleUserLeftMyGroup(sender, group, user);
    else if (joined_theirs)
      m.HandleJoinedUsersGroup(sender, group, user);
    else
      m.HandleLeftUsersGroup(sender, group, user);
  });
  auto handler = joined_mine     ? on_user_joined_my_group
                 : left_mine     ? on_user_left_my_group
                 : joined_theirs ? on_joined_users_group
                                 : on_left_users_group;
  // A user leaving this client's group goes through CallEvent even without a handler, so that it
  // is still logged and notified.
  if (handler || left_mine) {
    pack::Value data;
    pack::Record& r = data.NewRecord();
    r.SetText("user", user);
    r.SetText("group", group);
    r.Set("UserInfo", pack::Value::FromRecord(notice.Copy()));
    CallEvent(
        sender, name, static_cast<bool>(handler), [&](pack::Value&) { handler(*this, group, user); }, data);
  }
  // Removed only after the event, so handlers can still look up the user who left.
  if (left_mine) {
    std::lock_guard lock(user_infos_lock_);
    subscriber_infos_.Remove(user);
  }
  if (left_mine || name == "LeftUsersGroup") AutoCloseCheck();
}

}  // namespace konvero::portal::client
