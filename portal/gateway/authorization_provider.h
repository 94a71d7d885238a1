// Authorization providers: who may log in to the gateway, with which
// password, and each user's stored record.
//
// The built-in provider accepts everybody: the first login of a name creates
// the user with the password it gave; later logins of that name must give the
// same password. Passwords are kept as Argon2id hashes, never in the clear.
// The users can be saved to and loaded from a user info file: the text form of
// `UserList`, or that text enciphered, followed by its 4-byte little-endian
// length and "@KVR@".
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "pack/password_hash.h"
#include "pack/value.h"

namespace konvero::pack {
class Connection;
class LogWriter;
}  // namespace konvero::pack

namespace konvero::portal::gateway {

// Raised by a provider's DoError; the gateway hands the text to the caller.
class AuthorizationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a provider needs of the gateway that uses it.
class ProviderGateway {
 public:
  virtual bool WriteLog() const = 0;

 protected:
  ~ProviderGateway() = default;
};

// The log that the provider's own lines go to.
inline constexpr const char* kProviderLogName = "Gateway";

class AuthorizationProvider {
 public:
  explicit AuthorizationProvider(pack::LogWriter* log) : log_(log) {}
  virtual ~AuthorizationProvider() = default;
  AuthorizationProvider(const AuthorizationProvider&) = delete;
  AuthorizationProvider& operator=(const AuthorizationProvider&) = delete;

  const std::string& ConnectionString() const { return connection_string_; }
  void SetConnectionString(std::string value) { DoSetConnectionString(std::move(value)); }
  bool encrypt = false;

  pack::Record& UserList() { return user_list_; }
  const pack::Record& UserList() const { return user_list_; }

  ProviderGateway* Gateway() const { return gateway_; }
  void SetGateway(ProviderGateway* gateway) { gateway_ = gateway; }

  // Called by the gateway with its lock held. Every false answer of the
  // built-in provider ends in AuthorizationError with the reason.
  bool IsUser(std::string_view a_user_name);
  bool CreateNewUser(pack::Connection* sender, pack::Record& param, std::string_view a_username,
                     std::string_view a_password);
  bool AuthenticateUser(pack::Connection* sender, pack::Record& param, std::string_view a_username,
                        std::string_view a_password);
  bool IsAllowed(std::string_view a_user1, std::string_view a_user2, std::string_view a_operation,
                 bool throw_error);
  bool ChangePassword(pack::Connection* sender, pack::Record& param, std::string_view a_username,
                      std::string_view a_old_password, std::string_view a_new_password, bool throw_error);
  bool Load();
  bool Save();

 protected:
  // Writes the text to the log when the gateway's WriteLog is on, then raises it.
  [[noreturn]] virtual void DoError(const std::string& text);
  virtual void DoSetConnectionString(std::string value) { connection_string_ = std::move(value); }
  virtual bool DoLoad() = 0;
  virtual bool DoSave() = 0;
  virtual bool DoIsUser(std::string_view a_user_name) = 0;
  virtual bool DoCreateNewUser(pack::Connection* sender, pack::Record& param, std::string_view a_username,
                               std::string_view a_password) = 0;
  virtual bool DoAuthenticateUser(pack::Connection* sender, pack::Record& param, std::string_view a_username,
                                  std::string_view a_password) = 0;
  virtual bool DoIsAllowed(std::string_view a_user1, std::string_view a_user2,
                           std::string_view a_operation) = 0;
  virtual bool DoChangePassword(pack::Connection* sender, pack::Record& param, std::string_view a_username,
                                std::string_view a_old_password, std::string_view a_new_password) = 0;

  // The stored form of a password.
  virtual std::string StoredPassword(std::string_view password) { return std::string(password); }
  // After a successful check or change, the user's "pwd" is made to hold the password.
  virtual void KeepAuthenticatedPassword(std::string_view a_username, std::string_view a_password);
  virtual void KeepChangedPassword(std::string_view a_username, std::string_view a_new_password);

  void WriteLogLine(std::string_view text);

  pack::Record user_list_;

 private:
  pack::LogWriter* log_;
  std::string connection_string_;
  ProviderGateway* gateway_ = nullptr;
};

class BuiltInAuthorizationProvider : public AuthorizationProvider {
 public:
  // `default_key` is the installation's default key of the user info file.
  BuiltInAuthorizationProvider(pack::LogWriter* log, std::string default_key);

  std::string encryption_password;
  pack::PasswordHashCost hash_cost;

  // True when the stored "pwd" of the user accepts the password.
  bool PasswordMatches(std::string_view a_username, std::string_view a_password) const;

 protected:
  bool DoLoad() override;
  bool DoSave() override;
  bool DoIsUser(std::string_view a_user_name) override;
  bool DoCreateNewUser(pack::Connection* sender, pack::Record& param, std::string_view a_username,
                       std::string_view a_password) override;
  bool DoAuthenticateUser(pack::Connection* sender, pack::Record& param, std::string_view a_username,
                          std::string_view a_password) override;
  bool DoIsAllowed(std::string_view a_user1, std::string_view a_user2, std::string_view a_operation) override;
  bool DoChangePassword(pack::Connection* sender, pack::Record& param, std::string_view a_username,
                        std::string_view a_old_password, std::string_view a_new_password) override;
  std::string StoredPassword(std::string_view password) override;
  void KeepAuthenticatedPassword(std::string_view a_username, std::string_view a_password) override;
  void KeepChangedPassword(std::string_view, std::string_view) override {}  // DoChangePassword stored it

 private:
  pack::Record ReadInfoFile(const std::string& file_name);
  pack::Record DecodeEnciphered(std::string_view body, const std::string& file_name);

  std::string default_key_;
};

}  // namespace konvero::portal::gateway
