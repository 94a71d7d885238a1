#include "pack/session_store.h"

#include <sodium.h>

#include "pack/file_cipher.h"

namespace konvero {

TRtcSession::TRtcSession(std::string id, std::string peerKey, int keepAliveSeconds)
    : id_(std::move(id)), peerKey_(std::move(peerKey)), keepAliveSeconds_(keepAliveSeconds) {}

std::string SessionStore::NewId() {
  EnsureSodium();
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return std::string(hex, 32);
}

SessionStore::SessionPtr SessionStore::Open(std::string peerKey, int keepAliveSeconds) {
  auto session = std::make_shared<TRtcSession>(NewId(), std::move(peerKey), keepAliveSeconds);
  std::lock_guard lock(sessionsLock_);
  session->lastUse_ = TRtcSession::Clock::now();
  session->callsInside_ = 1;
  sessions_.emplace(session->ID(), session);
  return session;
}

SessionStore::SessionPtr SessionStore::Enter(std::string_view id, std::string_view peerKey,
                                             bool checkPeer) {
  std::lock_guard lock(sessionsLock_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return nullptr;
  SessionPtr& session = it->second;
  if (checkPeer && session->peerKey_ != peerKey) return nullptr;
  if (session->isClosed()) return nullptr;
  ++session->callsInside_;
  session->lastUse_ = TRtcSession::Clock::now();
  return session;
}

SessionStore::SessionPtr SessionStore::Release(const SessionPtr& session) {
  std::lock_guard lock(sessionsLock_);
  session->lastUse_ = TRtcSession::Clock::now();
  if (--session->callsInside_ > 0 || !session->isClosed(session->lastUse_)) return nullptr;
  auto it = sessions_.find(session->ID());
  if (it == sessions_.end() || it->second != session) return nullptr;
  sessions_.erase(it);
  return session;
}

std::vector<SessionStore::SessionPtr> SessionStore::TakeExpired(TRtcSession::Clock::time_point now) {
  std::vector<SessionPtr> expired;
  std::lock_guard lock(sessionsLock_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    TRtcSession& s = *it->second;
    bool idle = s.lastUse_ + std::chrono::seconds(s.KeepAlive()) <= now;
    if (s.callsInside_ == 0 && (idle || s.isClosed(now))) {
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
  std::lock_guard lock(sessionsLock_);
  for (auto& [id, session] : sessions_) all.push_back(std::move(session));
  sessions_.clear();
  return all;
}

size_t SessionStore::Count() const {
  std::lock_guard lock(sessionsLock_);
  return sessions_.size();
}

}  // namespace konvero
