// TRtcPortalCli: settings, login and start, logout, stored parameters,
// transport errors and event delivery.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>

#include "pack/file_cipher.h"
#include "pack/log_writer.h"
#include "platform/main_thread.h"
#include "portal/client/rtcPortalCli.h"
#include "portal/client/rtcPortalCliBatch.h"
#include "portal/gateway/nxPortalBaseLog.h"

namespace konvero {

namespace {

// Carries a client through its session: settings, start, login, logout, errors and the events that
// report them. The constructor ties the Get and Put modules to the handlers here; Start resets the
// login state and posts calls whose answers lead step by step to the first "Get". FLoggedIn and
// runWanted_ decide whether a late answer still counts, and failures go through ErrorPath to
// DeliverEnd. Events reach the modules first and then the application through CallEvent, on the
// main thread where required. This variable names the client whose callback the thread is running,
// so that Logout does not wait for itself.
thread_local const void* tlsCallbackOwner = nullptr;

// Marks the current thread as running an answer or a synchronised event of
// a client: such a thread must not wait for that client's connections.
class CallbackScope {
 public:
  // Keeps the previous owner, so a callback nested inside another one, even of a different client,
  // restores the outer mark when it ends.
  explicit CallbackScope(const void* owner) : saved_(tlsCallbackOwner) { tlsCallbackOwner = owner; }
  ~CallbackScope() { tlsCallbackOwner = saved_; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  const void* saved_;
};

// Text of nothing but white space gives an empty string; " bob \n" has b = 1 and e = 3 and gives
// "bob".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Gives event handlers a message for whatever came back: the exception's text, the value as text,
// or the name of its kind if it has no text form.
std::string TextOf(const TRtcValue& v) {
  if (v.kind() == ValueKind::Exception) return v.asException();
  try {
    return v.asText();
  } catch (const ValueError&) {
    return ValueKindName(v.kind());
  }
}

std::string OsUserName() {
  // The account of the effective user id comes first; the environment is asked only if that
  // account has no entry.
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
  if (const char* user = std::getenv("USER")) return user;
  return {};
}

std::string MachineName() {
  // The zeroed buffer and the one byte held back keep the name terminated even if gethostname cuts
  // it off.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

// Takes the first IPv4 address of an interface that is up and not a loopback, and adds a comma.
// Without one, the field carries a fixed text instead of being empty.
std::string TRtcPortalCli::LocalIPField() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "No. IP Address";
  // Frees the list on each way out, including the return from inside the loop.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null ifa_addr.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return std::string(text) + ",";
  }
  return "No. IP Address";
}

// Sixteen random bytes written as 32 lower-case hex digits; the result is empty if libsodium
// cannot be started.
std::string TRtcPortalCli::NewLoginID() {
  try {
    EnsureSodium();
  } catch (const std::exception&) {
    return {};
  }
  unsigned char guid[16];
  randombytes_buf(guid, sizeof guid);
  char text[33];
  // Each call writes two digits and a terminator that the next call overwrites: byte 0x0a gives
  // "0a". The last terminator falls on text[32], hence the 33 bytes.
  for (size_t i = 0; i < sizeof guid; ++i) std::snprintf(text + 2 * i, 3, "%.2x", guid[i]);
  return std::string(text, 32);
}

// ---- construction and settings

TRtcPortalCli::TRtcPortalCli(MainThreadDispatcher* dispatcher, LogWriter* log) : TAbsPortalClient(dispatcher, log) {
  FLoginID = NewLoginID();
  // Both modules get the same callbacks; they differ in the error code they set and in the handler
  // for the login result.
  auto wire = [this](TRtcClientModule& m, bool forGet) {
    // Refers to a member of the client, not to a local, because the callbacks below use it long
    // after wire has returned.
    int& code = forGet ? FErrorGet : FErrorPut;
    auto setCode = [this, &code](int c) {
      std::lock_guard lock(loginTickBatchLock_);
      code = c;
    };
    m.AutoSessions = true;
    m.OnLogin = [this](TRtcConnection& s, TRtcValue& d) { PrepareLogin(s, d); };
    m.OnLoginResult = [this, forGet](TRtcConnection& s, TRtcValue&, TRtcValue& r) {
      forGet ? GetLoginResult(s, r) : PutLoginResult(s, r);
    };
    // A client that forces encryption keeps failing for the reason it learnt
    // in the handshake (the gateway has none) rather than "unable to connect".
    m.OnBeginRequest = [this, &m, &code](TRtcConnection&) {
      std::lock_guard lock(loginTickBatchLock_);
      // A request starts from -1, so an abort without a more specific callback is reported as
      // "unable to connect".
      if (code != -2 || !m.ForceEncryption) code = -1;
    };
    // These callbacks only note the reason. TransportAbort reads it later and TransportMessage
    // turns it into text.
    m.OnConnectLost = [setCode](TRtcConnection&) { setCode(-1); };
    m.OnEncryptNotSupported = [setCode](TRtcConnection&) { setCode(-2); };
    m.OnEncryptRequired = [setCode](TRtcConnection&) { setCode(-3); };
    m.OnEncryptWrongKey = [setCode](TRtcConnection&) { setCode(-4); };
    m.OnResponseReject = [setCode](TRtcConnection&) { setCode(-5); };
    m.OnResponseError = [setCode](TRtcConnection&, int status) { setCode(status); };
    m.OnResponseAbort = [this, forGet](TRtcConnection& s) { TransportAbort(s, forGet); };
  };
  wire(FGetModule, true);
  wire(FPutModule, false);
  auto answer = [this](TRtcResult& r, void (TRtcPortalCli::*handler)(TRtcConnection&, TRtcValue&)) {
    r.OnReturn = [this, handler](TRtcConnection& s, TRtcValue&, TRtcValue& result) {
      if (shuttingDown_) return;
      // Marks the thread for as long as the handler runs, so that a Logout called from within it
      // skips its wait.
      CallbackScope scope(this);
      (this->*handler)(s, result);
    };
  };
  answer(resPreStart_, &TRtcPortalCli::RPreStart);
  answer(resStart_, &TRtcPortalCli::RStart);
  answer(resGet_, &TRtcPortalCli::RGet);
  answer(resPut_, &TRtcPortalCli::RPut);
  answer(resLogout_, &TRtcPortalCli::RLogout);
  answer(resChangePwd_, &TRtcPortalCli::RChangePassword);
  answer(resGetParams_, &TRtcPortalCli::RGetParams);
  answer(resSetParam_, &TRtcPortalCli::RSetParam);
  // Only "Put" has this hook, since its flag NowSending would otherwise stay set when the request
  // is given up.
  resPut_.RequestAborted = [this](TRtcConnection&, TRtcValue&, TRtcValue&) { RPutAborted(); };
}

TRtcPortalCli::~TRtcPortalCli() { BeginShutdown(); }

void TRtcPortalCli::BeginShutdown() {
  // Set before the timers stop: from here on, answers, login results, transport aborts and events
  // return without doing anything.
  shuttingDown_ = true;
  StopTimers();
}

bool TRtcPortalCli::EnterMainThreadWait() {
  // Counts before testing the flag, so a shutdown that begins in between still finds this wait in
  // the count. A result of true must be matched by LeaveMainThreadWait.
  ++connectionWaits_;
  if (!shuttingDown_) return true;
  --connectionWaits_;
  return false;
}

void TRtcPortalCli::AttachConnections(TRtcHttpClient* forGet, TRtcHttpClient* forPut) {
  FGetModule.Client = forGet;
  FPutModule.Client = forPut;
}

void TRtcPortalCli::setGatewayPath(const std::string& path) {
  FGetModule.ModuleFileName = path;
  FPutModule.ModuleFileName = path;
}

void TRtcPortalCli::setModuleHost(const std::string& host) {
  FGetModule.ModuleHost = host;
  FPutModule.ModuleHost = host;
}

void TRtcPortalCli::setDataEncrypt(int keyLength) { FGetModule.EncryptionKey = FPutModule.EncryptionKey = keyLength; }
void TRtcPortalCli::setDataSecureKey(const std::string& key) { FGetModule.SecureKey = FPutModule.SecureKey = key; }
void TRtcPortalCli::setDataForceEncrypt(bool force) {
  FGetModule.ForceEncryption = FPutModule.ForceEncryption = force;
}

bool TRtcPortalCli::LoggedIn() const {
  std::lock_guard lock(loginTickBatchLock_);
  return FLoggedIn;
}

// Hands out a copy, so the caller can read it without the lock while answers go on changing the
// original.
TRtcRecord TRtcPortalCli::UserInfos() const {
  std::lock_guard lock(userInfosLock_);
  return userInfos_.copy();
}

TRtcRecord TRtcPortalCli::SubscriberInfos() const {
  std::lock_guard lock(userInfosLock_);
  return subscriberInfos_.copy();
}

std::string TRtcPortalCli::LoginID() const {
  std::lock_guard lock(settingsLock_);
  return FLoginID;
}

std::string TRtcPortalCli::LoginUserName() const {
  std::lock_guard lock(settingsLock_);
  return loginUserName_;
}

std::string TRtcPortalCli::LoginPassword() const {
  std::lock_guard lock(settingsLock_);
  return loginPassword_;
}

void TRtcPortalCli::setLoginUserName(const std::string& value) {
  {
    std::lock_guard lock(settingsLock_);
    if (loginUserName_ == value) return;
  }
  // Must come before the new name is stored, as Logout sends the current name and password. It
  // also takes settingsLock_ itself, so the lock is released first.
  if (LoggedIn()) Logout();
  std::lock_guard lock(settingsLock_);
  loginUserName_ = value;
  FLoginID = NewLoginID();
}

void TRtcPortalCli::setLoginPassword(const std::string& value) {
  {
    std::lock_guard lock(settingsLock_);
    if (loginPassword_ == value) return;
  }
  // As with the name, the old password has to be in place until "Logout" has been posted.
  if (LoggedIn()) Logout();
  std::lock_guard lock(settingsLock_);
  loginPassword_ = value;
  FLoginID = NewLoginID();
}

bool TRtcPortalCli::UserVisible() const {
  std::lock_guard lock(settingsLock_);
  return userVisible_;
}

void TRtcPortalCli::setUserVisible(bool value) {
  {
    std::lock_guard lock(settingsLock_);
    if (userVisible_ == value) return;
  }
  // The choice between "Control" and "Host" is made only in ContinueStart, so a change ends the
  // running session and takes effect at the next start.
  if (LoggedIn()) Logout();
  std::lock_guard lock(settingsLock_);
  userVisible_ = value;
}

bool TRtcPortalCli::UserNotify() const {
  std::lock_guard lock(settingsLock_);
  return userNotify_;
}

void TRtcPortalCli::setUserNotify(bool value) {
  {
    std::lock_guard lock(settingsLock_);
    if (userNotify_ == value) return;
  }
  if (LoggedIn()) Logout();
  std::lock_guard lock(settingsLock_);
  userNotify_ = value;
}

bool TRtcPortalCli::GParamsLoaded() const {
  std::lock_guard lock(loginTickBatchLock_);
  return FParamsLoaded;
}

// Setting false clears the flag at once. Setting true only asks for the parameters; the flag
// follows in RGetParams when they arrive.
void TRtcPortalCli::setGParamsLoaded(bool value) {
  {
    std::lock_guard lock(loginTickBatchLock_);
    if (!value) {
      FParamsLoaded = false;
      return;
    }
  }
  FPutModule.Call(resGetParams_, TRtcFunctionInfo("User.Get"));
}

// ---- start and logout

void TRtcPortalCli::ResetLogin() {
  {
    std::lock_guard lock(settingsLock_);
    FLoginID = NewLoginID();
  }
  {
    std::lock_guard lock(loginTickBatchLock_);
    // The next call gets tick 1.
    MsgTick = 0;
    SenderLocked = 0;
    NowSending = false;
    SentNext = false;
    // Rows not yet sent are dropped and do not carry over into the next session.
    StoredUserData.reset();
    FErrorGet = FErrorPut = -1;
    FLoggedIn = false;
  }
  for (TRtcClientModule* m : {&FGetModule, &FPutModule}) {
    m->NewSession();
    m->AutoLogin = true;
    // Applies until the login succeeds; the login results then switch the module to
    // RetryOtherCalls.
    m->AutoRepost = RetryFirstLogin;
  }
}

void TRtcPortalCli::setActive(bool value) {
  {
    std::lock_guard lock(userInfosLock_);
    // The list of users belongs to one run, so it is emptied both on starting and on stopping.
    userInfos_.clear();
  }
  if (value) {
    if (!LoggedIn()) Start();
  } else {
    Logout();
  }
}

void TRtcPortalCli::Start() {
  bool loadParamsFirst = GwStoreParams && !GParamsLoaded();
  ResetLogin();
  {
    std::lock_guard lock(loginTickBatchLock_);
    // Set after ResetLogin and before the first call goes out: GetLoginResult ignores a login that
    // nobody wants any more.
    runWanted_ = true;
    FStarting = loadParamsFirst;
  }
  // With stored parameters the start pauses here: "User.Get" is answered in RGetParams, which sees
  // FStarting and calls ContinueStart.
  if (loadParamsFirst) return setGParamsLoaded(true);
  ContinueStart(nullptr);
}

void TRtcPortalCli::ContinueStart(TRtcConnection*) {
  bool visible = UserVisible(), notify = UserNotify();
  // Visible and notify together take two steps: "Control", then "Host" from RPreStart. One of them
  // alone takes a single step to RStart. With neither, the "Get" loop begins directly and no
  // "Start" event is raised.
  if (visible && notify)
    CallSwitch("Control", resPreStart_);
  else if (visible)
    CallSwitch("Host", resStart_);
  else if (notify)
    CallSwitch("Control", resStart_);
  else
    CallGet();
}

void TRtcPortalCli::CallSwitch(const char* function, TRtcResult& answer) {
  TRtcFunctionInfo call(function);
  call.setBoolean("on", true);
  FGetModule.Call(answer, std::move(call));
}

void TRtcPortalCli::CallGet() {
  TRtcFunctionInfo call("Get");
  {
    std::lock_guard lock(loginTickBatchLock_);
    // "Get" and "Put" draw from one counter: a "Get" with 5 may be followed by a "Put" with 6.
    call.setInteger("x", NextTick());
  }
  FGetModule.Call(resGet_, std::move(call));
}

void TRtcPortalCli::Logout() {
  bool wasLoggedIn;
  {
    std::lock_guard lock(loginTickBatchLock_);
    wasLoggedIn = FLoggedIn;
    // Cleared before anything is sent, so that RGet and RStart post no further "Get" and
    // TransportAbort stays silent about the calls now being given up.
    FLoggedIn = false;
    runWanted_ = false;
    FStarting = false;
  }
  if (wasLoggedIn) {
    // Stays off until ResetLogin at the end turns it on again.
    FGetModule.AutoLogin = false;
    FPutModule.AutoLogin = false;
    TRtcFunctionInfo call("Logout");
    call.setText("user", LoginUserName());
    call.setText("pwd", LoginPassword());
    FPutModule.Call(resLogout_, std::move(call));
    // A thread inside one of this client's answers (or in an event that such
    // an answer waits for) would wait for itself.
    if (tlsCallbackOwner != this) {
      // The Put module goes first because it carries the "Logout" call. If it does not drain in
      // time, the second wait is skipped; together they last about twice LogoutWait at most.
      if (WaitPumping([this] { return FPutModule.PendingCalls() == 0; }, LogoutWait))
        WaitPumping([this] { return FGetModule.PendingCalls() == 0; }, LogoutWait);
    }
  }
  // Also runs when nobody was logged in, so the next start finds a fresh login id and new sessions
  // either way.
  ResetLogin();
}

bool TRtcPortalCli::WaitPumping(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto* loop = dynamic_cast<EventLoopDispatcher*>(Dispatcher());
  bool pump = loop && loop->IsMainThread();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  ++mainThreadWaits_;
  bool ok = false;
  // The condition is tested before the clock, so even a timeout of zero checks it once.
  while (!(ok = done()) && std::chrono::steady_clock::now() < deadline) {
    // A connection thread may be waiting for the main thread to run an event. If the main thread
    // only slept here, that answer could not finish and the wait would run into its timeout.
    if (pump) loop->ProcessPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  --mainThreadWaits_;
  return ok;
}

// ---- login

void TRtcPortalCli::PrepareLogin(TRtcConnection& Sender, TRtcValue& Data) {
  bool relogin;
  {
    std::lock_guard lock(loginTickBatchLock_);
    // Only GetLoginResult sets FLoggedIn. A Put login before that, as when parameters are loaded
    // first, is a "Login"; one after it is a "ReLogin" without the details of user, address and
    // machine.
    relogin = FLoggedIn;
  }
  std::string user, pwd, id;
  {
    std::lock_guard lock(settingsLock_);
    user = Trim(loginUserName_);
    pwd = Trim(loginPassword_);
    id = FLoginID;
  }
  TRtcFunctionInfo& call = Data.newFunction(relogin ? "ReLogin" : "Login");
  call.setText("user", user);
  call.setText("pwd", pwd);
  call.setString("id", id);
  if (!relogin) {
    call.setString("UserName", OsUserName());
    call.setText("IP", LocalIPField());
    call.setText("ComputerName", MachineName());
  }
  call.setText("ClientVersion", kPortalVersion);
  // Comes last, so the application sees the complete call and can add to it or change it.
  if (OnCustomLoginData) {
    CallbackScope scope(this);
    OnCustomLoginData(Sender, Data);
  }
}

void TRtcPortalCli::GetLoginResult(TRtcConnection& Sender, TRtcValue& Result) {
  if (shuttingDown_) return;
  CallbackScope scope(this);
  if (Result.kind() == ValueKind::Exception) {
    // A "logged out" answer, in whatever case, counts as an ordinary error; other login failures
    // are fatal.
    bool loggedOut = UpperName(Result.asException()) == "LOGGED OUT";
    return ErrorPath(&Sender, loggedOut ? Path::Error : Path::Fatal, true, Result);
  }
  {
    std::lock_guard lock(loginTickBatchLock_);
    // A repeated login must not raise "LogIn" again, and one that arrives after Logout must not
    // revive the session.
    if (FLoggedIn || !runWanted_) return;
    FLoggedIn = true;
  }
  FGetModule.AutoRepost = RetryOtherCalls;
  DeliverLogIn(&Sender);
}

// Leaves FLoggedIn alone: the Get module decides whether the client is logged in. A failure here
// does not clear that flag either.
void TRtcPortalCli::PutLoginResult(TRtcConnection& Sender, TRtcValue& Result) {
  if (shuttingDown_) return;
  CallbackScope scope(this);
  if (Result.kind() == ValueKind::Exception) {
    bool loggedOut = UpperName(Result.asException()) == "LOGGED OUT";
    return ErrorPath(&Sender, loggedOut ? Path::Error : Path::Fatal, false, Result);
  }
  FPutModule.AutoRepost = RetryOtherCalls;
}

void TRtcPortalCli::RPreStart(TRtcConnection& Sender, TRtcValue& Result) {
  if (Result.kind() == ValueKind::Exception) return ErrorPath(&Sender, Path::Error, true, Result);
  // The client may have logged out while the answer was on its way; the start then ends here.
  if (LoggedIn()) CallSwitch("Host", resStart_);
}

void TRtcPortalCli::RStart(TRtcConnection& Sender, TRtcValue& Result) {
  if (Result.kind() == ValueKind::Exception) return ErrorPath(&Sender, Path::Error, true, Result);
  // The "Start" event is finished before the first "Get" goes out, so modules have reset their
  // subscribers before notices arrive. A handler may log out, hence the test that follows.
  DeliverStart(&Sender, Result);
  if (LoggedIn()) CallGet();
}

// Failures on the Get side pass withLogout and end the run; those on the Put side leave FLoggedIn
// and runWanted_ as they are. Either way the parameters count as not loaded, so a later Start can
// ask for them again.
void TRtcPortalCli::ErrorPath(TRtcConnection* Sender, Path path, bool withLogout, TRtcValue& Data) {
  {
    std::lock_guard lock(loginTickBatchLock_);
    FStarting = false;
    FParamsLoaded = false;
    if (withLogout) {
      FLoggedIn = false;
      runWanted_ = false;
    }
  }
  DeliverEnd(Sender, path == Path::Error ? "Error" : "FatalError", &Data);
}

std::string TRtcPortalCli::TransportMessage(int code) {
  switch (code) {
    case -1: return "Unable to connect to the Gateway.";
    case -2: return "Gateway does NOT support Encryption.";
    case -3: return "Gateway requires Encryption.";
    case -4: return "Invalid Encryption/Secure Key.";
    case -5: return "Response from the Gateway was rejected.";
  }
  // Codes without a text of their own, such as a response status, are shown as a number: 404 gives
  // "(code 404)".
  return "Invalid response from the Gateway (code " + std::to_string(code) + ").";
}

void TRtcPortalCli::TransportAbort(TRtcConnection& Sender, bool getModule) {
  if (shuttingDown_) return;
  CallbackScope scope(this);
  int code;
  {
    std::lock_guard lock(loginTickBatchLock_);
    // After logout or a failure that ended the run, the calls that the
    // connections give up are expected: nothing more to report.
    if (!runWanted_) return;
    code = getModule ? FErrorGet : FErrorPut;
  }
  (getModule ? FGetModule : FPutModule).NewSession();
  TRtcValue error = TRtcValue::Exception(TransportMessage(code));
  // An abort of the Get module ends the run, one of the Put module does not; only the module
  // concerned got a new session.
  ErrorPath(&Sender, Path::Error, getModule, error);
}

void TRtcPortalCli::RLogout(TRtcConnection& Sender, TRtcValue& Result) {
  {
    std::lock_guard lock(loginTickBatchLock_);
    // Done for a failed logout too, which is then reported as "FatalError" instead of "LogOut".
    FStarting = false;
    FParamsLoaded = false;
    FLoggedIn = false;
  }
  if (Result.kind() == ValueKind::Exception)
    DeliverEnd(&Sender, "FatalError", &Result);
  else
    DeliverEnd(&Sender, "LogOut", nullptr);
}

// ---- password and stored parameters

void TRtcPortalCli::ChangePassword(TRtcConnection*, const std::string& Username, const std::string& OldPassword,
                                   const std::string& NewPassword) {
  FPutModule.AutoLogin = false;
  TRtcFunctionInfo call("ChangePwd");
  call.setText("username", Username);
  call.setText("oldpassword", OldPassword);
  call.setText("newpassword", NewPassword);
  FPutModule.Call(resChangePwd_, std::move(call));
}

void TRtcPortalCli::RChangePassword(TRtcConnection& Sender, TRtcValue& Result) {
  // Success and failure take the same way: the text of the answer, or of its exception, goes to
  // OnInformationMessage, and ErrorPath is not involved.
  std::string msg = TextOf(Result);
  auto handler = OnInformationMessage;
  CallEvent(&Sender, "ChangedPassword", static_cast<bool>(handler),
            [&](TRtcValue&) { handler(*this, msg); }, Result);
}

void TRtcPortalCli::CallParam(const char* function, const std::string& ParamName, TRtcValue ParamValue) {
  TRtcFunctionInfo call(function);
  // The parameter's name becomes the field name and its value the field's value.
  call.set(ParamName, std::move(ParamValue));
  FPutModule.Call(resSetParam_, std::move(call));
}

void TRtcPortalCli::ParamSet(TRtcConnection*, const std::string& ParamName, TRtcValue ParamValue) {
  // Without a connection the value is dropped without a message; ParamAdd and ParamDel post their
  // call regardless.
  if (PutConnected()) CallParam("User.Set", ParamName, std::move(ParamValue));
}

void TRtcPortalCli::ParamAdd(TRtcConnection*, const std::string& ParamName, TRtcValue ParamValue) {
  CallParam("User.Add", ParamName, std::move(ParamValue));
}

void TRtcPortalCli::ParamDel(TRtcConnection*, const std::string& ParamName, TRtcValue ParamValue) {
  CallParam("User.Del", ParamName, std::move(ParamValue));
}

void TRtcPortalCli::RSetParam(TRtcConnection& Sender, TRtcValue& Result) {
  if (Result.kind() == ValueKind::Exception) ErrorPath(&Sender, Path::Error, false, Result);
}

void TRtcPortalCli::RGetParams(TRtcConnection& Sender, TRtcValue& Result) {
  if (Result.kind() == ValueKind::Exception) return ErrorPath(&Sender, Path::Error, false, Result);
  // DeliverParams reads the answer as a record, so other kinds must not get that far.
  if (Result.kind() != ValueKind::Record) return;
  bool continueStart;
  {
    std::lock_guard lock(loginTickBatchLock_);
    FParamsLoaded = true;
    // Taken and cleared in one step, so a later "User.Get" only refreshes the parameters and does
    // not start the client again.
    continueStart = FStarting;
    FStarting = false;
  }
  // Modules and the application get the parameters before the start goes on.
  DeliverParams(&Sender, Result);
  if (continueStart) ContinueStart(&Sender);
}

// ---- event delivery

void TRtcPortalCli::RunOnMainThread(TRtcConnection* Sender, const std::function<void()>& work) {
  MainThreadDispatcher* dispatcher = Dispatcher();
  // Runs the work on the spot if synchronising is off, no connection is involved, there is no
  // dispatcher or this already is the main thread.
  if (!AutoSyncEvents || !Sender || !dispatcher || dispatcher->IsMainThread()) return work();
  // During shutdown the work is dropped, since a thread blocking now could hold up the end of the
  // client.
  if (!EnterMainThreadWait()) return;
  struct Leave {
    TRtcPortalCli& client;
    // A destructor, so the count goes down even if the work throws.
    ~Leave() { client.LeaveMainThreadWait(); }
  } leave{*this};
  dispatcher->Invoke([&] {
    // The mark is per thread, so the main thread needs its own: a Logout in the handler would
    // otherwise wait for the connection that is waiting for this handler.
    CallbackScope scope(this);
    work();
  });
}

void TRtcPortalCli::CallEvent(TRtcConnection* Sender, const std::string& EventName, bool docall,
                              const std::function<void(TRtcValue& Data)>& Event, TRtcValue& Data,
                              TRtcPModule* Obj) {
  if (shuttingDown_) return;
  // Read once, so both notifications carry the same name even if the handler changes it.
  std::string uname = LoginUserName();
  // Each event is announced before and after its handler. An exception in the handler is logged
  // and the second notice still goes out.
  DoEventOccured(Sender, true, true, Data, Obj, uname, EventName);
  if (docall && Event) {
    try {
      RunOnMainThread(Sender, [&] { Event(Data); });
    } catch (const std::exception& e) {
      LogException("EVENT " + EventName, e);
    }
  }
  DoEventOccured(Sender, false, true, Data, Obj, uname, EventName);
}

void TRtcPortalCli::DoEventOccured(TRtcConnection* Sender, bool before, bool callEvent, const TRtcValue& Data,
                                   TRtcPModule* Obj, const std::string& uname, const std::string& Event) {
  if (PortalLog) {
    // A failing log must not keep the notification below from being delivered.
    try {
      PortalLog->WriteLog(before, Event, Sender, uname, Data);
    } catch (const std::exception& e) {
      LogLine(std::string("Error in DoEventOccured Logging: ") + e.what());
    }
  }
  try {
    RunOnMainThread(Sender, [&] {
      // Works on its own list of handlers; OnEventNotification comes last, and only if call is
      // still true.
      std::vector<TPortalEventNotification> handlers = NotificationHandlers();
      bool call = callEvent;
      for (const auto& h : handlers) h(Sender, before, Event, uname, Obj, Data, call);
      if (call && OnEventNotification) OnEventNotification(Sender, before, Event, uname, Obj, Data, call);
    });
  } catch (const std::exception& e) {
    LogLine(std::string("Error in DoEventOccured Execution: ") + e.what());
  }
}

void TRtcPortalCli::DeliverLogIn(TRtcConnection* Sender) {
  // The state is set first, then the modules are told, then the application.
  MarkLoggedIn();
  ForEachModule([&](TRtcPModule& m) { m.HandleLogIn(Sender); });
  auto handler = OnLogIn;
  CallEvent(Sender, "LogIn", static_cast<bool>(handler), [&] { handler(*this); });
}

void TRtcPortalCli::DeliverEnd(TRtcConnection* Sender, const char* event, TRtcValue* Data) {
  MarkLoggedOut();
  std::string name = event;
  TRtcValue none;
  TRtcValue& data = Data ? *Data : none;
  ForEachModule([&](TRtcPModule& m) {
    // Subscribers belong to the session that has ended, so they go before the module hears why.
    m.ResetSubscribers();
    if (name == "LogOut")
      m.HandleLogOut(Sender);
    else if (name == "Error")
      m.HandleError(Sender, data);
    else
      m.HandleFatalError(Sender, data);
  });
  if (name == "LogOut") {
    auto handler = OnLogOut;
    return CallEvent(Sender, name, static_cast<bool>(handler), [&] { handler(*this); });
  }
  auto handler = name == "Error" ? OnError : OnFatalError;
  std::string msg = TextOf(data);
  CallEvent(Sender, name, static_cast<bool>(handler), [&](TRtcValue&) { handler(*this, msg); }, data);
}

void TRtcPortalCli::DeliverStart(TRtcConnection* Sender, TRtcValue& Data) {
  ForEachModule([&](TRtcPModule& m) {
    // Clears what an earlier run left behind before the module handles the new start.
    m.ResetSubscribers();
    m.HandleStart(Sender, Data);
  });
  auto handler = OnStart;
  CallEvent(Sender, "Start", static_cast<bool>(handler), [&](TRtcValue& d) { handler(*this, d); }, Data);
}

void TRtcPortalCli::DeliverParams(TRtcConnection* Sender, TRtcValue& Data) {
  // Loads the parameters before modules and OnParams are told about them.
  LoadStoredParams(Data.asRecord());
  ForEachModule([&](TRtcPModule& m) { m.HandleParams(Sender, Data); });
  auto handler = OnParams;
  CallEvent(Sender, "Params", static_cast<bool>(handler), [&](TRtcValue& d) { handler(*this, d); }, Data);
}

void TRtcPortalCli::DeliverUser(TRtcConnection* Sender, bool loggedIn, const std::string& user) {
  ForEachModule([&](TRtcPModule& m) {
    loggedIn ? m.HandleUserLoggedIn(Sender, user) : m.HandleUserLoggedOut(Sender, user);
  });
  auto handler = loggedIn ? OnUserLoggedIn : OnUserLoggedOut;
  // Without a handler CallEvent is skipped, so there is no log entry or notification either; only
  // the modules have heard of the user.
  if (!handler) return;
  TRtcValue data = TRtcValue::Text(user);
  CallEvent(Sender, loggedIn ? "UserLoggedIn" : "UserLoggedOut", true, [&](TRtcValue&) { handler(*this, user); },
            data);
}

void TRtcPortalCli::DeliverGroup(TRtcConnection* Sender, const char* event, const std::string& group,
                                 const std::string& user, const TRtcRecord& notice) {
  std::string name = event;
  bool joinedMine = name == "UserJoinedMyGroup", leftMine = name == "UserLeftMyGroup";
  bool joinedTheirs = name == "JoinedUsersGroup";
  if (joinedMine) {
    std::lock_guard lock(userInfosLock_);
    // Stored before anyone is told, so modules and handlers can already look up the new
    // subscriber.
    subscriberInfos_.set(user, notice["userinfo"].copy());
  }
  ForEachModule([&](TRtcPModule& m) {
    if (joinedMine)
      m.HandleUserJoinedMyGroup(Sender, group, user);
    else if (leftMine)
      m.HandleUserLeftMyGroup(Sender, group, user);
    else if (joinedTheirs)
      m.HandleJoinedUsersGroup(Sender, group, user);
    else
      m.HandleLeftUsersGroup(Sender, group, user);
  });
  auto handler = joinedMine     ? On_UserJoinedMyGroup
                 : leftMine     ? On_UserLeftMyGroup
                 : joinedTheirs ? On_JoinedUsersGroup
                                : On_LeftUsersGroup;
  // Leaving the client's own group is logged and notified even without a handler; the other three
  // events need one.
  if (handler || leftMine) {
    TRtcValue data;
    TRtcRecord& r = data.newRecord();
    r.setText("user", user);
    r.setText("group", group);
    r.set("UserInfo", TRtcValue::FromRecord(notice.copy()));
    CallEvent(Sender, name, static_cast<bool>(handler), [&](TRtcValue&) { handler(*this, group, user); }, data);
  }
  // Removed only after the handlers have run, so they can still look up who left.
  if (leftMine) {
    std::lock_guard lock(userInfosLock_);
    subscriberInfos_.remove(user);
  }
  if (leftMine || name == "LeftUsersGroup") AutoCloseCheck();
}

}  // namespace konvero
