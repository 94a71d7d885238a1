/*
 * Implements the base behaviour of portal modules: membership in a client, links to other modules,
 * the set of active subscribers and the raising of events through the client. One recursive lock
 * guards the client pointer, links and subscribers, but it is released before a client or a linked
 * module is called. Events read the client pointer once under that lock and then hand the handler
 * to the client, which decides how to run it. The virtual handlers are neutral defaults for
 * subclasses to override.
 */
#include "portal/client/rtcPortalMod.h"

#include <algorithm>
#include <stdexcept>

#include "portal/client/rtcPortalCli.h"

namespace konvero {

// ---- TRtcPModuleList

void TRtcPModuleList::Add(TRtcPModule* module) {
  // Removing first keeps a pointer in the list at most once: adding A to [A, B] gives [B, A], and
  // the count stays 2.
  Remove(module);
  items_.push_back(module);
}

void TRtcPModuleList::Remove(TRtcPModule* module) {
  items_.erase(std::remove(items_.begin(), items_.end(), module), items_.end());
}

TRtcPModule* TRtcPModuleList::Get(int index) const {
  if (index < 0 || index >= Count()) throw std::out_of_range("TRtcPModuleList.Get returned NIL");
  return items_[static_cast<size_t>(index)];
}

bool TRtcPModuleList::Contains(const TRtcPModule* module) const {
  return std::find(items_.begin(), items_.end(), module) != items_.end();
}

// ---- TRtcPModule

TRtcPModule::~TRtcPModule() {
  // Each linked module is told and dropped; a module that forgets to unlink
  // itself cannot keep this loop going.
  for (;;) {
    TRtcPModule* linked = nullptr;
    {
      std::lock_guard lock(moduleStateLock_);
      if (FModules.Count() == 0) break;
      linked = FModules.Get(0);
    }
    // Called without the lock, because the linked module takes its own lock to drop this one.
    // RemModule then shortens the list whatever the other module did, so each pass makes progress.
    linked->ModuleRemoved(*this);
    RemModule(linked);
  }
  // Does nothing if a subclass destructor has already cleared the client, as setClient returns for
  // an unchanged pointer.
  setClient(nullptr);
}

TAbsPortalClient* TRtcPModule::Client() const {
  std::lock_guard lock(moduleStateLock_);
  return client_;
}

// The pointer is swapped under the lock, but both clients are called after its release. During
// UnregisterModule, Client() therefore already returns the new client, or null when the module is
// only leaving.
void TRtcPModule::setClient(TAbsPortalClient* client) {
  TAbsPortalClient* old = nullptr;
  {
    std::lock_guard lock(moduleStateLock_);
    if (client_ == client) return;
    old = client_;
    client_ = client;
  }
  if (old) old->UnregisterModule(this);
  if (client) client->RegisterModule(this);
}

// Marks and counter are cleared under one lock so that they always agree. No OldUser event is
// raised for the forgotten users.
void TRtcPModule::ResetSubscribers() {
  std::lock_guard lock(moduleStateLock_);
  FSubscribers.clear();
  FSubscriberCnt = 0;
}

void TRtcPModule::ModuleRemoved(TRtcPModule& Module) { RemModule(&Module); }
// A module that overrides none of these never asks to send and ignores every notice and all data.
bool TRtcPModule::WantsToSend(TRtcConnection*) { return false; }
void TRtcPModule::PrepareSend(TRtcConnection*) {}
void TRtcPModule::ExecuteSend(TRtcConnection*) {}
void TRtcPModule::HandleLogIn(TRtcConnection*) {}
void TRtcPModule::HandleLogOut(TRtcConnection*) {}
void TRtcPModule::HandleError(TRtcConnection*, const TRtcValue&) {}
void TRtcPModule::HandleFatalError(TRtcConnection*, const TRtcValue&) {}
void TRtcPModule::HandleStart(TRtcConnection*, const TRtcValue&) {}
void TRtcPModule::HandleParams(TRtcConnection*, const TRtcValue&) {}
void TRtcPModule::BeginReceive(TRtcConnection*) {}
void TRtcPModule::HandleUserLoggedIn(TRtcConnection*, const std::string&) {}
void TRtcPModule::HandleUserLoggedOut(TRtcConnection*, const std::string&) {}
void TRtcPModule::HandleUserJoinedMyGroup(TRtcConnection*, const std::string&, const std::string&) {}
void TRtcPModule::HandleUserLeftMyGroup(TRtcConnection*, const std::string&, const std::string&) {}
void TRtcPModule::HandleJoinedUsersGroup(TRtcConnection*, const std::string&, const std::string&) {}
void TRtcPModule::HandleLeftUsersGroup(TRtcConnection*, const std::string&, const std::string&) {}
void TRtcPModule::HandleUserData(TRtcConnection*, const std::string&, const TRtcFunctionInfo&) {}
void TRtcPModule::EndReceive(TRtcConnection*) {}

void TRtcPModule::AddModule(TRtcPModule* Module) {
  std::lock_guard lock(moduleStateLock_);
  FModules.Add(Module);
}

void TRtcPModule::RemModule(TRtcPModule* Module) {
  std::lock_guard lock(moduleStateLock_);
  FModules.Remove(Module);
}

int TRtcPModule::LinkedModuleCount() const {
  std::lock_guard lock(moduleStateLock_);
  return FModules.Count();
}

bool TRtcPModule::SubscriberActive(const std::string& user) const {
  std::lock_guard lock(moduleStateLock_);
  // An entry that holds no Boolean counts as inactive, just like one marked false.
  return FSubscribers[user].kind() == ValueKind::Boolean && FSubscribers[user].asBoolean();
}

// FSubscriberCnt must equal the number of true marks, so it moves only when a mark really changes.
// With A and B active, switching A off stores false and leaves a count of 1; switching B off then
// clears the whole record, including A's old false mark, and sets the count to 0.
bool TRtcPModule::SetSubscriberActive(const std::string& user, bool on) {
  std::lock_guard lock(moduleStateLock_);
  const TRtcValue& mark = FSubscribers[user];
  bool marked = mark.kind() == ValueKind::Boolean && mark.asBoolean();
  if (marked == on) return false;
  if (on) {
    FSubscribers.setBoolean(user, true);
    ++FSubscriberCnt;
  } else if (FSubscriberCnt <= 1) {
    FSubscribers.clear();
    FSubscriberCnt = 0;
  } else {
    FSubscribers.setBoolean(user, false);
    --FSubscriberCnt;
  }
  return true;
}

int TRtcPModule::ActiveSubscriberCount() const {
  std::lock_guard lock(moduleStateLock_);
  return FSubscriberCnt;
}

void TRtcPModule::CallEvent(TRtcConnection* Sender, const std::string& EventName,
                            const std::function<void(TRtcValue&)>& Event, TRtcValue& Data) {
  // The client is called even when Event is empty; the flag tells it whether there is a handler to
  // run.
  if (TAbsPortalClient* client = Client())
    client->CallEvent(Sender, EventName, static_cast<bool>(Event), Event, Data, this);
}

void TRtcPModule::CallEvent(TRtcConnection* Sender, const std::string& EventName, const std::function<void()>& Event) {
  if (TAbsPortalClient* client = Client()) client->CallEvent(Sender, EventName, static_cast<bool>(Event), Event, this);
}

void TRtcPModule::FireNewUser(TRtcConnection* Sender, const std::string& user) {
  TRtcValue data = TRtcValue::Text(user);
  auto handler = FOnNewUser;
  // Without a handler an empty function is passed, so the event still reaches the client under its
  // name.
  CallEvent(Sender, "NewUser", handler ? std::function<void(TRtcValue&)>([&](TRtcValue&) { handler(*this, user); })
                                       : std::function<void(TRtcValue&)>(),
            data);
}

void TRtcPModule::FireOldUser(TRtcConnection* Sender, const std::string& user) {
  TRtcValue data = TRtcValue::Text(user);
  auto handler = FOnOldUser;
  CallEvent(Sender, "OldUser", handler ? std::function<void(TRtcValue&)>([&](TRtcValue&) { handler(*this, user); })
                                       : std::function<void(TRtcValue&)>(),
            data);
}

// Without a client or a handler nobody can object, so access is granted. Otherwise data starts as
// the user's name in text and becomes a Boolean only when the handler has run, which is how the
// last line tells an answer from a call that never happened.
bool TRtcPModule::FireQueryAccess(TRtcConnection* Sender, const std::string& user) {
  if (!Client() || !FOnQueryAccess) return true;
  TRtcValue data = TRtcValue::Text(user);
  auto handler = FOnQueryAccess;
  CallEvent(Sender, "QueryAccess",
            [&](TRtcValue& d) {
              // Starts as true, so a handler that leaves the flag alone grants access.
              bool allow = true;
              handler(*this, user, allow);
              d = TRtcValue::Boolean(allow);
            },
            data);
  // A handler that could not run (the main thread went away) grants nothing.
  return data.kind() == ValueKind::Boolean && data.asBoolean();
}

}  // namespace konvero
