/*
 * Links portal modules to one client and to each other, keeps track of which users subscribe to a
 * module, and passes user events to application handlers through the client. Two locks split the
 * state: links_lock_ guards the client pointer and the linked modules, subscribers_lock_ guards
 * the subscriber marks and their count. Calls to the client or to another module are made after
 * the lock is released. Events take effect only while a client is set, since CallEvent does
 * nothing without one.
 */
#include "portal/client/portal_module.h"

#include <algorithm>
#include <stdexcept>

#include "portal/client/portal_client.h"

namespace konvero::portal::client {

// ---- PortalModuleList

void PortalModuleList::Add(PortalModule* module) {
  // Removing first keeps each pointer unique and moves a re-added module to the end: adding A to
  // [A, B] gives [B, A].
  Remove(module);
  items_.push_back(module);
}

void PortalModuleList::Remove(PortalModule* module) {
  // Keeps the order of the remaining entries; a module that is not in the list changes nothing.
  items_.erase(std::remove(items_.begin(), items_.end(), module), items_.end());
}

PortalModule* PortalModuleList::Get(int index) const {
  // Valid indexes run from 0 to Count() - 1, so an empty list throws for every index.
  if (index < 0 || index >= Count()) throw std::out_of_range("PortalModuleList.Get returned NIL");
  return items_[static_cast<size_t>(index)];
}

bool PortalModuleList::Contains(const PortalModule* module) const {
  return std::find(items_.begin(), items_.end(), module) != items_.end();
}

// ---- PortalModule

PortalModule::~PortalModule() {
  // Each linked module is told and dropped; a module that forgets to unlink
  // itself cannot keep this loop going.
  for (;;) {
    PortalModule* linked = nullptr;
    {
      std::lock_guard lock(links_lock_);
      if (modules_.Count() == 0) break;
      linked = modules_.Get(0);
    }
    // Called with links_lock_ released, because the linked module may call back into this one, for
    // instance to unlink itself. RemModule then does no harm if the entry is already gone.
    linked->ModuleRemoved(*this);
    RemModule(linked);
  }
  SetClient(nullptr);
}

PortalClientBase* PortalModule::Client() const {
  std::lock_guard lock(links_lock_);
  return client_;
}

void PortalModule::SetClient(PortalClientBase* client) {
  PortalClientBase* old = nullptr;
  {
    std::lock_guard lock(links_lock_);
    // Setting the same client again must stop here, or the module would be unregistered and
    // registered anew.
    if (client_ == client) return;
    old = client_;
    client_ = client;
  }
  // Both calls run outside the lock, so a client that asks for Client() meanwhile does not block
  // on it. By then Client() already returns the new value, even while the old client is
  // unregistering this module.
  if (old) old->UnregisterModule(this);
  if (client) client->RegisterModule(this);
}

void PortalModule::ResetSubscribers() {
  // Marks and count are cleared under one lock, so no reader sees one without the other.
  std::lock_guard lock(subscribers_lock_);
  subscribers_.Clear();
  subscriber_cnt_ = 0;
}

void PortalModule::ModuleRemoved(PortalModule& module) {
  RemModule(&module);
}
bool PortalModule::WantsToSend(pack::Connection*) {
  return false;
}
void PortalModule::PrepareSend(pack::Connection*) {}
void PortalModule::ExecuteSend(pack::Connection*) {}
void PortalModule::HandleLogIn(pack::Connection*) {}
void PortalModule::HandleLogOut(pack::Connection*) {}
void PortalModule::HandleError(pack::Connection*, const pack::Value&) {}
void PortalModule::HandleFatalError(pack::Connection*, const pack::Value&) {}
void PortalModule::HandleStart(pack::Connection*, const pack::Value&) {}
void PortalModule::HandleParams(pack::Connection*, const pack::Value&) {}
void PortalModule::BeginReceive(pack::Connection*) {}
void PortalModule::HandleUserLoggedIn(pack::Connection*, const std::string&) {}
void PortalModule::HandleUserLoggedOut(pack::Connection*, const std::string&) {}
void PortalModule::HandleUserJoinedMyGroup(pack::Connection*, const std::string&, const std::string&) {}
void PortalModule::HandleUserLeftMyGroup(pack::Connection*, const std::string&, const std::string&) {}
void PortalModule::HandleFullPictureRequest(pack::Connection*, const std::string&) {}
// Falls back to the full picture for the same sender and user, so a module with no shorter answer
// needs just that one handler.
void PortalModule::HandleCatchUpRequest(pack::Connection* sender, const std::string& user) {
  HandleFullPictureRequest(sender, user);
}
void PortalModule::HandleReconnected(pack::Connection*) {}
void PortalModule::HandleJoinedUsersGroup(pack::Connection*, const std::string&, const std::string&) {}
void PortalModule::HandleLeftUsersGroup(pack::Connection*, const std::string&, const std::string&) {}
void PortalModule::HandleUserData(pack::Connection*, const std::string&, const pack::FunctionCall&) {}
void PortalModule::EndReceive(pack::Connection*) {}

void PortalModule::AddModule(PortalModule* module) {
  std::lock_guard lock(links_lock_);
  // Records the link on this side only; the destructor notifies just the modules held in this
  // list.
  modules_.Add(module);
}

void PortalModule::RemModule(PortalModule* module) {
  std::lock_guard lock(links_lock_);
  modules_.Remove(module);
}

int PortalModule::LinkedModuleCount() const {
  std::lock_guard lock(links_lock_);
  return modules_.Count();
}

bool PortalModule::SubscriberActive(const std::string& user) const {
  std::lock_guard lock(subscribers_lock_);
  return subscribers_[user].Kind() == pack::ValueKind::kBoolean && subscribers_[user].AsBoolean();
}

// Returns true only if the user's state changed, so repeated calls do not disturb the count. A
// user without a boolean mark counts as inactive.
bool PortalModule::SetSubscriberActive(const std::string& user, bool on) {
  std::lock_guard lock(subscribers_lock_);
  const pack::Value& mark = subscribers_[user];
  bool marked = mark.Kind() == pack::ValueKind::kBoolean && mark.AsBoolean();
  if (marked == on) return false;
  if (on) {
    subscribers_.SetBoolean(user, true);
    ++subscriber_cnt_;
  } else if (subscriber_cnt_ <= 1) {
    // The last active user is leaving, so the false marks of earlier leavers go too. With A and B
    // active, turning A off stores false and leaves a count of 1; turning B off then empties the
    // whole set.
    subscribers_.Clear();
    subscriber_cnt_ = 0;
  } else {
    subscribers_.SetBoolean(user, false);
    --subscriber_cnt_;
  }
  return true;
}

int PortalModule::ActiveSubscriberCount() const {
  std::lock_guard lock(subscribers_lock_);
  return subscriber_cnt_;
}

std::vector<std::string> PortalModule::ActiveSubscribers() const {
  std::lock_guard lock(subscribers_lock_);
  std::vector<std::string> names;
  // Users switched off can remain with a false mark, so names are filtered by value and not by
  // presence.
  for (const auto& field : subscribers_.Fields())
    if (field.value.Kind() == pack::ValueKind::kBoolean && field.value.AsBoolean())
      names.push_back(field.name);
  return names;
}

void PortalModule::CallEvent(pack::Connection* sender, const std::string& event_name,
                             const std::function<void(pack::Value&)>& event, pack::Value& data) {
  // The pointer is fetched once, under the lock, and the call is made without it. The boolean
  // tells the client whether a handler exists; the client is called either way.
  if (PortalClientBase* client = Client())
    client->CallEvent(sender, event_name, static_cast<bool>(event), event, data, this);
}

void PortalModule::CallEvent(pack::Connection* sender, const std::string& event_name,
                             const std::function<void()>& event) {
  if (PortalClientBase* client = Client())
    client->CallEvent(sender, event_name, static_cast<bool>(event), event, this);
}

void PortalModule::FireNewUser(pack::Connection* sender, const std::string& user) {
  pack::Value data = pack::Value::Text(user);
  // The lambda uses this local copy and user by reference, so it must not run after CallEvent has
  // returned.
  auto handler = on_new_user_;
  CallEvent(sender, "NewUser",
            handler ? std::function<void(pack::Value&)>([&](pack::Value&) { handler(*this, user); })
                    : std::function<void(pack::Value&)>(),
            data);
}

void PortalModule::FireOldUser(pack::Connection* sender, const std::string& user) {
  pack::Value data = pack::Value::Text(user);
  auto handler = on_old_user_;
  CallEvent(sender, "OldUser",
            handler ? std::function<void(pack::Value&)>([&](pack::Value&) { handler(*this, user); })
                    : std::function<void(pack::Value&)>(),
            data);
}

bool PortalModule::FireQueryAccess(pack::Connection* sender, const std::string& user) {
  // With no client or no handler there is nobody to ask, and access is granted.
  if (!Client() || !on_query_access_) return true;
  pack::Value data = pack::Value::Text(user);
  auto handler = on_query_access_;
  CallEvent(
      sender, "QueryAccess",
      [&](pack::Value& d) {
        // A handler that leaves allow untouched grants access; it has to set false to refuse.
        bool allow = true;
        handler(*this, user, allow);
        // The answer replaces the user name in data. If the lambda never runs, data is still text
        // and the check after the call yields false.
        d = pack::Value::Boolean(allow);
      },
      data);
  // A handler that could not run (the main thread went away) grants nothing.
  return data.Kind() == pack::ValueKind::kBoolean && data.AsBoolean();
}

}  // namespace konvero::portal::client
