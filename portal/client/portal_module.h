// Portal modules: the base of every feature that plugs into a portal client
// (desktop host, desktop control, ...), the module list, and the holder of
// one event-notification handler.
//
// A client calls every registered module for every client event, every
// notice and every piece of data that arrives, and asks every module for data
// before each "Put". Those calls arrive on the connection thread that
// delivered the answer; a module guards its own state with ModuleStateLock(), and the
// base class its links and subscribers with locks of their own.
#pragma once

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pack/value.h"

namespace konvero::pack {
class Connection;
}  // namespace konvero::pack

namespace konvero::portal::client {

class PortalClientBase;
class PortalModule;

inline constexpr const char* kPortalVersion = "3.70";

// Base of portal clients and modules.
class PortalComponent {
 public:
  virtual ~PortalComponent() = default;
  // Read-only; not stored.
  std::string VersionPortal() const { return kPortalVersion; }
  void SetVersionPortal(const std::string&) {}
};

// One observer of portal events: called before and after every event with
// the event's name, the client's login name, the module that raised it (or
// none) and the event's data. Clearing call_event keeps the client's
// OnEventNotification from running; it never cancels the event itself.
class PortalEventNotification {
 public:
  using Fn = std::function<void(pack::Connection* sender, bool before, const std::string& event,
                                const std::string& uname, PortalModule* obj, const pack::Value& data,
                                bool& call_event)>;

  PortalEventNotification() = default;
  // A handler that is a method of an object: equal to another built from the
  // same object and method.
  template <class T>
  PortalEventNotification(T* object,
                          void (T::*method)(pack::Connection*, bool, const std::string&, const std::string&,
                                            PortalModule*, const pack::Value&, bool&))
      : object_(object),
        code_(MethodCode(method)),
        fn_([object, method](auto&&... args) { (object->*method)(std::forward<decltype(args)>(args)...); }) {}
  // Any callable, told apart from others by the identity the caller gives it.
  PortalEventNotification(const void* identity, Fn fn) : object_(identity), fn_(std::move(fn)) {}

  explicit operator bool() const { return static_cast<bool>(fn_); }
  // Same code and same object.
  bool SameAs(const PortalEventNotification& other) const {
    return object_ == other.object_ && code_ == other.code_;
  }
  void operator()(pack::Connection* sender, bool before, const std::string& event, const std::string& uname,
                  PortalModule* obj, const pack::Value& data, bool& call_event) const {
    if (fn_) fn_(sender, before, event, uname, obj, data, call_event);
  }

 private:
  template <class M>
  static std::string MethodCode(M method) {
    std::string bytes(sizeof method, '\0');
    std::memcpy(bytes.data(), &method, sizeof method);
    return bytes;
  }

  const void* object_ = nullptr;
  std::string code_;  // the bytes of the method pointer; empty for plain callables
  Fn fn_;
};

// Holds one notification handler in the client's list.
class NotificationHandlerContainer {
 public:
  explicit NotificationHandlerContainer(PortalEventNotification handler) : handler(std::move(handler)) {}
  bool NxEquals(const PortalEventNotification& a_handler) const { return handler.SameAs(a_handler); }

  PortalEventNotification handler;
};

// Modules referred to, never owned. Not synchronised: its holder guards it.
class PortalModuleList {
 public:
  // A module already in the list moves to the end.
  void Add(PortalModule* module);
  void Remove(PortalModule* module);
  void RemoveAll() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  // Raises std::out_of_range("PortalModuleList.Get returned NIL") outside 0..Count-1.
  PortalModule* Get(int index) const;
  bool Contains(const PortalModule* module) const;
  const std::vector<PortalModule*>& Items() const { return items_; }

 private:
  std::vector<PortalModule*> items_;
};

class PortalModule : public PortalComponent {
 public:
  using ModuleUserAccessEvent =
      std::function<void(PortalModule& sender, const std::string& user, bool& allow)>;
  using ModuleUserEvent = std::function<void(PortalModule& sender, const std::string& user)>;

  PortalModule() = default;
  // Unlinks every linked module and leaves the client. A subclass whose
  // operations touch its own members sets Client(nullptr) in its own
  // destructor, so that no client thread calls into a half-destroyed module.
  ~PortalModule() override;
  PortalModule(const PortalModule&) = delete;
  PortalModule& operator=(const PortalModule&) = delete;

  PortalClientBase* Client() const;
  // Leaves the old client's module list and joins the end of the new one's.
  void SetClient(PortalClientBase* client);

  bool HasActiveSubscribers() const { return ActiveSubscriberCount() > 0; }

  // ---- called by the client (on the thread that delivered the answer)
  // Forgets every subscriber.
  virtual void ResetSubscribers();
  // A linked module is being destroyed: drop it (RemModule) and any reference to it.
  virtual void ModuleRemoved(PortalModule& module);
  virtual bool WantsToSend(pack::Connection* sender);
  virtual void PrepareSend(pack::Connection* sender);
  // Hands the module's data to the client (SendToUser, SendToMyGroup, or SendPing).
  virtual void ExecuteSend(pack::Connection* sender);
  virtual void HandleLogIn(pack::Connection* sender);
  virtual void HandleLogOut(pack::Connection* sender);
  virtual void HandleError(pack::Connection* sender, const pack::Value& data);
  virtual void HandleFatalError(pack::Connection* sender, const pack::Value& data);
  virtual void HandleStart(pack::Connection* sender, const pack::Value& data);
  virtual void HandleParams(pack::Connection* sender, const pack::Value& data);
  virtual void BeginReceive(pack::Connection* sender);
  virtual void HandleUserLoggedIn(pack::Connection* sender, const std::string& user);
  virtual void HandleUserLoggedOut(pack::Connection* sender, const std::string& user);
  virtual void HandleUserJoinedMyGroup(pack::Connection* sender, const std::string& group,
                                       const std::string& user);
  virtual void HandleUserLeftMyGroup(pack::Connection* sender, const std::string& group,
                                     const std::string& user);
  virtual void HandleJoinedUsersGroup(pack::Connection* sender, const std::string& group,
                                      const std::string& user);
  virtual void HandleLeftUsersGroup(pack::Connection* sender, const std::string& group,
                                    const std::string& user);
  virtual void HandleUserData(pack::Connection* sender, const std::string& user,
                              const pack::FunctionCall& data);
  // The gateway dropped screen updates this client sent to `user` (a slow receiver): the module
  // that sends pictures sends that user a whole one.
  virtual void HandleFullPictureRequest(pack::Connection* sender, const std::string& user);
  // The gateway coalesced the screen updates this client sent to `user`, which fell behind, and
  // drops the next ones until this client sends `user` anything of its own: the module that sends
  // pictures sends that user the screen as it is now where it changed since that user was last
  // brought up to date. By default, a full picture request.
  virtual void HandleCatchUpRequest(pack::Connection* sender, const std::string& user);
  // The client's connection to the gateway came back after a loss, in the same login: the groups
  // stand, but what was under way when it broke may be lost (the module that sends pictures
  // sends every viewer a whole one).
  virtual void HandleReconnected(pack::Connection* sender);
  virtual void EndReceive(pack::Connection* sender);

  // ---- linked modules
  void AddModule(PortalModule* module);
  void RemModule(PortalModule* module);
  int LinkedModuleCount() const;

  // ---- subscribers (users this module serves)
  bool SubscriberActive(const std::string& user) const;
  // True when the mark changed.
  bool SetSubscriberActive(const std::string& user, bool on);
  int ActiveSubscriberCount() const;
  // The names of the active subscribers.
  std::vector<std::string> ActiveSubscribers() const;

  // ---- events, delivered through the client's rules (log, notification
  // handlers, main thread with AutoSyncEvents); nothing happens without a client.
  void CallEvent(pack::Connection* sender, const std::string& event_name,
                 const std::function<void(pack::Value&)>& event, pack::Value& data);
  void CallEvent(pack::Connection* sender, const std::string& event_name, const std::function<void()>& event);
  // "NewUser" / "OldUser" with Data = the user's name as text.
  void FireNewUser(pack::Connection* sender, const std::string& user);
  void FireOldUser(pack::Connection* sender, const std::string& user);
  // "QueryAccess": true unless the OnQueryAccess handler says no.
  bool FireQueryAccess(pack::Connection* sender, const std::string& user);

 protected:
  // Guards what a subclass keeps of its own. The base class never takes it, so a subclass may
  // read and mark its subscribers and links while holding it; never held while the client or an
  // event handler is called.
  std::mutex& ModuleStateLock() const { return module_state_lock_; }

  ModuleUserAccessEvent on_query_access_;  // published by subclasses as OnQueryAccess
  ModuleUserEvent on_new_user_;            // ... as OnUserJoined
  ModuleUserEvent on_old_user_;            // ... as OnUserLeft

 private:
  mutable std::mutex module_state_lock_;
  mutable std::mutex links_lock_;  // guards client_ and modules_
  PortalClientBase* client_ = nullptr;
  PortalModuleList modules_;
  mutable std::mutex subscribers_lock_;  // guards subscribers_ and subscriber_cnt_
  pack::Record subscribers_;             // user name -> Boolean
  int subscriber_cnt_ = 0;
};

}  // namespace konvero::portal::client
