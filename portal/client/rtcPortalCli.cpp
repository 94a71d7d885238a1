/*
 * Holds the part of the portal client that modules rely on: ping and auto-close timers, the module
 * list, notification handlers and the access lists, while the sending operations stay pure virtual
 * for the subclass. Both timers tick through the dispatcher; the auto-close tick asks the modules
 * whether they serve anyone and may end in setActive(false). Module calls pass through CallModule,
 * which records them in callsInFlight_ so that UnregisterModule can wait for them.
 * LoadStoredParams fills the access lists and their sent copies, the setters pass later
 * differences on through ParamAdd and ParamDel, and UserAllowed and UserIsSuper read the result.
 * Modules, handlers and lists each have their own mutex, and callbacks and parameter calls run
 * with none of them held.
 */
#include "portal/client/rtcPortalCli.h"


#include <algorithm>
#include <typeinfo>

#include "pack/log_writer.h"
#include "platform/main_thread.h"

namespace konvero {

namespace {

// Steady clock, so a change of the system time cannot shorten or stretch the auto-close period.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The order every SortedNames list is kept in; the binary searches below work only while inserting
// and searching use this same comparison.
bool LessNoCase(const std::string& a, const std::string& b) { return UpperName(a) < UpperName(b); }

// For "\t ann \n" b is 2 and e is 4, which gives "ann". Text of blanks only returns early, because
// substr with npos as its start would throw.
std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

// ---- MainThreadTimer

void MainThreadTimer::Start(std::chrono::milliseconds interval, std::function<void()> tick) {
  // Without a dispatcher the timer stays disabled and Enabled keeps returning false.
  if (!dispatcher_) return;
  uint64_t generation;
  {
    std::lock_guard lock(state_->generationLock);
    // A new generation makes a callback still queued from an earlier Start do nothing, so a
    // restart never leaves two chains of ticks running.
    generation = ++state_->generation;
    state_->enabled = true;
  }
  Schedule(generation, interval, std::move(tick));
}

// Posts a single tick, which posts the next one after it has run, so ticks of one generation do
// not overlap and a slow tick delays the following one.
void MainThreadTimer::Schedule(uint64_t generation, std::chrono::milliseconds interval, std::function<void()> tick) {
  std::weak_ptr<State> weak = state_;
  dispatcher_->PostAfter(interval, [this, weak, generation, interval, tick = std::move(tick)]() mutable {
    // The local shared pointer keeps the state readable even if the tick destroys the timer. The
    // destructor's Stop has then cleared enabled, so the check after the tick fails and this is
    // not touched again.
    std::shared_ptr<State> state = weak.lock();
    if (!state || !state->Current(generation)) return;
    tick();
    // The tick may have stopped or restarted the timer (or ended its owner's run).
    if (state->Current(generation)) Schedule(generation, interval, std::move(tick));
  });
}

// Cannot withdraw a callback already queued, but makes it stale: one posted with generation 1
// finds generation 2 and returns. It does not wait for a tick that is already running.
void MainThreadTimer::Stop() {
  std::lock_guard lock(state_->generationLock);
  state_->enabled = false;
  ++state_->generation;
}

bool MainThreadTimer::Enabled() const {
  std::lock_guard lock(state_->generationLock);
  return state_->enabled;
}

// ---- TAbsPortalClient

TAbsPortalClient::TAbsPortalClient(MainThreadDispatcher* dispatcher, LogWriter* log)
    : dispatcher_(dispatcher), log_(log), fPingTimer(dispatcher), fAutoCloseTimer(dispatcher) {
  RestartPingTimer();
}

TAbsPortalClient::~TAbsPortalClient() {
  // Timers go first, since their ticks call virtual methods that the subclass has to provide.
  StopTimers();
  // Works on a copy because a module that leaves the client is taken out of FModules during the
  // loop.
  std::vector<TRtcPModule*> modules = Modules();
  for (TRtcPModule* m : modules) m->setClient(nullptr);
}

void TAbsPortalClient::StopTimers() {
  fPingTimer.Stop();
  fAutoCloseTimer.Stop();
}

void TAbsPortalClient::setPingGatewayIntervalInSec(int seconds) {
  pingIntervalSec_.store(seconds);
  RestartPingTimer();
}

void TAbsPortalClient::RestartPingTimer() {
  int seconds = pingIntervalSec_.load();
  // Zero or a negative number of seconds turns pinging off.
  if (seconds <= 0) return fPingTimer.Stop();
  fPingTimer.Start(std::chrono::seconds(seconds), [this] { PingTick(); });
}

void TAbsPortalClient::MarkLoggedIn() {
  // Set before the timer starts, because AutoCloseCheck takes 0 as not logged in and does nothing.
  fLoginTime.store(SteadyMs());
  fAutoCloseTimer.Start(AutoCloseCheckInterval, [this] { AutoCloseCheck(); });
}

void TAbsPortalClient::MarkLoggedOut() {
  fLoginTime.store(0);
  fAutoCloseTimer.Stop();
}

// The time counts from login, not from the last activity: a client whose subscribers leave after
// the limit logs out at the next check.
void TAbsPortalClient::AutoCloseCheck() {
  int minutes = AutoCloseAfter();
  int64_t since = fLoginTime.load();
  if (minutes <= 0 || since == 0) return;
  bool serving = false;
  for (TRtcPModule* m : Modules())
    CallModule(m, [&](TRtcPModule& module) { serving = serving || module.HasActiveSubscribers(); });
  if (serving) return;
  // With AutoCloseAfter 5 and the default unit the limit is 300000 ms; at exactly 300000 the
  // client stays, and a later check logs it out.
  if (SteadyMs() - since <= int64_t(minutes) * AutoCloseMinute.count()) return;
  // Logging out waits for the connections, which a connection thread must
  // not do: the main thread does it.
  if (dispatcher_ && !dispatcher_->IsMainThread()) {
    dispatcher_->Post([this, alive = std::weak_ptr<int>(aliveToken_)] {
      if (alive.lock()) setActive(false);
    });
  } else {
    setActive(false);
  }
}

std::vector<TRtcPModule*> TAbsPortalClient::Modules() const {
  std::lock_guard lock(modulesLock_);
  return FModules.Items();
}

void TAbsPortalClient::ForEachModule(const std::function<void(TRtcPModule&)>& op) const {
  for (TRtcPModule* m : Modules()) CallModule(m, op);
}

// The caller may hold a pointer from an older copy of the list, so membership is checked first and
// the pointer is not dereferenced if the module has left. The check and the entry in
// callsInFlight_ share one lock; otherwise the module could leave and be destroyed between them.
bool TAbsPortalClient::CallModule(TRtcPModule* module, const std::function<void(TRtcPModule&)>& op) const {
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard lock(modulesLock_);
    if (!FModules.Contains(module)) return false;
    callsInFlight_.push_back({module, self});
  }
  // A destructor ends the call, so the entry also goes when op throws; a leftover entry would keep
  // UnregisterModule waiting forever.
  struct CallEnds {
    const TAbsPortalClient& client;
    TRtcPModule* module;
    std::thread::id thread;
    ~CallEnds() {
      std::lock_guard lock(client.modulesLock_);
      auto& calls = client.callsInFlight_;
      // Removes one entry only: nested calls of the same module on this thread have one each, and
      // the outer call must stay recorded.
      auto it = std::find_if(calls.begin(), calls.end(),
                             [&](const ModuleCall& c) { return c.module == module && c.thread == thread; });
      if (it != calls.end()) calls.erase(it);
      client.moduleCallEnded_.notify_all();
    }
  } ends{*this, module, self};
  op(*module);
  return true;
}

// Calls on the asking thread do not count, since a module that leaves from inside its own call
// would otherwise wait for itself.
bool TAbsPortalClient::ModuleBusyElsewhere(const TRtcPModule* module) const {
  const std::thread::id self = std::this_thread::get_id();
  return std::any_of(callsInFlight_.begin(), callsInFlight_.end(),
                     [&](const ModuleCall& c) { return c.module == module && c.thread != self; });
}

void TAbsPortalClient::RegisterModule(TRtcPModule* module) {
  std::lock_guard lock(modulesLock_);
  FModules.Add(module);
}

void TAbsPortalClient::UnregisterModule(TRtcPModule* module) {
  std::unique_lock lock(modulesLock_);
  // Removed before waiting, so that CallModule refuses new calls and the wait only has to outlast
  // those already running.
  FModules.Remove(module);
  // A module that leaves while a connection thread is calling it waits for
  // that call, so that it is not destroyed under it. The call may itself be
  // waiting for the main thread: a main thread that waits here keeps running
  // its loop's work.
  auto* loop = dynamic_cast<EventLoopDispatcher*>(dispatcher_);
  const bool pump = loop && loop->IsMainThread();
  while (ModuleBusyElsewhere(module)) {
    if (!pump) {
      moduleCallEnded_.wait(lock);
      continue;
    }
    // The lock must be free here: a call needs it to record its end, and the pending work may use
    // the module list too.
    lock.unlock();
    loop->ProcessPending();
    lock.lock();
    // The short limit brings the loop back to ProcessPending, as newly posted work does not signal
    // this condition variable.
    moduleCallEnded_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

void TAbsPortalClient::AddNotificationHandler(TPortalEventNotification aHandler) {
  std::lock_guard lock(notificationHandlersLock_);
  fNotificationHandlers.emplace_back(std::move(aHandler));
}

// Takes out the first match only, so a handler added twice stays registered once; an unknown
// handler changes nothing.
void TAbsPortalClient::RemoveNotificationHandler(const TPortalEventNotification& aHandler) {
  std::lock_guard lock(notificationHandlersLock_);
  auto it = std::find_if(fNotificationHandlers.begin(), fNotificationHandlers.end(),
                         [&](const TnxpNotificationHandlerContainer& c) { return c.nxEquals(aHandler); });
  if (it != fNotificationHandlers.end()) fNotificationHandlers.erase(it);
}

// Returns a copy so that handlers can run without the lock and may add or remove handlers
// themselves. One removed after the copy was taken is still in it.
std::vector<TPortalEventNotification> TAbsPortalClient::NotificationHandlers() const {
  std::lock_guard lock(notificationHandlersLock_);
  std::vector<TPortalEventNotification> handlers;
  for (const auto& c : fNotificationHandlers) handlers.push_back(c.Handler);
  return handlers;
}

void TAbsPortalClient::DoEventOccured(TRtcConnection*, bool, bool, const TRtcValue&, TRtcPModule*,
                                      const std::string&, const std::string&) {}

// Adapts an event without data to the virtual overload. The wrapper holds Event by reference, so
// an implementation must not keep it beyond the call; an empty Event stays empty and forces docall
// to false.
void TAbsPortalClient::CallEvent(TRtcConnection* Sender, const std::string& EventName, bool docall,
                                 const std::function<void()>& Event, TRtcPModule* Obj) {
  TRtcValue none;
  CallEvent(Sender, EventName, docall && Event,
            Event ? std::function<void(TRtcValue&)>([&](TRtcValue&) { Event(); }) : std::function<void(TRtcValue&)>(),
            none, Obj);
}

void TAbsPortalClient::LogLine(const std::string& text) const {
  if (log_) log_->Write(kPortalClientLogName, text);
}

void TAbsPortalClient::LogException(const std::string& label, const std::exception& e) const {
  LogLine(label + " Exception! " + typeid(e).name() + ": " + e.what());
}

// ---- stored-parameter lists

bool TAbsPortalClient::SortedNames::Contains(const std::string& name) const {
  return std::binary_search(names.begin(), names.end(), name, LessNoCase);
}

// Keeps the order and the absence of duplicates; when a matching name is already there, its
// existing spelling stays.
void TAbsPortalClient::SortedNames::Insert(const std::string& name) {
  auto it = std::lower_bound(names.begin(), names.end(), name, LessNoCase);
  if (it == names.end() || !SameName(*it, name)) names.insert(it, name);
}

void TAbsPortalClient::SortedNames::Erase(const std::string& name) {
  auto it = std::lower_bound(names.begin(), names.end(), name, LessNoCase);
  if (it != names.end() && SameName(*it, name)) names.erase(it);
}

TAbsPortalClient::SortedNames TAbsPortalClient::MakeSorted(std::vector<std::string> users) {
  SortedNames s;
  for (auto& u : users) s.Insert(u);
  return s;
}

bool TAbsPortalClient::GRestrictAccess() const {
  std::lock_guard lock(storedParamsLock_);
  return FRestrictAccess;
}

void TAbsPortalClient::setGRestrictAccess(bool value) {
  {
    std::lock_guard lock(storedParamsLock_);
    if (FRestrictAccess == value) return;
  }
  // Called without the lock, which UserAllowed and the getters also need. The new value takes
  // effect locally only after ParamSet returns, so an exception from it leaves the old one in
  // force.
  if (GwStoreParams) ParamSet(nullptr, "RestrictAccess", TRtcValue::Boolean(value));
  std::lock_guard lock(storedParamsLock_);
  FRestrictAccess = value;
}

std::vector<std::string> TAbsPortalClient::GUsers() const {
  std::lock_guard lock(storedParamsLock_);
  return gUsers_.names;
}

std::vector<std::string> TAbsPortalClient::GSuperUsers() const {
  std::lock_guard lock(storedParamsLock_);
  return gSuperUsers_.names;
}

void TAbsPortalClient::setGUsers(std::vector<std::string> users) {
  SortedNames wanted = MakeSorted(std::move(users));
  {
    std::lock_guard lock(storedParamsLock_);
    gUsers_ = wanted;
  }
  // FOldUserList is the state the differences are taken from; SyncUserList updates it under the
  // lock.
  SyncUserList("AllowUsers", wanted, FOldUserList);
}

void TAbsPortalClient::setGSuperUsers(std::vector<std::string> users) {
  SortedNames wanted = MakeSorted(std::move(users));
  {
    std::lock_guard lock(storedParamsLock_);
    gSuperUsers_ = wanted;
  }
  SyncUserList("SuperUsers", wanted, FOldSuperUserList);
}

// Works out the differences under the lock and issues the calls after releasing it. With sent
// {ann, bob, cat} and wanted {bob, dan}, it adds dan and removes cat, then ann.
void TAbsPortalClient::SyncUserList(const char* ParamName, const SortedNames& wanted, SortedNames& sent) {
  std::vector<std::string> added, removed;
  {
    std::lock_guard lock(storedParamsLock_);
    for (const std::string& raw : wanted.names) {
      std::string name = Trimmed(raw);
      if (name.empty() || sent.Contains(name)) continue;
      added.push_back(name);
      sent.Insert(name);
    }
    // Runs from the end so that erasing an entry does not shift those still to be visited.
    for (size_t i = sent.names.size(); i-- > 0;) {
      if (wanted.Contains(sent.names[i])) continue;
      removed.push_back(sent.names[i]);
      sent.names.erase(sent.names.begin() + static_cast<ptrdiff_t>(i));
    }
  }
  if (!GwStoreParams) return;
  for (const std::string& name : added) {
    TRtcValue v;
    // The user name is the field name of a one-field record, the same shape LoadStoredParams reads
    // back.
    v.newRecord().setBoolean(name, true);
    ParamAdd(nullptr, ParamName, std::move(v));
  }
  for (const std::string& name : removed) {
    TRtcValue v;
    v.newRecord().setBoolean(name, false);
    ParamDel(nullptr, ParamName, std::move(v));
  }
}

void TAbsPortalClient::LoadStoredParams(const TRtcRecord& params) {
  auto namesOf = [&](const char* field) {
    SortedNames s;
    if (params.kindOf(field) != ValueKind::Record) return s;
    for (const auto& f : params[field].asRecord().fields())
      if (!f.value.isNull()) s.Insert(f.name);
    return s;
  };
  SortedNames users = namesOf("AllowUsers"), supers = namesOf("SuperUsers");
  bool restrict = params.kindOf("RestrictAccess") == ValueKind::Boolean && params.asBoolean("RestrictAccess");
  std::lock_guard lock(storedParamsLock_);
  FRestrictAccess = restrict;
  // List and sent copy start out equal, so a later setGUsers passes on only what differs from the
  // loaded state.
  gUsers_ = FOldUserList = users;
  gSuperUsers_ = FOldSuperUserList = supers;
}

// The list matters only while access is restricted; gSuperUsers_ is not consulted here.
bool TAbsPortalClient::UserAllowed(const std::string& user) const {
  std::lock_guard lock(storedParamsLock_);
  return !FRestrictAccess || gUsers_.Contains(user);
}

bool TAbsPortalClient::UserIsSuper(const std::string& user) const {
  std::lock_guard lock(storedParamsLock_);
  return gSuperUsers_.Contains(user);
}

}  // namespace konvero
