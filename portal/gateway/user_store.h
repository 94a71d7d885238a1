// The users known to the gateway: the selected authorization provider, which
// owns the user list and its file, and the stored record of each user.
//
// `users_lock_` guards the selected provider and everything it keeps. It may
// be taken while SubscriptionTable::groups_lock_ is held (to ask who may
// control a host); no other lock is taken while it is held.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pack/value.h"
#include "portal/gateway/authorization_provider.h"

namespace konvero::pack {
class Connection;
}  // namespace konvero::pack

namespace konvero::portal::gateway {

class UserStore {
 public:
  // `gateway` is handed to every provider selected; `default_info_key` is the
  // installation's default key of the user info file.
  UserStore(pack::LogWriter* log, std::string default_info_key, ProviderGateway* gateway);
  ~UserStore();
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  AuthorizationProvider* provider() const;
  // None selects the internal provider again.
  void SetProvider(AuthorizationProvider* provider);
  BuiltInAuthorizationProvider& InternalProvider() { return *internal_provider_; }
  std::string InfoFileName() const;
  void SetInfoFileName(std::string file_name);
  void Load();
  void Save();

  bool IsUser(const std::string& username);
  // Fails unless the user exists.
  void RequireUser(const std::string& username);
  bool Authenticate(pack::Connection* sender, pack::Record& param, const std::string& username,
                    const std::string& password);
  bool Create(pack::Connection* sender, pack::Record& param, const std::string& username,
              const std::string& password);
  bool ChangePassword(pack::Connection* sender, pack::Record& param, const std::string& username,
                      const std::string& old_password, const std::string& new_password);
  bool IsAllowed(const std::string& user1, const std::string& user2, std::string_view operation);
  // A copy of the user's entry in the user list (null when there is none).
  pack::Value EntryOf(const std::string& username);

  // The stored record of an existing user: read (without the password), set,
  // merged into and removed from. "pwd" is never changed here.
  pack::Value Get(const std::string& username);
  void Set(const std::string& username, pack::Record& data);
  void Add(const std::string& username, pack::Record& data);
  void Del(const std::string& username, pack::Record& data);

 private:
  void RequireUserLocked(const std::string& username);
  pack::Record& StoredRecordLocked(const std::string& username);

  ProviderGateway* gateway_;
  const std::unique_ptr<BuiltInAuthorizationProvider> internal_provider_;
  mutable std::mutex users_lock_;  // guards provider_ and the provider's state
  AuthorizationProvider* provider_ = nullptr;
};

}  // namespace konvero::portal::gateway
