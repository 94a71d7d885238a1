/*
 * Decides who may log in, and keeps each user's record with a stored password. The public methods
 * of the base class are fixed sequences: each asks a Do method for the decision, then updates
 * user_list_ or turns a refusal into an AuthorizationError through DoError. The built-in provider
 * answers from user_list_ alone and keeps that list in one file, as text or enciphered with a
 * trailer. Loading tells the two forms apart by the marker at the end of the file and replaces the
 * list only after the whole file has been decoded.
 */
#include "portal/gateway/authorization_provider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "pack/file_cipher.h"
#include "pack/log_writer.h"
#include "pack/text_form.h"

namespace konvero::portal::gateway {

namespace {

constexpr std::string_view kMarker = "@KVR@";

std::string Str(std::string_view s) {
  return std::string(s);
}

// Replaces the first "%s" only. The pattern must contain one, since replace throws
// std::out_of_range for a position that find did not find.
std::string Format(const char* pattern, const std::string& arg) {
  std::string out = pattern;
  out.replace(out.find("%s"), 2, arg);
  return out;
}

bool ReadWholeFile(const std::string& file_name, std::string& content) {
  std::ifstream in(file_name, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  content = std::move(s).str();
  return true;
}

// Writes beside the target and renames over it, so a failed write never
// leaves a half-written user info file behind.
bool ReplaceFile(const std::string& file_name, std::string_view content) {
  // The process id keeps two processes that save the same file from writing into one temporary
  // file. It stays in the target's directory, so the rename does not cross file systems.
  std::string temp = file_name + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    ::chmod(temp.c_str(), S_IRUSR | S_IWUSR);  // password hashes: for this user only
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushed before the test, because a full disk may show only when buffered bytes are written
    // out. Without it, a short file could be renamed over the good one.
    out.flush();
    if (!out) {
      std::remove(temp.c_str());
      return false;
    }
  }
  // The block above has closed the stream by now, so the rename moves a finished file. The
  // error_code overload reports failure as false rather than throwing.
  std::error_code ec;
  std::filesystem::rename(temp, file_name, ec);
  if (ec) std::remove(temp.c_str());
  return !ec;
}

}  // namespace

// ------------------------------------------------------------------ base

void AuthorizationProvider::WriteLogLine(std::string_view text) {
  if (log_) log_->Write(kProviderLogName, text);
}

// Does not return: callers rely on the throw and have no code for the failed case after it.
// Without a gateway, or with its log turned off, the error is raised but not logged.
void AuthorizationProvider::DoError(const std::string& text) {
  if (gateway_ && gateway_->WriteLog()) WriteLogLine(text);
  throw AuthorizationError(text);
}

// Changes only "pwd" in an existing record, so the user's other fields survive a login. An entry
// that is not a record is replaced by a new one first.
void AuthorizationProvider::KeepAuthenticatedPassword(std::string_view a_username,
                                                      std::string_view a_password) {
  pack::Value& user = user_list_.Field(a_username);
  if (user.Kind() != pack::ValueKind::kRecord) user.NewRecord();
  user.AsRecord().SetText("pwd", StoredPassword(a_password));
}

void AuthorizationProvider::KeepChangedPassword(std::string_view a_username,
                                                std::string_view a_new_password) {
  KeepAuthenticatedPassword(a_username, a_new_password);
}

// Makes sure a known user has a record here. A provider that knows its users from elsewhere gets
// an entry with an empty "pwd" on first sight; for the built-in provider the second test cannot
// succeed, as DoIsUser has just found the entry.
bool AuthorizationProvider::IsUser(std::string_view a_user_name) {
  if (!DoIsUser(a_user_name)) return false;
  if (user_list_.IsNull(a_user_name)) user_list_.NewRecord(a_user_name).SetText("pwd", "");
  return true;
}

bool AuthorizationProvider::CreateNewUser(pack::Connection* sender, pack::Record& param,
                                          std::string_view a_username, std::string_view a_password) {
  if (!DoCreateNewUser(sender, param, a_username, a_password))
    DoError("CreateNewUser failed: " + Str(a_username));
  // Starts a new record, unlike KeepAuthenticatedPassword, so whatever was stored under this name
  // before is gone.
  user_list_.NewRecord(a_username).SetText("pwd", StoredPassword(a_password));
  return true;
}

bool AuthorizationProvider::AuthenticateUser(pack::Connection* sender, pack::Record& param,
                                             std::string_view a_username, std::string_view a_password) {
  if (!DoAuthenticateUser(sender, param, a_username, a_password))
    DoError("Authentication failed: " + Str(a_username));
  // Runs after the check has passed. The built-in override relies on that: it reads the user's
  // entry as a record without testing its kind.
  KeepAuthenticatedPassword(a_username, a_password);
  return true;
}

bool AuthorizationProvider::IsAllowed(std::string_view a_user1, std::string_view a_user2,
                                      std::string_view a_operation, bool throw_error) {
  if (DoIsAllowed(a_user1, a_user2, a_operation)) return true;
  if (throw_error)
    DoError("Operation not allowed: " + Str(a_operation) + " (" + Str(a_user1) + ", " + Str(a_user2) + ")");
  return false;
}

// IsUser comes first, so an unknown name fails before the provider's own change is tried.
// KeepChangedPassword then records the new password for providers whose DoChangePassword did not
// store it.
bool AuthorizationProvider::ChangePassword(pack::Connection* sender, pack::Record& param,
                                           std::string_view a_username, std::string_view a_old_password,
                                           std::string_view a_new_password, bool throw_error) {
  if (IsUser(a_username) && DoChangePassword(sender, param, a_username, a_old_password, a_new_password)) {
    KeepChangedPassword(a_username, a_new_password);
    return true;
  }
  if (throw_error) DoError("Error changing password");
  return false;
}

bool AuthorizationProvider::Load() {
  if (!DoLoad()) DoError("Load Settings failed: " + connection_string_);
  return true;
}

bool AuthorizationProvider::Save() {
  if (!DoSave()) DoError("Save Settings failed: " + connection_string_);
  return true;
}

// ------------------------------------------------------------------ built-in

BuiltInAuthorizationProvider::BuiltInAuthorizationProvider(pack::LogWriter* log, std::string default_key)
    : AuthorizationProvider(log), encryption_password(default_key), default_key_(std::move(default_key)) {
  // The flag belongs to the base class, where it starts false, so it cannot be set in the
  // initializer list.
  encrypt = true;
}

std::string BuiltInAuthorizationProvider::StoredPassword(std::string_view password) {
  return pack::HashPassword(password, hash_cost);
}

// An unknown user, or an entry that is not a record, matches no password.
bool BuiltInAuthorizationProvider::PasswordMatches(std::string_view a_username,
                                                   std::string_view a_password) const {
  const pack::Value& user = user_list_[a_username];
  if (user.Kind() != pack::ValueKind::kRecord) return false;
  std::string stored = user.AsRecord().AsText("pwd");
  // A file written before passwords were hashed holds them in the clear.
  return pack::IsPasswordHash(stored) ? pack::VerifyPassword(stored, a_password) : stored == a_password;
}

void BuiltInAuthorizationProvider::KeepAuthenticatedPassword(std::string_view a_username,
                                                             std::string_view a_password) {
  // The hash that was just verified stays; a password kept in the clear is replaced by its hash.
  if (!pack::IsPasswordHash(user_list_[a_username].AsRecord().AsText("pwd")))
    AuthorizationProvider::KeepAuthenticatedPassword(a_username, a_password);
}

bool BuiltInAuthorizationProvider::DoIsUser(std::string_view a_user_name) {
  return !user_list_.IsNull(a_user_name);
}

bool BuiltInAuthorizationProvider::DoCreateNewUser(pack::Connection*, pack::Record&, std::string_view,
                                                   std::string_view) {
  return true;
}

bool BuiltInAuthorizationProvider::DoAuthenticateUser(pack::Connection*, pack::Record& param,
                                                      std::string_view a_username,
                                                      std::string_view a_password) {
  // Written into the caller's own parameters, so code that reads them after the login finds an
  // organization even when the client sent none.
  if (param.AsText("Organization").empty()) param.SetString("Organization", "Unknown Organisation");
  return PasswordMatches(a_username, a_password);
}

bool BuiltInAuthorizationProvider::DoIsAllowed(std::string_view, std::string_view, std::string_view) {
  return true;
}

bool BuiltInAuthorizationProvider::DoChangePassword(pack::Connection*, pack::Record&,
                                                    std::string_view a_username,
                                                    std::string_view a_old_password,
                                                    std::string_view a_new_password) {
  // The old password must match before anything is stored.
  if (!PasswordMatches(a_username, a_old_password)) return false;
  user_list_.Field(a_username).AsRecord().SetText("pwd", StoredPassword(a_new_password));
  // The change is written at once; a failed write is reported, not ignored.
  if (!ConnectionString().empty() && !DoSave()) DoError("Save Settings failed: " + ConnectionString());
  return true;
}

// An empty file name answers false, which makes Save raise an error. DoChangePassword tests for
// that case itself, so passwords can be changed while the users live in memory only.
bool BuiltInAuthorizationProvider::DoSave() {
  const std::string& file_name = ConnectionString();
  if (file_name.empty()) return false;
  std::string content = pack::ToText(user_list_);
  if (encrypt) {
    std::string body = pack::Encipher(content, encryption_password);
    uint32_t length = static_cast<uint32_t>(body.size());
    // Lowest byte first: a body of 300 bytes (0x012C) is followed by 2C 01 00 00 and then the five
    // marker bytes, 309 bytes in all. ReadInfoFile undoes exactly this layout, so both must change
    // together.
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    body.append(kMarker);
    content = std::move(body);
  }
  return ReplaceFile(file_name, content);
}

pack::Record BuiltInAuthorizationProvider::DecodeEnciphered(std::string_view body,
                                                            const std::string& file_name) {
  // The current password goes first, then the installation's default key, so a file written under
  // the default can still be read after encryption_password was changed. A text that deciphers but
  // does not parse counts as a wrong key too.
  for (const std::string* key : {&encryption_password, &default_key_}) {
    try {
      return pack::RecordFromText(pack::Decipher(body, *key));
    } catch (const std::exception&) {
      // try the next key
    }
  }
  throw AuthorizationError(Format("Can't read infofile: %s", file_name));
}

pack::Record BuiltInAuthorizationProvider::ReadInfoFile(const std::string& file_name) {
  std::string content;
  // A file that cannot be opened, or that holds no more than the marker's five bytes, gives an
  // empty user list and no error.
  if (!ReadWholeFile(file_name, content) || content.size() <= kMarker.size()) {
    WriteLogLine("User info doesn't exist.");
    return {};
  }
  if (!content.ends_with(kMarker)) {
    WriteLogLine("File is not encrypted.");
    try {
      return pack::RecordFromText(content);
    } catch (const pack::TextValueError&) {
      throw AuthorizationError(Format("Can't read infofile: %s", file_name));
    }
  }
  WriteLogLine("Info File is encrypted. ");
  // The trailer takes nine bytes. With fewer, the unsigned subtraction below would wrap round to a
  // huge offset.
  if (content.size() < kMarker.size() + 4)
    throw AuthorizationError(Format("Can't read infofile: %s", file_name));
  size_t length_at = content.size() - kMarker.size() - 4;
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= uint32_t{static_cast<uint8_t>(content[length_at + i])} << (8 * i);
  // The stored length must equal the bytes in front of the trailer: in a file of 309 bytes, 309 -
  // 5 - 4 = 300. A file that was cut or extended fails here, before any key is tried.
  if (length != length_at) throw AuthorizationError(Format("Can't read infofile: %s", file_name));
  pack::Record users = DecodeEnciphered(std::string_view(content).substr(0, length), file_name);
  WriteLogLine("Sucessfully decrypted.");
  return users;
}

// Answers true or throws, so with this provider Load does not reach its own "Load Settings failed"
// error.
bool BuiltInAuthorizationProvider::DoLoad() {
  const std::string& file_name = ConnectionString();
  WriteLogLine(Format("Loading user info file: %s", file_name));
  user_list_ = ReadInfoFile(file_name);  // raises before touching UserList when the file cannot be read
  WriteLogLine("User info file loaded.");
  return true;
}

}  // namespace konvero::portal::gateway
