/*
 * Holds one entry per user name, and the kind of that entry is the state: a record is a live
 * login, a text is the reason a login ended, null is neither. A login goes through CheckLogin and
 * then Enter, which tests again because the lock is free between the two; an expiry goes through
 * End and then SetReason. Rejoin tokens live and die with the record. Deliver and End reach into
 * the relay while the lock is held, and calls to be woken are collected in the caller's WakeList.
 */
#include "portal/gateway/session_table.h"

#include <sodium.h>

#include "pack/session_store.h"
#include "portal/gateway/gateway_error.h"

namespace konvero::portal::gateway {

namespace {

constexpr char kLoginIdEntry[] = "ID";

}  // namespace

bool SessionTable::CheckLogin(const std::string& username, const std::string& id) {
  std::lock_guard lock(sessions_lock_);
  // The old reason counts as an entry for Deliver, so removing it also stops queueing for this
  // name until Enter sets the record.
  if (logged_in_.KindOf(username) == pack::ValueKind::kString) logged_in_.Remove(username);
  if (logged_in_.KindOf(username) != pack::ValueKind::kRecord) return false;
  if (!pack::SameName(logged_in_[username].AsRecord().AsString(kLoginIdEntry), id))
    Fail("A client with this username is already logged in");
  return true;
}

bool SessionTable::Enter(const std::string& username, const std::string& id, pack::Value entry) {
  std::lock_guard lock(sessions_lock_);
  if (logged_in_.KindOf(username) == pack::ValueKind::kRecord) {
    if (!pack::SameName(logged_in_[username].AsRecord().AsString(kLoginIdEntry), id))
      Fail("A client with this username is already logged in");
    return false;
  }
  logged_in_.Set(username, std::move(entry));
  // Reached only for a new login: a repeated Enter by the same id has returned above and keeps its
  // token.
  rejoin_tokens_[pack::UpperName(username)] = pack::SessionStore::NewId();
  return true;
}

std::string SessionTable::RejoinTokenOf(const std::string& username, const std::string& id) {
  std::lock_guard lock(sessions_lock_);
  const pack::Value& entry = logged_in_[username];
  if (entry.Kind() != pack::ValueKind::kRecord || entry.AsRecord().AsString(kLoginIdEntry) != id) return {};
  auto it = rejoin_tokens_.find(pack::UpperName(username));
  return it == rejoin_tokens_.end() ? std::string() : it->second;
}

bool SessionTable::HeldWithToken(const std::string& username, const std::string& token) {
  std::lock_guard lock(sessions_lock_);
  // An absent token must not count as a match, so an empty one is refused before the lookup.
  if (token.empty() || logged_in_.KindOf(username) != pack::ValueKind::kRecord) return false;
  auto it = rejoin_tokens_.find(pack::UpperName(username));
  // Every token has the same length: only a wrong length is told apart early.
  return it != rejoin_tokens_.end() && it->second.size() == token.size() &&
         sodium_memcmp(it->second.data(), token.data(), token.size()) == 0;
}

// The whole ending is one locked step. A second call, or a call after SetReason, finds no record
// and returns false without touching the relay.
bool SessionTable::End(const std::string& username, WakeList& wakes) {
  std::lock_guard lock(sessions_lock_);
  if (logged_in_.KindOf(username) != pack::ValueKind::kRecord) return false;
  logged_in_.Remove(username);
  rejoin_tokens_.erase(pack::UpperName(username));
  relay_.Clear(username, wakes);
  relay_.WakeGet(username, wakes);
  relay_.WakePut(username, wakes);
  return true;
}

void SessionTable::SetReason(const std::string& username, const std::string& reason) {
  std::lock_guard lock(sessions_lock_);
  if (logged_in_.KindOf(username) != pack::ValueKind::kRecord) logged_in_.SetString(username, reason);
}

bool SessionTable::IsLoggedIn(const std::string& username) {
  std::lock_guard lock(sessions_lock_);
  return logged_in_.KindOf(username) == pack::ValueKind::kRecord;
}

bool SessionTable::IsLoggedIn(const std::string& username, const std::string& id) {
  std::lock_guard lock(sessions_lock_);
  const pack::Value& entry = logged_in_[username];
  return entry.Kind() == pack::ValueKind::kRecord && entry.AsRecord().AsString(kLoginIdEntry) == id;
}

std::string SessionTable::ReasonOf(const std::string& username) {
  std::lock_guard lock(sessions_lock_);
  const pack::Value& entry = logged_in_[username];
  return entry.Kind() == pack::ValueKind::kString ? entry.Bytes() : std::string();
}

pack::Value SessionTable::UserInfoOf(const std::string& username) {
  std::lock_guard lock(sessions_lock_);
  const pack::Value& entry = logged_in_[username];
  if (entry.Kind() != pack::ValueKind::kRecord) return {};
  // The id is removed from a copy, because the stored record still needs it for later id checks.
  pack::Value info = entry.Copy();
  info.AsRecord().Remove(kLoginIdEntry);
  return info;
}

pack::Value SessionTable::EntryOf(const std::string& username) {
  std::lock_guard lock(sessions_lock_);
  return logged_in_[username].Copy();
}

pack::Record SessionTable::Copy() {
  std::lock_guard lock(sessions_lock_);
  return logged_in_.Copy();
}

void SessionTable::Deliver(const std::string& fromuser, const std::vector<std::string>& to, pack::Value data,
                           bool direct, bool replaceable, WakeList& wakes,
                           std::vector<std::string>& over_limit, std::string_view group) {
  // Every member receives the same immutable value: a group message costs
  // its size once, whatever the number of members.
  pack::SharedValue shared;
  // Locked after `shared` is declared, so on return the lock is released first and `shared` is
  // destroyed after it.
  std::lock_guard lock(sessions_lock_);
  for (const std::string& user : to) {
    if (logged_in_.IsNull(user)) continue;
    // `data` is moved only once, at the first receiver with an entry; later rounds must use
    // `shared`, as `data` is spent by then.
    if (!shared) shared = pack::Share(std::move(data));
    if (relay_.Queue(fromuser, user, pack::Value::Shared(shared), direct, replaceable, wakes, group) ==
        RelayQueues::Queued::kOverLimit)
      over_limit.push_back(user);
  }
}

void SessionTable::Deliver(const std::string& fromuser, const std::string& to, pack::Value data, bool direct,
                           WakeList& wakes, std::vector<std::string>& over_limit) {
  std::lock_guard lock(sessions_lock_);
  if (logged_in_.IsNull(to)) return;
  if (relay_.Queue(fromuser, to, std::move(data), direct, false, wakes) == RelayQueues::Queued::kOverLimit)
    over_limit.push_back(to);
}

}  // namespace konvero::portal::gateway
