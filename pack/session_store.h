// Server sessions: a record of named values per client, found by an
// unguessable id, kept alive by calls and expired by a sweep.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pack/value.h"
#include "pack/wire_crypto.h"

namespace konvero {

// What a session is bound to besides its id.
enum class TRtcSessionLockType {
  sesNoLock,   // the id alone finds the session
  sesIPLock,   // only from the peer address that opened it
  sesFwdLock,  // only from that peer address with the same forwarded-for header
};

class TRtcSession : public TRtcRecord {
 public:
  using Clock = std::chrono::steady_clock;

  TRtcSession(std::string id, std::string peerKey, int keepAliveSeconds);

  const std::string& ID() const { return id_; }

  // Seconds of idle after which the session expires; each call renews it.
  int KeepAlive() const { return keepAliveSeconds_.load(); }
  void setKeepAlive(int seconds) { keepAliveSeconds_.store(seconds); }

  // The time after which the session expires whatever happens.
  void setFinalExpire(Clock::time_point when) { finalExpire_.store(when.time_since_epoch().count()); }
  Clock::time_point FinalExpire() const { return Clock::time_point(Clock::duration(finalExpire_.load())); }
  // Final expiry now: the close notification runs once no call uses it.
  void Close() { setFinalExpire(Clock::now()); }
  bool isClosed(Clock::time_point now = Clock::now()) const { return FinalExpire() <= now; }

  // Held while a call (or the close notification) reads or writes the
  // record and the sealed channel, so calls of one session never overlap.
  std::mutex& recordLock() { return recordLock_; }
  // The session's sealed channel; null while it is plain.
  wire::SealedChannel* Channel() { return channel_ ? &*channel_ : nullptr; }
  void setChannel(wire::SealedChannel channel) { channel_.emplace(std::move(channel)); }

 private:
  friend class SessionStore;

  const std::string id_;
  const std::string peerKey_;
  std::atomic<int> keepAliveSeconds_;
  std::atomic<Clock::rep> finalExpire_{Clock::time_point::max().time_since_epoch().count()};
  std::mutex recordLock_;
  std::optional<wire::SealedChannel> channel_;
  // Guarded by SessionStore::sessionsLock_.
  Clock::time_point lastUse_;
  int callsInside_ = 0;
};

class SessionStore {
 public:
  using SessionPtr = std::shared_ptr<TRtcSession>;

  // A new session, already entered by the caller (see Release).
  SessionPtr Open(std::string peerKey, int keepAliveSeconds);
  // The session with this id entered by a call; null when the id is unknown,
  // closed, or bound to another peer key.
  SessionPtr Enter(std::string_view id, std::string_view peerKey, bool checkPeer);
  // Ends a call's use: renews the keep-alive. Returns the session when it was
  // closed meanwhile and is now removed, so that its close notification runs.
  SessionPtr Release(const SessionPtr& session);
  // Removes and returns the sessions that expired and that no call uses.
  std::vector<SessionPtr> TakeExpired(TRtcSession::Clock::time_point now);
  std::vector<SessionPtr> TakeAll();
  size_t Count() const;

  // 32 lower-case hex digits of 128 random bits.
  static std::string NewId();

 private:
  mutable std::mutex sessionsLock_;  // guards sessions_ and each session's lastUse_/callsInside_
  std::unordered_map<std::string, SessionPtr> sessions_;
};

}  // namespace konvero
