/*
 * Keeps the open sessions by id and settles who removes each one. Open and Enter count a call into
 * a session and Release counts it out, so each session they return needs one Release; TakeExpired
 * passes over sessions with a call inside. Whichever method takes a session out of the table does
 * so under sessions_lock_ and returns it, which leaves its close notification to one caller.
 */
#include "pack/session_store.h"

#include <sodium.h>

#include "pack/file_cipher.h"

namespace konvero::pack {

Session::Session(std::string id, std::string peer_key, int keep_alive_seconds)
    : id_(std::move(id)), peer_key_(std::move(peer_key)), keep_alive_seconds_(keep_alive_seconds) {}

// With a keep-alive of 30, a loss with 3 saves 30 and sets 3; a further loss with 1 sets 1 but
// keeps the saved 30, since peer_lost_ is already true. The next Enter brings back 30.
void Session::ShortenAfterLostPeer(int seconds, std::string_view reason) {
  const int now = KeepAlive();
  if (seconds >= now) return;
  if (!reason.empty()) {
    std::lock_guard lock(lost_reason_lock_);
    lost_reason_ = std::string(reason);
  }
  if (!peer_lost_.exchange(true)) keep_alive_before_loss_.store(now);
  SetKeepAlive(seconds);
}

std::string SessionStore::NewId() {
  EnsureSodium();
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return std::string(hex, 32);
}

SessionStore::SessionPtr SessionStore::Open(std::string peer_key, int keep_alive_seconds) {
  auto session = std::make_shared<Session>(NewId(), std::move(peer_key), keep_alive_seconds);
  std::lock_guard lock(sessions_lock_);
  session->last_use_ = Session::Clock::now();
  session->calls_inside_ = 1;
  sessions_.emplace(session->ID(), session);
  return session;
}

SessionStore::SessionPtr SessionStore::Enter(std::string_view id, std::string_view peer_key,
                                             bool check_peer) {
  std::lock_guard lock(sessions_lock_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return nullptr;
  SessionPtr& session = it->second;
  // Refusals come before the changes below, so a rejected call neither renews the session nor
  // brings back its keep-alive.
  if (check_peer && session->peer_key_ != peer_key) return nullptr;
  if (session->IsClosed()) return nullptr;
  // The client is back after a lost connection.
  if (session->peer_lost_.exchange(false)) session->SetKeepAlive(session->keep_alive_before_loss_.load());
  ++session->calls_inside_;
  session->last_use_ = Session::Clock::now();
  return session;
}

SessionStore::SessionPtr SessionStore::Release(const SessionPtr& session) {
  std::lock_guard lock(sessions_lock_);
  session->last_use_ = Session::Clock::now();
  if (--session->calls_inside_ > 0 || !session->IsClosed(session->last_use_)) return nullptr;
  auto it = sessions_.find(session->ID());
  // TakeAll may have removed the session while this call was inside; null then keeps it from being
  // handed out twice.
  if (it == sessions_.end() || it->second != session) return nullptr;
  sessions_.erase(it);
  return session;
}

std::vector<SessionStore::SessionPtr> SessionStore::TakeExpired(Session::Clock::time_point now) {
  std::vector<SessionPtr> expired;
  std::lock_guard lock(sessions_lock_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session& s = *it->second;
    // Last used at second 100 with a keep-alive of 30, a session is idle from second 130 on.
    bool idle = s.last_use_ + std::chrono::seconds(s.KeepAlive()) <= now;
    if (s.calls_inside_ == 0 && (idle || s.IsClosed(now))) {
      expired.push_back(std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

std::vector<SessionStore::SessionPtr> SessionStore::TakeAll() {
  std::vector<SessionPtr> all;
  std::lock_guard lock(sessions_lock_);
  // Sessions with calls inside are taken too. The moved-from null pointers stay unseen, as the
  // table is cleared under the same lock.
  for (auto& [id, session] : sessions_) all.push_back(std::move(session));
  sessions_.clear();
  return all;
}

SessionStore::SessionPtr SessionStore::Find(std::string_view id) const {
  std::lock_guard lock(sessions_lock_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end() || it->second->IsClosed()) return nullptr;
  return it->second;
}

void SessionStore::Compact() {
  std::lock_guard lock(sessions_lock_);
  sessions_.rehash(0);
}

size_t SessionStore::Count() const {
  std::lock_guard lock(sessions_lock_);
  return sessions_.size();
}

}  // namespace konvero::pack
