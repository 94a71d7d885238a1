/*
 * Holds the transport-independent parts of the portal client: main-thread timers for pinging and
 * auto-close, the register of modules, notification handlers and the stored access lists. Calls to
 * modules go through CallModule(), which records the call for as long as it runs;
 * UnregisterModule() uses that record to wait until other threads have left the module. The access
 * lists are kept twice, as wanted now and as last passed on, so that only differences are sent.
 * Each group of data has its own lock, which is released before calling out to modules or the
 * gateway.
 */
#include "portal/client/portal_client.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "pack/log_writer.h"
#include "platform/main_thread.h"
#include "portal/protocol/portal_names.h"

namespace konvero::portal::client {

namespace {

// Counts on the steady clock, so a change of the system time cannot trigger or delay the
// auto-close. Only differences mean anything; login_time_ uses 0 for "not logged in".
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool LessNoCase(const std::string& a, const std::string& b) {
  return pack::UpperName(a) < pack::UpperName(b);
}

std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The module's class, as its log line names it ("konvero::desktop::viewer::DesktopControl").
std::string ModuleName(const PortalModule& module) {
  const char* mangled = typeid(module).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                               std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(mangled);
}

}  // namespace

// ---- MainThreadTimer

void MainThreadTimer::Start(std::chrono::milliseconds interval, std::function<void()> tick) {
  if (!dispatcher_) return;
  uint64_t generation;
  {
    std::lock_guard lock(state_->generation_lock);
    // A new generation disowns ticks already posted: after a restart from 1 to 2, the pending tick
    // of 1 finds itself outdated and ends without posting another.
    generation = ++state_->generation;
    state_->enabled = true;
  }
  Schedule(generation, interval, std::move(tick));
}

void MainThreadTimer::Schedule(uint64_t generation, std::chrono::milliseconds interval,
                               std::function<void()> tick) {
  // The posted function can outlive the timer, so it holds the state weakly and checks it before
  // touching `this`.
  std::weak_ptr<State> weak = state_;
  dispatcher_->PostAfter(interval, [this, weak, generation, interval, tick = std::move(tick)]() mutable {
    std::shared_ptr<State> state = weak.lock();
    if (!state || !state->Current(generation)) return;
    tick();
    // The tick may have stopped or restarted the timer (or ended its owner's run).
    if (state->Current(generation)) Schedule(generation, interval, std::move(tick));
  });
}

void MainThreadTimer::Stop() {
  std::lock_guard lock(state_->generation_lock);
  state_->enabled = false;
  ++state_->generation;
}

bool MainThreadTimer::Enabled() const {
  std::lock_guard lock(state_->generation_lock);
  return state_->enabled;
}

// ---- PortalClientBase

PortalClientBase::PortalClientBase(platform::MainThreadDispatcher* dispatcher, pack::LogWriter* log)
    : dispatcher_(dispatcher),
      log_(log),
      module_call_ended_(dispatcher),
      ping_timer_(dispatcher),
      auto_close_timer_(dispatcher) {
  RestartPingTimer();
}

PortalClientBase::~PortalClientBase() {
  StopTimers();
  std::vector<PortalModule*> modules = Modules();
  for (PortalModule* m : modules) m->SetClient(nullptr);
}

void PortalClientBase::StopTimers() {
  ping_timer_.Stop();
  auto_close_timer_.Stop();
}

void PortalClientBase::SetPingGatewayIntervalInSec(int seconds) {
  ping_interval_sec_.store(seconds);
  RestartPingTimer();
}

void PortalClientBase::RestartPingTimer() {
  int seconds = ping_interval_sec_.load();
  if (seconds <= 0) return ping_timer_.Stop();
  ping_timer_.Start(std::chrono::seconds(seconds), [this] { PingTick(); });
}

void PortalClientBase::MarkLoggedIn() {
  // Set before the timer starts, because AutoCloseCheck() does nothing while it is 0.
  login_time_.store(SteadyMs());
  auto_close_timer_.Start(auto_close_check_interval, [this] { AutoCloseCheck(); });
}

void PortalClientBase::MarkLoggedOut() {
  login_time_.store(0);
  auto_close_timer_.Stop();
}

void PortalClientBase::AutoCloseCheck() {
  int minutes = AutoCloseAfter();
  int64_t since = login_time_.load();
  if (minutes <= 0 || since == 0) return;
  bool serving = false;
  for (PortalModule* m : Modules())
    CallModule(m, [&](PortalModule& module) { serving = serving || module.HasActiveSubscribers(); });
  if (serving) return;
  // Time counts from the login, not from when the last subscriber left. With a limit of 10 and
  // auto_close_minute at 60000 ms, a client without subscribers is logged out at the first check
  // later than 600000 ms after login.
  if (SteadyMs() - since <= int64_t(minutes) * auto_close_minute.count()) return;
  // Logging out waits for the connections, which a connection thread must
  // not do: the main thread does it.
  if (dispatcher_ && !dispatcher_->IsMainThread()) {
    // The client may be gone before the main thread gets to this; the weak token has then expired
    // and nothing is touched.
    dispatcher_->Post([this, alive = std::weak_ptr<int>(alive_token_)] {
      if (alive.lock()) SetActive(false);
    });
  } else {
    SetActive(false);
  }
}

std::vector<PortalModule*> PortalClientBase::Modules() const {
  std::lock_guard lock(modules_lock_);
  return modules_.Items();
}

void PortalClientBase::ForEachModule(const std::function<void(PortalModule&)>& op) const {
  // The boundary between the client and its modules: a module that fails on
  // a message loses that message; the other modules, the client and the
  // process go on.
  for (PortalModule* m : Modules()) {
    try {
      CallModule(m, op);
    } catch (const std::exception& e) {
      LogLine("Module " + ModuleName(*m) + " failed (" + e.what() + "); the message to it is dropped");
    } catch (...) {
      LogLine("Module " + ModuleName(*m) + " failed; the message to it is dropped");
    }
  }
}

bool PortalClientBase::CallModule(PortalModule* module, const std::function<void(PortalModule&)>& op) const {
  const std::thread::id self = std::this_thread::get_id();
  {
    // The membership check and the entry in calls_in_flight_ share one lock, so UnregisterModule()
    // either removes the module first, and the call returns false, or sees the call and waits for
    // it.
    std::lock_guard lock(modules_lock_);
    if (!modules_.Contains(module)) return false;
    calls_in_flight_.push_back({module, self});
  }
  // A destructor does the cleanup so that it also happens when `op` throws; an entry left behind
  // would keep UnregisterModule() waiting without end.
  struct CallEnds {
    const PortalClientBase& client;
    PortalModule* module;
    std::thread::id thread;
    ~CallEnds() {
      bool someone_waits;
      {
        std::lock_guard lock(client.modules_lock_);
        auto& calls = client.calls_in_flight_;
        auto it = std::find_if(calls.begin(), calls.end(),
                               [&](const ModuleCall& c) { return c.module == module && c.thread == thread; });
        if (it != calls.end()) calls.erase(it);
        someone_waits = client.module_leave_waits_ > 0;
      }
      // Notified outside the lock, because the waiter's condition takes modules_lock_ itself.
      if (someone_waits) client.module_call_ended_.Notify();
    }
  } ends{*this, module, self};
  op(*module);
  return true;
}

// Needs modules_lock_ held. The calling thread's own calls do not count: a module that unregisters
// from inside its own call would otherwise wait for itself.
bool PortalClientBase::ModuleBusyElsewhere(const PortalModule* module) const {
  const std::thread::id self = std::this_thread::get_id();
  return std::any_of(calls_in_flight_.begin(), calls_in_flight_.end(),
                     [&](const ModuleCall& c) { return c.module == module && c.thread != self; });
}

void PortalClientBase::RegisterModule(PortalModule* module) {
  std::lock_guard lock(modules_lock_);
  modules_.Add(module);
}

void PortalClientBase::UnregisterModule(PortalModule* module) {
  std::unique_lock lock(modules_lock_);
  // Removed first, so that no new call can start while the running ones are waited for.
  modules_.Remove(module);
  if (!ModuleBusyElsewhere(module)) return;
  // A module that leaves while a connection thread is calling it waits for
  // that call, so that it is not destroyed under it. The call may itself be
  // waiting for the main thread: a main thread that waits here keeps running
  // its loop's work.
  ++module_leave_waits_;
  // Ending calls and the condition below both need this lock. The counter was raised under it, so
  // a call that ends from here on sees that it must notify.
  lock.unlock();
  module_call_ended_.Wait(
      [&] {
        std::lock_guard check(modules_lock_);
        return !ModuleBusyElsewhere(module);
      },
      StateSignal::Clock::time_point::max());
  lock.lock();
  --module_leave_waits_;
}

void PortalClientBase::AddNotificationHandler(PortalEventNotification a_handler) {
  std::lock_guard lock(notification_handlers_lock_);
  notification_handlers_.emplace_back(std::move(a_handler));
}

void PortalClientBase::RemoveNotificationHandler(const PortalEventNotification& a_handler) {
  std::lock_guard lock(notification_handlers_lock_);
  auto it = std::find_if(notification_handlers_.begin(), notification_handlers_.end(),
                         [&](const NotificationHandlerContainer& c) { return c.NxEquals(a_handler); });
  // Takes out the first match only; a handler added twice has to be removed twice.
  if (it != notification_handlers_.end()) notification_handlers_.erase(it);
}

std::vector<PortalEventNotification> PortalClientBase::NotificationHandlers() const {
  std::lock_guard lock(notification_handlers_lock_);
  std::vector<PortalEventNotification> handlers;
  for (const auto& c : notification_handlers_) handlers.push_back(c.handler);
  return handlers;
}

void PortalClientBase::DoEventOccured(pack::Connection*, bool, bool, const pack::Value&, PortalModule*,
                                      const std::string&, const std::string&) {}

void PortalClientBase::CallEvent(pack::Connection* sender, const std::string& event_name, bool docall,
                                 const std::function<void()>& event, PortalModule* obj) {
  // An empty event is passed on as an empty function, not as a wrapper, which would look callable
  // and throw std::bad_function_call when run.
  pack::Value none;
  CallEvent(sender, event_name, docall && event,
            event ? std::function<void(pack::Value&)>([&](pack::Value&) { event(); })
                  : std::function<void(pack::Value&)>(),
            none, obj);
}

void PortalClientBase::LogLine(const std::string& text) const {
  if (log_) log_->Write(kPortalClientLogName, text);
}

void PortalClientBase::LogException(const std::string& label, const std::exception& e) const {
  LogLine(label + " Exception! " + typeid(e).name() + ": " + e.what());
}

// ---- stored-parameter lists

bool PortalClientBase::SortedNames::Contains(const std::string& name) const {
  return std::binary_search(names.begin(), names.end(), name, LessNoCase);
}

void PortalClientBase::SortedNames::Insert(const std::string& name) {
  auto it = std::lower_bound(names.begin(), names.end(), name, LessNoCase);
  // Names that differ in case alone are one entry, and the first spelling stays: "Ann" and then
  // "ann" leaves "Ann".
  if (it == names.end() || !pack::SameName(*it, name)) names.insert(it, name);
}

void PortalClientBase::SortedNames::Erase(const std::string& name) {
  auto it = std::lower_bound(names.begin(), names.end(), name, LessNoCase);
  if (it != names.end() && pack::SameName(*it, name)) names.erase(it);
}

PortalClientBase::SortedNames PortalClientBase::MakeSorted(std::vector<std::string> users) {
  SortedNames s;
  for (auto& u : users) s.Insert(u);
  return s;
}

bool PortalClientBase::GRestrictAccess() const {
  std::lock_guard lock(stored_params_lock_);
  return restrict_access_;
}

void PortalClientBase::SetGRestrictAccess(bool value) {
  {
    std::lock_guard lock(stored_params_lock_);
    if (restrict_access_ == value) return;
  }
  // Sent without the lock and before the field changes: if ParamSet() throws, the old value stands
  // and the next call tries again.
  if (gw_store_params) ParamSet(nullptr, portal::kRestrictAccessSetting, pack::Value::Boolean(value));
  std::lock_guard lock(stored_params_lock_);
  restrict_access_ = value;
}

std::vector<std::string> PortalClientBase::GUsers() const {
  std::lock_guard lock(stored_params_lock_);
  return g_users_.names;
}

std::vector<std::string> PortalClientBase::GSuperUsers() const {
  std::lock_guard lock(stored_params_lock_);
  return g_super_users_.names;
}

void PortalClientBase::SetGUsers(std::vector<std::string> users) {
  SortedNames wanted = MakeSorted(std::move(users));
  {
    std::lock_guard lock(stored_params_lock_);
    g_users_ = wanted;
  }
  SyncUserList(portal::kAllowUsersSetting, wanted, old_user_list_);
}

void PortalClientBase::SetGSuperUsers(std::vector<std::string> users) {
  SortedNames wanted = MakeSorted(std::move(users));
  {
    std::lock_guard lock(stored_params_lock_);
    g_super_users_ = wanted;
  }
  SyncUserList("SuperUsers", wanted, old_super_user_list_);
}

// Works out under the lock what changed between `sent` and `wanted`, then, if gw_store_params is
// set, passes it on without the lock. From {ann, bob} to {bob, carol}, carol is added, ann is
// removed and bob causes no call.
void PortalClientBase::SyncUserList(const char* param_name, const SortedNames& wanted, SortedNames& sent) {
  std::vector<std::string> added, removed;
  {
    std::lock_guard lock(stored_params_lock_);
    for (const std::string& raw : wanted.names) {
      std::string name = Trimmed(raw);
      if (name.empty() || sent.Contains(name)) continue;
      added.push_back(name);
      sent.Insert(name);
    }
    for (size_t i = sent.names.size(); i-- > 0;) {
      if (wanted.Contains(sent.names[i])) continue;
      removed.push_back(sent.names[i]);
      sent.names.erase(sent.names.begin() + static_cast<ptrdiff_t>(i));
    }
  }
  if (!gw_store_params) return;
  for (const std::string& name : added) {
    pack::Value v;
    v.NewRecord().SetBoolean(name, true);
    ParamAdd(nullptr, param_name, std::move(v));
  }
  for (const std::string& name : removed) {
    pack::Value v;
    v.NewRecord().SetBoolean(name, false);
    ParamDel(nullptr, param_name, std::move(v));
  }
}

void PortalClientBase::LoadStoredParams(const pack::Record& params) {
  auto names_of = [&](const char* field) {
    SortedNames s;
    if (params.KindOf(field) != pack::ValueKind::kRecord) return s;
    // A name counts by being there with a non-null value; the value itself is not read.
    for (const auto& f : params[field].AsRecord().Fields())
      if (!f.value.IsNull()) s.Insert(f.name);
    return s;
  };
  SortedNames users = names_of(portal::kAllowUsersSetting), supers = names_of("SuperUsers");
  // The kind is checked first; a missing or non-boolean setting reads as unrestricted.
  bool restrict = params.KindOf(portal::kRestrictAccessSetting) == pack::ValueKind::kBoolean &&
                  params.AsBoolean(portal::kRestrictAccessSetting);
  std::lock_guard lock(stored_params_lock_);
  restrict_access_ = restrict;
  // Both copies are set, so the next SetGUsers() sends only what differs from the list loaded
  // here.
  g_users_ = old_user_list_ = users;
  g_super_users_ = old_super_user_list_ = supers;
}

bool PortalClientBase::UserAllowed(const std::string& user) const {
  std::lock_guard lock(stored_params_lock_);
  // Without the restriction everyone passes and the list is not looked at; the lookup ignores
  // case.
  return !restrict_access_ || g_users_.Contains(user);
}

bool PortalClientBase::UserIsSuper(const std::string& user) const {
  std::lock_guard lock(stored_params_lock_);
  return g_super_users_.Contains(user);
}

}  // namespace konvero::portal::client
