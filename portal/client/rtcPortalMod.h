// Portal modules: the base of every feature that plugs into a portal client
// (desktop host, desktop control, ...), the module list, and the holder of
// one event-notification handler.
//
// A client calls every registered module for every client event, every
// notice and every piece of data that arrives, and asks every module for data
// before each "Put". Those calls arrive on the connection thread that
// delivered the answer; a module guards its own state with ModuleStateLock().
#pragma once

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pack/value.h"

namespace konvero {

class TAbsPortalClient;
class TRtcConnection;
class TRtcPModule;

inline constexpr const char* kPortalVersion = "3.70";

// Base of portal clients and modules.
class TRtcPortalComponent {
 public:
  virtual ~TRtcPortalComponent() = default;
  // Read-only; not stored.
  std::string Version_Portal() const { return kPortalVersion; }
  void setVersion_Portal(const std::string&) {}
};

// One observer of portal events: called before and after every event with
// the event's name, the client's login name, the module that raised it (or
// none) and the event's data. Clearing callEvent keeps the client's
// OnEventNotification from running; it never cancels the event itself.
class TPortalEventNotification {
 public:
  using Fn = std::function<void(TRtcConnection* Sender, bool before, const std::string& Event,
                                const std::string& uname, TRtcPModule* Obj, const TRtcValue& Data,
                                bool& callEvent)>;

  TPortalEventNotification() = default;
  // A handler that is a method of an object: equal to another built from the
  // same object and method.
  template <class T>
  TPortalEventNotification(T* object, void (T::*method)(TRtcConnection*, bool, const std::string&,
                                                        const std::string&, TRtcPModule*, const TRtcValue&,
                                                        bool&))
      : object_(object), code_(MethodCode(method)), fn_([object, method](auto&&... args) {
          (object->*method)(std::forward<decltype(args)>(args)...);
        }) {}
  // Any callable, told apart from others by the identity the caller gives it.
  TPortalEventNotification(const void* identity, Fn fn) : object_(identity), fn_(std::move(fn)) {}

  explicit operator bool() const { return static_cast<bool>(fn_); }
  // Same code and same object.
  bool SameAs(const TPortalEventNotification& other) const {
    return object_ == other.object_ && code_ == other.code_;
  }
  void operator()(TRtcConnection* Sender, bool before, const std::string& Event, const std::string& uname,
                  TRtcPModule* Obj, const TRtcValue& Data, bool& callEvent) const {
    if (fn_) fn_(Sender, before, Event, uname, Obj, Data, callEvent);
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
class TnxpNotificationHandlerContainer {
 public:
  explicit TnxpNotificationHandlerContainer(TPortalEventNotification handler) : Handler(std::move(handler)) {}
  bool nxEquals(const TPortalEventNotification& aHandler) const { return Handler.SameAs(aHandler); }

  TPortalEventNotification Handler;
};

// Modules referred to, never owned. Not synchronised: its holder guards it.
class TRtcPModuleList {
 public:
  // A module already in the list moves to the end.
  void Add(TRtcPModule* module);
  void Remove(TRtcPModule* module);
  void RemoveAll() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  // Raises std::out_of_range("TRtcPModuleList.Get returned NIL") outside 0..Count-1.
  TRtcPModule* Get(int index) const;
  bool Contains(const TRtcPModule* module) const;
  const std::vector<TRtcPModule*>& Items() const { return items_; }

 private:
  std::vector<TRtcPModule*> items_;
};

class TRtcPModule : public TRtcPortalComponent {
 public:
  using TRtcPModuleUserAccessEvent = std::function<void(TRtcPModule& Sender, const std::string& user, bool& Allow)>;
  using TRtcPModuleUserEvent = std::function<void(TRtcPModule& Sender, const std::string& user)>;

  TRtcPModule() = default;
  // Unlinks every linked module and leaves the client. A subclass whose
  // operations touch its own members sets Client(nullptr) in its own
  // destructor, so that no client thread calls into a half-destroyed module.
  ~TRtcPModule() override;
  TRtcPModule(const TRtcPModule&) = delete;
  TRtcPModule& operator=(const TRtcPModule&) = delete;

  TAbsPortalClient* Client() const;
  // Leaves the old client's module list and joins the end of the new one's.
  void setClient(TAbsPortalClient* client);

  bool HasActiveSubscribers() const { return ActiveSubscriberCount() > 0; }

  // ---- called by the client (on the thread that delivered the answer)
  // Forgets every subscriber.
  virtual void ResetSubscribers();
  // A linked module is being destroyed: drop it (RemModule) and any reference to it.
  virtual void ModuleRemoved(TRtcPModule& Module);
  virtual bool WantsToSend(TRtcConnection* Sender);
  virtual void PrepareSend(TRtcConnection* Sender);
  // Hands the module's data to the client (SendToUser, SendToMyGroup, or SendPing).
  virtual void ExecuteSend(TRtcConnection* Sender);
  virtual void HandleLogIn(TRtcConnection* Sender);
  virtual void HandleLogOut(TRtcConnection* Sender);
  virtual void HandleError(TRtcConnection* Sender, const TRtcValue& Data);
  virtual void HandleFatalError(TRtcConnection* Sender, const TRtcValue& Data);
  virtual void HandleStart(TRtcConnection* Sender, const TRtcValue& Data);
  virtual void HandleParams(TRtcConnection* Sender, const TRtcValue& Data);
  virtual void BeginReceive(TRtcConnection* Sender);
  virtual void HandleUserLoggedIn(TRtcConnection* Sender, const std::string& User);
  virtual void HandleUserLoggedOut(TRtcConnection* Sender, const std::string& User);
  virtual void HandleUserJoinedMyGroup(TRtcConnection* Sender, const std::string& Group, const std::string& User);
  virtual void HandleUserLeftMyGroup(TRtcConnection* Sender, const std::string& Group, const std::string& User);
  virtual void HandleJoinedUsersGroup(TRtcConnection* Sender, const std::string& Group, const std::string& User);
  virtual void HandleLeftUsersGroup(TRtcConnection* Sender, const std::string& Group, const std::string& User);
  virtual void HandleUserData(TRtcConnection* Sender, const std::string& User, const TRtcFunctionInfo& Data);
  virtual void EndReceive(TRtcConnection* Sender);

  // ---- linked modules
  void AddModule(TRtcPModule* Module);
  void RemModule(TRtcPModule* Module);
  int LinkedModuleCount() const;

  // ---- subscribers (users this module serves)
  bool SubscriberActive(const std::string& user) const;
  // True when the mark changed.
  bool SetSubscriberActive(const std::string& user, bool on);
  int ActiveSubscriberCount() const;

  // ---- events, delivered through the client's rules (log, notification
  // handlers, main thread with AutoSyncEvents); nothing happens without a client.
  void CallEvent(TRtcConnection* Sender, const std::string& EventName, const std::function<void(TRtcValue&)>& Event,
                 TRtcValue& Data);
  void CallEvent(TRtcConnection* Sender, const std::string& EventName, const std::function<void()>& Event);
  // "NewUser" / "OldUser" with Data = the user's name as text.
  void FireNewUser(TRtcConnection* Sender, const std::string& user);
  void FireOldUser(TRtcConnection* Sender, const std::string& user);
  // "QueryAccess": true unless the OnQueryAccess handler says no.
  bool FireQueryAccess(TRtcConnection* Sender, const std::string& user);

 protected:
  // Guards the subscribers and the linked modules; subclasses keep their own
  // state under it too. Never held while the client is called.
  std::recursive_mutex& ModuleStateLock() const { return moduleStateLock_; }

  TRtcPModuleUserAccessEvent FOnQueryAccess;  // published by subclasses as OnQueryAccess
  TRtcPModuleUserEvent FOnNewUser;            // ... as OnUserJoined
  TRtcPModuleUserEvent FOnOldUser;            // ... as OnUserLeft

 private:
  mutable std::recursive_mutex moduleStateLock_;  // guards everything below
  TAbsPortalClient* client_ = nullptr;
  TRtcPModuleList FModules;
  TRtcRecord FSubscribers;  // user name -> Boolean
  int FSubscriberCnt = 0;
};

}  // namespace konvero
