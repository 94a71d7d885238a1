/*
 * Puts one authorization provider behind a lock and edits the user records that provider holds.
 * With no provider set, the built-in one created by the constructor is used, so calls can go to
 * `provider_` without a null test. Get, Set, Add and Del reach a record through
 * StoredRecordLocked, which insists on a known user, and they keep the password field out of their
 * work. None of them calls Save, so writing the list out is a separate step for the caller.
 */
#include "portal/gateway/user_store.h"

#include "portal/gateway/gateway_error.h"
#include "portal/protocol/portal_names.h"

namespace konvero::portal::gateway {

namespace {

// Values of a data set row compared as strings, over the columns of `pattern`.
bool RowMatches(const pack::Record& row, const pack::Record& pattern) {
  // Only the pattern's columns count: pattern {id: 7} matches a row {id: 7, city: Rome}. A pattern
  // without columns matches every row.
  for (const auto& f : pattern.Fields()) {
    const pack::Value& mine = row[f.name];
    if (!mine.IsSimple() || !f.value.IsSimple() || mine.AsText() != f.value.AsText()) return false;
  }
  return true;
}

}  // namespace

UserStore::UserStore(pack::LogWriter* log, std::string default_info_key, ProviderGateway* gateway)
    : gateway_(gateway),
      internal_provider_(std::make_unique<BuiltInAuthorizationProvider>(log, std::move(default_info_key))) {
  SetProvider(nullptr);
}

UserStore::~UserStore() {
  std::lock_guard lock(users_lock_);
  // A provider set from outside can outlive the store, so it must not keep the gateway pointer.
  if (provider_) provider_->SetGateway(nullptr);
}

AuthorizationProvider* UserStore::provider() const {
  std::lock_guard lock(users_lock_);
  return provider_;
}

void UserStore::SetProvider(AuthorizationProvider* provider) {
  std::lock_guard lock(users_lock_);
  if (!provider) provider = internal_provider_.get();
  // Detach before attach. If the same provider is set again it ends up with the gateway; in the
  // other order it would be left without one.
  if (provider_) provider_->SetGateway(nullptr);
  provider_ = provider;
  provider_->SetGateway(gateway_);
}

std::string UserStore::InfoFileName() const {
  std::lock_guard lock(users_lock_);
  return provider_->ConnectionString();
}

void UserStore::SetInfoFileName(std::string file_name) {
  std::lock_guard lock(users_lock_);
  provider_->SetConnectionString(std::move(file_name));
}

void UserStore::Load() {
  std::lock_guard lock(users_lock_);
  provider_->Load();
}

void UserStore::Save() {
  std::lock_guard lock(users_lock_);
  provider_->Save();
}

bool UserStore::IsUser(const std::string& username) {
  std::lock_guard lock(users_lock_);
  return provider_->IsUser(username);
}

void UserStore::RequireUserLocked(const std::string& username) {
  if (!provider_->IsUser(username)) Fail("User \"" + username + "\" does not exist.");
}

void UserStore::RequireUser(const std::string& username) {
  std::lock_guard lock(users_lock_);
  RequireUserLocked(username);
}

bool UserStore::Authenticate(pack::Connection* sender, pack::Record& param, const std::string& username,
                             const std::string& password) {
  std::lock_guard lock(users_lock_);
  return provider_->AuthenticateUser(sender, param, username, password);
}

bool UserStore::Create(pack::Connection* sender, pack::Record& param, const std::string& username,
                       const std::string& password) {
  std::lock_guard lock(users_lock_);
  return provider_->CreateNewUser(sender, param, username, password);
}

bool UserStore::ChangePassword(pack::Connection* sender, pack::Record& param, const std::string& username,
                               const std::string& old_password, const std::string& new_password) {
  std::lock_guard lock(users_lock_);
  return provider_->ChangePassword(sender, param, username, old_password, new_password, true);
}

bool UserStore::IsAllowed(const std::string& user1, const std::string& user2, std::string_view operation) {
  std::lock_guard lock(users_lock_);
  return provider_->IsAllowed(user1, user2, operation, false);
}

pack::Value UserStore::EntryOf(const std::string& username) {
  std::lock_guard lock(users_lock_);
  // A full copy: unlike Get it keeps the password field, and it does not require that the user
  // exists.
  return provider_->UserList()[username].Copy();
}

pack::Record& UserStore::StoredRecordLocked(const std::string& username) {
  if (username.empty()) Fail("Username undefined.");
  RequireUserLocked(username);
  pack::Value& stored = provider_->UserList().Field(username);
  // A known user without a record gets an empty one here, so even Get can change the list. The
  // returned reference is good only while the lock is held.
  if (stored.Kind() != pack::ValueKind::kRecord) stored.NewRecord();
  return stored.AsRecord();
}

pack::Value UserStore::Get(const std::string& username) {
  std::lock_guard lock(users_lock_);
  pack::Value result = pack::Value::FromRecord(StoredRecordLocked(username).Copy());
  result.AsRecord().Remove(portal::kPasswordField);  // the password (hash) never leaves the gateway
  return result;
}

void UserStore::Set(const std::string& username, pack::Record& data) {
  std::lock_guard lock(users_lock_);
  pack::Record& stored = StoredRecordLocked(username);
  for (size_t i = 0; i < data.Count(); ++i) {
    std::string name = data.FieldName(i);
    if (pack::SameName(name, portal::kPasswordField)) continue;  // only ChangePwd changes a password
    // Replaces the whole field and leaves fields not named in `data` alone. The value is moved, so
    // the caller's record is spent afterwards.
    stored.Set(name, std::move(*data.Find(name)));
  }
}

void UserStore::Add(const std::string& username, pack::Record& data) {
  std::lock_guard lock(users_lock_);
  pack::Record& stored = StoredRecordLocked(username);
  for (size_t i = data.Count(); i-- > 0;) {
    std::string name = data.FieldName(i);
    if (pack::SameName(name, portal::kPasswordField)) continue;
    pack::Value& add = *data.Find(name);
    pack::Value* have = stored.Find(name);
    // A new name is stored whole and a simple value replaces whatever is there; records, arrays
    // and data sets are merged and need a stored value of the same kind.
    if (!have) {
      stored.Set(name, std::move(add));
    } else if (add.IsSimple()) {
      *have = std::move(add);
    } else if (have->Kind() != add.Kind()) {
      Fail("Incompatible Data Type");
    } else if (add.Kind() == pack::ValueKind::kRecord) {
      // Merged key by key, new values winning: {a: 1, b: 2} plus {b: 3, c: 4} gives {a: 1, b: 3,
      // c: 4}.
      pack::Record& fields = add.AsRecord();
      for (size_t k = 0; k < fields.Count(); ++k) {
        std::string field = fields.FieldName(k);
        have->AsRecord().Set(field, std::move(*fields.Find(field)));
      }
    } else if (add.Kind() == pack::ValueKind::kArray) {
      pack::Array& items = add.AsArray();
      for (size_t k = 0; k < items.Count(); ++k) have->AsArray().Append(items.Extract(k));
    } else if (add.Kind() == pack::ValueKind::kDataSet) {
      pack::DataSet& rows = add.AsDataSet();
      for (size_t k = 0; k < rows.RowCount(); ++k) have->AsDataSet().Append() = std::move(rows.Row(k));
    } else {
      Fail("Unsupported data type");
    }
  }
}

void UserStore::Del(const std::string& username, pack::Record& data) {
  std::lock_guard lock(users_lock_);
  pack::Record& stored = StoredRecordLocked(username);
  for (const auto& f : data.Fields()) {
    if (pack::SameName(f.name, portal::kPasswordField)) continue;
    pack::Value* have = stored.Find(f.name);
    if (!have) continue;
    // The kind of the given value picks how much goes: a simple value removes the whole field
    // whatever its content, the other kinds remove only parts.
    if (f.value.IsSimple()) {
      stored.Remove(f.name);
    } else if (have->Kind() != f.value.Kind()) {
      Fail("Incompatible Data Type");
    } else if (f.value.Kind() == pack::ValueKind::kRecord) {
      // Only the names count; the values given with them are ignored.
      for (const auto& k : f.value.AsRecord().Fields()) have->AsRecord().Remove(k.name);
    } else if (f.value.Kind() == pack::ValueKind::kArray) {
      // Matches are cleared in place, so count and positions stay: taking 5 from [4, 5, 6] leaves
      // three slots with the middle one cleared.
      pack::Array& items = have->AsArray();
      for (size_t k = 0; k < items.Count(); ++k)
        for (const pack::Value& gone : f.value.AsArray().Items())
          if (items[k].Equals(gone)) {
            items.At(k).Clear();
            break;
          }
    } else if (f.value.Kind() == pack::ValueKind::kDataSet) {
      const pack::DataSet& remove = f.value.AsDataSet();
      // Remaining rows are gathered aside and assigned at the end, since `rows` refers to the
      // stored set during the loop.
      pack::DataSet kept;
      const pack::DataSet& rows = have->AsDataSet();
      for (size_t r = 0; r < rows.RowCount(); ++r) {
        bool matches = false;
        for (size_t k = 0; k < remove.RowCount() && !matches; ++k)
          matches = RowMatches(rows.Row(r), remove.Row(k));
        if (!matches) kept.Append() = rows.Row(r).Copy();
      }
      kept.First();
      have->AsDataSet() = std::move(kept);
    } else {
      Fail("Unsupported data type");
    }
  }
}

}  // namespace konvero::portal::gateway
