// Authorization providers: who may log in to the gateway, with which
// password, and each user's stored record.
//
// The built-in provider accepts everybody: the first login of a name creates
// the user with the password it gave; later logins of that name must give the
// same password. Passwords are kept as Argon2id hashes, never in the clear.
// The users can be saved to and loaded from a user info file: the text form of
// `UserList`, or that text enciphered, followed by its 4-byte little-endian
// length and "@RTC@".
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "pack/password_hash.h"
#include "pack/value.h"

namespace konvero {

class LogWriter;
class TRtcConnection;

// Raised by a provider's DoError; the gateway hands the text to the caller.
class TnxPortalAuthorizationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a provider needs of the gateway that uses it.
class TnxPortalProviderGateway {
 public:
  virtual bool WriteLog() const = 0;

 protected:
  ~TnxPortalProviderGateway() = default;
};

// The log that the provider's own lines go to.
inline constexpr const char* kProviderLogName = "Gateway";

class TnxBasePortalAutorizationProvider {
 public:
  explicit TnxBasePortalAutorizationProvider(LogWriter* log) : log_(log) {}
  virtual ~TnxBasePortalAutorizationProvider() = default;
  TnxBasePortalAutorizationProvider(const TnxBasePortalAutorizationProvider&) = delete;
  TnxBasePortalAutorizationProvider& operator=(const TnxBasePortalAutorizationProvider&) = delete;

  const std::string& ConnectionString() const { return connectionString_; }
  void setConnectionString(std::string value) { DoSetConnectionString(std::move(value)); }
  bool Encrypt = false;

  TRtcRecord& UserList() { return userList_; }
  const TRtcRecord& UserList() const { return userList_; }

  TnxPortalProviderGateway* Gateway() const { return gateway_; }
  void setGateway(TnxPortalProviderGateway* gateway) { gateway_ = gateway; }

  // Called by the gateway with its lock held. Every false answer of the
  // built-in provider ends in TnxPortalAuthorizationError with the reason.
  bool IsUser(std::string_view aUserName);
  bool CreateNewUser(TRtcConnection* Sender, TRtcRecord& Param, std::string_view aUsername,
                     std::string_view aPassword);
  bool AuthenticateUser(TRtcConnection* Sender, TRtcRecord& Param, std::string_view aUsername,
                        std::string_view aPassword);
  bool IsAllowed(std::string_view aUser1, std::string_view aUser2, std::string_view aOperation, bool throwError);
  bool ChangePassword(TRtcConnection* Sender, TRtcRecord& Param, std::string_view aUsername,
                      std::string_view aOldPassword, std::string_view aNewPassword, bool throwError);
  bool Load();
  bool Save();

 protected:
  // Writes the text to the log when the gateway's WriteLog is on, then raises it.
  [[noreturn]] virtual void DoError(const std::string& text);
  virtual void DoSetConnectionString(std::string value) { connectionString_ = std::move(value); }
  virtual bool DoLoad() = 0;
  virtual bool DoSave() = 0;
  virtual bool DoIsUser(std::string_view aUserName) = 0;
  virtual bool DoCreateNewUser(TRtcConnection* Sender, TRtcRecord& Param, std::string_view aUsername,
                               std::string_view aPassword) = 0;
  virtual bool DoAuthenticateUser(TRtcConnection* Sender, TRtcRecord& Param, std::string_view aUsername,
                                  std::string_view aPassword) = 0;
  virtual bool DoIsAllowed(std::string_view aUser1, std::string_view aUser2, std::string_view aOperation) = 0;
  virtual bool DoChangePassword(TRtcConnection* Sender, TRtcRecord& Param, std::string_view aUsername,
                                std::string_view aOldPassword, std::string_view aNewPassword) = 0;

  // The stored form of a password.
  virtual std::string StoredPassword(std::string_view password) { return std::string(password); }
  // After a successful check or change, the user's "pwd" is made to hold the password.
  virtual void KeepAuthenticatedPassword(std::string_view aUsername, std::string_view aPassword);
  virtual void KeepChangedPassword(std::string_view aUsername, std::string_view aNewPassword);

  void WriteLogLine(std::string_view text);

  TRtcRecord userList_;

 private:
  LogWriter* log_;
  std::string connectionString_;
  TnxPortalProviderGateway* gateway_ = nullptr;
};

class TnxBuiltInPortalAuthorizationProvider : public TnxBasePortalAutorizationProvider {
 public:
  // `defaultKey` is the installation's default key of the user info file.
  TnxBuiltInPortalAuthorizationProvider(LogWriter* log, std::string defaultKey);

  std::string EncryptionPassword;
  PasswordHashCost HashCost;

  // True when the stored "pwd" of the user accepts the password.
  bool PasswordMatches(std::string_view aUsername, std::string_view aPassword) const;

 protected:
  bool DoLoad() override;
  bool DoSave() override;
  bool DoIsUser(std::string_view aUserName) override;
  bool DoCreateNewUser(TRtcConnection* Sender, TRtcRecord& Param, std::string_view aUsername,
                       std::string_view aPassword) override;
  bool DoAuthenticateUser(TRtcConnection* Sender, TRtcRecord& Param, std::string_view aUsername,
                          std::string_view aPassword) override;
  bool DoIsAllowed(std::string_view aUser1, std::string_view aUser2, std::string_view aOperation) override;
  bool DoChangePassword(TRtcConnection* Sender, TRtcRecord& Param, std::string_view aUsername,
                        std::string_view aOldPassword, std::string_view aNewPassword) override;
  std::string StoredPassword(std::string_view password) override;
  void KeepAuthenticatedPassword(std::string_view aUsername, std::string_view aPassword) override;
  void KeepChangedPassword(std::string_view, std::string_view) override {}  // DoChangePassword stored it

 private:
  TRtcRecord ReadInfoFile(const std::string& fileName);
  TRtcRecord DecodeEnciphered(std::string_view body, const std::string& fileName);

  std::string defaultKey_;
};

}  // namespace konvero
