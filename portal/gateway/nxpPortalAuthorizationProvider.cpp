/*
 * Keeps the list of gateway users, decides on logins and password changes, and moves the list to
 * and from the user info file. The public calls of the base provider run a Do... hook of the
 * derived provider, turn a false answer into DoError, which raises, and bring the user's "pwd" in
 * `userList_` up to date after a success. The built-in provider answers those hooks from
 * `userList_` itself, so a loaded or newly created record decides the next login. Saving and
 * loading share one trailer layout, and a change to either side must be made to both.
 */
#include "portal/gateway/nxpPortalAuthorizationProvider.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

#include "pack/file_cipher.h"
#include "pack/log_writer.h"
#include "pack/text_form.h"

namespace konvero {

namespace {

// Ends an enciphered user info file. A file without it is read as plain text, so DoSave must
// append it last.
constexpr std::string_view kMarker = "@RTC@";

std::string Str(std::string_view s) { return std::string(s); }

// Replaces the first "%s" only. The pattern must contain one: without it find gives npos and
// replace raises std::out_of_range.
std::string Format(const char* pattern, const std::string& arg) {
  std::string out = pattern;
  out.replace(out.find("%s"), 2, arg);
  return out;
}

// False means the file could not be opened. An empty file gives true with empty content, so the
// caller has to look at the size as well.
bool ReadWholeFile(const std::string& fileName, std::string& content) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  content = std::move(s).str();
  return true;
}

// Writes beside the target and renames over it, so a failed write never
// leaves a half-written user info file behind.
bool ReplaceFile(const std::string& fileName, std::string_view content) {
  // The temporary file lies in the target's directory, so the rename stays within one file system.
  // The process id keeps two processes from writing the same temporary file.
  std::string temp = fileName + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    ::chmod(temp.c_str(), S_IRUSR | S_IWUSR);  // password hashes: for this user only
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    // Checked after the flush, because an error such as a full disk may show up only when the
    // buffered bytes are written out. The target is still untouched here.
    if (!out) {
      std::remove(temp.c_str());
      return false;
    }
  }
  // With an error_code the rename reports failure here instead of raising, so the temporary file
  // can be removed and false returned.
  std::error_code ec;
  std::filesystem::rename(temp, fileName, ec);
  if (ec) std::remove(temp.c_str());
  return !ec;
}

}  // namespace

// ------------------------------------------------------------------ base

void TnxBasePortalAutorizationProvider::WriteLogLine(std::string_view text) {
  if (log_) log_->Write(kProviderLogName, text);
}

void TnxBasePortalAutorizationProvider::DoError(const std::string& text) {
  // The gateway's setting decides only about the log line; the error is raised either way, also
  // when no gateway is set.
  if (gateway_ && gateway_->WriteLog()) WriteLogLine(text);
  throw TnxPortalAuthorizationError(text);
}

void TnxBasePortalAutorizationProvider::KeepAuthenticatedPassword(std::string_view aUsername,
                                                                 std::string_view aPassword) {
  TRtcValue& user = userList_.field(aUsername);
  // An existing record is kept, so the user's other fields survive and just "pwd" is replaced.
  if (user.kind() != ValueKind::Record) user.newRecord();
  user.asRecord().setText("pwd", StoredPassword(aPassword));
}

void TnxBasePortalAutorizationProvider::KeepChangedPassword(std::string_view aUsername,
                                                           std::string_view aNewPassword) {
  KeepAuthenticatedPassword(aUsername, aNewPassword);
}

bool TnxBasePortalAutorizationProvider::IsUser(std::string_view aUserName) {
  if (!DoIsUser(aUserName)) return false;
  // A user known to the hook but not yet in the list gets a record with an empty "pwd", so after a
  // true answer the list has an entry for the name.
  if (userList_.isNull(aUserName)) userList_.newRecord(aUserName).setText("pwd", "");
  return true;
}

bool TnxBasePortalAutorizationProvider::CreateNewUser(TRtcConnection* Sender, TRtcRecord& Param,
                                                      std::string_view aUsername, std::string_view aPassword) {
  // DoError does not return, so the record below is made only for a user the hook accepted.
  if (!DoCreateNewUser(Sender, Param, aUsername, aPassword)) DoError("CreateNewUser failed: " + Str(aUsername));
  userList_.newRecord(aUsername).setText("pwd", StoredPassword(aPassword));
  return true;
}

bool TnxBasePortalAutorizationProvider::AuthenticateUser(TRtcConnection* Sender, TRtcRecord& Param,
                                                         std::string_view aUsername, std::string_view aPassword) {
  if (!DoAuthenticateUser(Sender, Param, aUsername, aPassword))
    DoError("Authentication failed: " + Str(aUsername));
  // Reached only after a successful check; storing earlier would let a wrong password replace the
  // right one.
  KeepAuthenticatedPassword(aUsername, aPassword);
  return true;
}

bool TnxBasePortalAutorizationProvider::IsAllowed(std::string_view aUser1, std::string_view aUser2,
                                                  std::string_view aOperation, bool throwError) {
  if (DoIsAllowed(aUser1, aUser2, aOperation)) return true;
  if (throwError)
    DoError("Operation not allowed: " + Str(aOperation) + " (" + Str(aUser1) + ", " + Str(aUser2) + ")");
  return false;
}

bool TnxBasePortalAutorizationProvider::ChangePassword(TRtcConnection* Sender, TRtcRecord& Param,
                                                       std::string_view aUsername, std::string_view aOldPassword,
                                                       std::string_view aNewPassword, bool throwError) {
  // IsUser comes first and short-circuits: for an unknown name the change hook is not called and
  // the failure path below is taken.
  if (IsUser(aUsername) && DoChangePassword(Sender, Param, aUsername, aOldPassword, aNewPassword)) {
    KeepChangedPassword(aUsername, aNewPassword);
    return true;
  }
  if (throwError) DoError("Error changing password");
  return false;
}

bool TnxBasePortalAutorizationProvider::Load() {
  if (!DoLoad()) DoError("Load Settings failed: " + connectionString_);
  return true;
}

bool TnxBasePortalAutorizationProvider::Save() {
  // With the built-in provider this is also the outcome of an empty connection string, since its
  // DoSave then returns false.
  if (!DoSave()) DoError("Save Settings failed: " + connectionString_);
  return true;
}

// ------------------------------------------------------------------ built-in

TnxBuiltInPortalAuthorizationProvider::TnxBuiltInPortalAuthorizationProvider(LogWriter* log, std::string defaultKey)
    : TnxBasePortalAutorizationProvider(log), EncryptionPassword(defaultKey), defaultKey_(std::move(defaultKey)) {
  // The base class starts with plain text. EncryptionPassword is declared before `defaultKey_` and
  // so copies the key before it is moved away; swapping the two declarations would leave it with a
  // moved-from string.
  Encrypt = true;
}

std::string TnxBuiltInPortalAuthorizationProvider::StoredPassword(std::string_view password) {
  // A new HashCost affects passwords hashed from then on. Hashes already stored stay as they are,
  // also after a successful login.
  return HashPassword(password, HashCost);
}

bool TnxBuiltInPortalAuthorizationProvider::PasswordMatches(std::string_view aUsername,
                                                            std::string_view aPassword) const {
  const TRtcValue& user = userList_[aUsername];
  // An unknown user, or an entry that is not a record, matches no password.
  if (user.kind() != ValueKind::Record) return false;
  std::string stored = user.asRecord().asText("pwd");
  // A file written before passwords were hashed holds them in the clear.
  return IsPasswordHash(stored) ? VerifyPassword(stored, aPassword) : stored == aPassword;
}

void TnxBuiltInPortalAuthorizationProvider::KeepAuthenticatedPassword(std::string_view aUsername,
                                                                     std::string_view aPassword) {
  // The hash that was just verified stays; a password kept in the clear is replaced by its hash.
  if (!IsPasswordHash(userList_[aUsername].asRecord().asText("pwd")))
    TnxBasePortalAutorizationProvider::KeepAuthenticatedPassword(aUsername, aPassword);
}

bool TnxBuiltInPortalAuthorizationProvider::DoIsUser(std::string_view aUserName) {
  return !userList_.isNull(aUserName);
}

bool TnxBuiltInPortalAuthorizationProvider::DoCreateNewUser(TRtcConnection*, TRtcRecord&, std::string_view,
                                                            std::string_view) {
  // Nothing to check or store: CreateNewUser in the base writes the record and the hash once this
  // returns true.
  return true;
}

bool TnxBuiltInPortalAuthorizationProvider::DoAuthenticateUser(TRtcConnection*, TRtcRecord& Param,
                                                               std::string_view aUsername,
                                                               std::string_view aPassword) {
  // Filled in before the password check, in the caller's own Param, so the default is there after
  // a failed login too. An organization that was sent is kept.
  if (Param.asText("Organization").empty()) Param.setString("Organization", "Unknown Organisation");
  return PasswordMatches(aUsername, aPassword);
}

bool TnxBuiltInPortalAuthorizationProvider::DoIsAllowed(std::string_view, std::string_view, std::string_view) {
  return true;
}

bool TnxBuiltInPortalAuthorizationProvider::DoChangePassword(TRtcConnection*, TRtcRecord&, std::string_view aUsername,
                                                             std::string_view aOldPassword,
                                                             std::string_view aNewPassword) {
  if (!PasswordMatches(aUsername, aOldPassword)) return false;
  // Stored here and not in KeepChangedPassword, because the save that follows must already write
  // the new hash.
  userList_.field(aUsername).asRecord().setText("pwd", StoredPassword(aNewPassword));
  // The change is written at once; a failed write is reported, not ignored.
  if (!ConnectionString().empty() && !DoSave()) DoError("Save Settings failed: " + ConnectionString());
  return true;
}

bool TnxBuiltInPortalAuthorizationProvider::DoSave() {
  const std::string& fileName = ConnectionString();
  // No file name means nowhere to save. DoChangePassword tests for this first and then keeps the
  // change in memory only.
  if (fileName.empty()) return false;
  std::string content = ToText(userList_);
  if (Encrypt) {
    std::string body = Encipher(content, EncryptionPassword);
    uint32_t length = static_cast<uint32_t>(body.size());
    // The length was taken before these bytes are added, so it counts the enciphered body alone. A
    // body of 300 bytes (0x12C) is followed by 2C 01 00 00 and the marker, 309 bytes in all.
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    body.append(kMarker);
    content = std::move(body);
  }
  return ReplaceFile(fileName, content);
}

TRtcRecord TnxBuiltInPortalAuthorizationProvider::DecodeEnciphered(std::string_view body,
                                                                   const std::string& fileName) {
  // The default key is the fallback, so a file written under it still opens after
  // EncryptionPassword was changed. Deciphering and parsing share the try block: a failure in
  // either moves on to the next key.
  for (const std::string* key : {&EncryptionPassword, &defaultKey_}) {
    try {
      return RecordFromText(Decipher(body, *key));
    } catch (const std::exception&) {
      // try the next key
    }
  }
  throw TnxPortalAuthorizationError(Format("Can't read infofile: %s", fileName));
}

TRtcRecord TnxBuiltInPortalAuthorizationProvider::ReadInfoFile(const std::string& fileName) {
  std::string content;
  // A file that cannot be opened, or one of at most five bytes, gives an empty user list and no
  // error.
  if (!ReadWholeFile(fileName, content) || content.size() <= kMarker.size()) {
    WriteLogLine("User info doesn't exist.");
    return {};
  }
  if (!content.ends_with(kMarker)) {
    WriteLogLine("File is not encrypted.");
    try {
      return RecordFromText(content);
    } catch (const TextValueError&) {
      throw TnxPortalAuthorizationError(Format("Can't read infofile: %s", fileName));
    }
  }
  WriteLogLine("Info File is encrypted. ");
  // The trailer takes nine bytes; without this check the subtraction below could wrap around.
  if (content.size() < kMarker.size() + 4) throw TnxPortalAuthorizationError(Format("Can't read infofile: %s", fileName));
  // Where the length field starts is also the size of the body before it: 309 - 5 - 4 = 300.
  size_t lengthAt = content.size() - kMarker.size() - 4;
  uint32_t length = 0;
  // The cast to uint8_t comes first, since a char of 0x80 or more may be negative and would set
  // the higher bits.
  for (int i = 0; i < 4; ++i) length |= uint32_t{static_cast<uint8_t>(content[lengthAt + i])} << (8 * i);
  // A cut or extended file fails here, before a key is tried on it.
  if (length != lengthAt) throw TnxPortalAuthorizationError(Format("Can't read infofile: %s", fileName));
  TRtcRecord users = DecodeEnciphered(std::string_view(content).substr(0, length), fileName);
  WriteLogLine("Sucessfully decrypted.");
  return users;
}

bool TnxBuiltInPortalAuthorizationProvider::DoLoad() {
  const std::string& fileName = ConnectionString();
  WriteLogLine(Format("Loading user info file: %s", fileName));
  // The loaded list replaces the current one; users known only in memory are gone afterwards.
  userList_ = ReadInfoFile(fileName);  // raises before touching UserList when the file cannot be read
  WriteLogLine("User info file loaded.");
  return true;
}

}  // namespace konvero
