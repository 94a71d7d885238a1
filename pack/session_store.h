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

namespace konvero::pack {

// What a session is bound to besides its id.
enum class SessionLockType {
  kNoLock,   // the id alone finds the session
  kIPLock,   // only from the peer address that opened it
  kFwdLock,  // only from that peer address with the same forwarded-for header
};

class Session : public Record {
 public:
  using Clock = std::chrono::steady_clock;

  Session(std::string id, std::string peer_key, int keep_alive_seconds);

  const std::string& ID() const { return id_; }

  // Seconds of idle after which the session expires; each call renews it.
  int KeepAlive() const { return keep_alive_seconds_.load(); }
  void SetKeepAlive(int seconds) { keep_alive_seconds_.store(seconds); }

  // The client's connection was lost (closed while a call waited for its
  // answer, or found dead): unless it calls again within `seconds`, the
  // session expires then (its next call brings back the keep-alive it had).
  // `reason` says how the connection was lost, for the log.
  void ShortenAfterLostPeer(int seconds, std::string_view reason = {});
  // Whether the session's last news of its client was a lost connection.
  bool PeerLost() const { return peer_lost_.load(); }
  // How the connection was lost ("the client closed its connection", ...);
  // empty when no reason was given.
  std::string LostPeerReason() const {
    std::lock_guard lock(lost_reason_lock_);
    return lost_reason_;
  }

  // The time after which the session expires whatever happens.
  void SetFinalExpire(Clock::time_point when) { final_expire_.store(when.time_since_epoch().count()); }
  Clock::time_point FinalExpire() const { return Clock::time_point(Clock::duration(final_expire_.load())); }
  // Final expiry now: the close notification runs once no call uses it.
  void Close() { SetFinalExpire(Clock::now()); }
  bool IsClosed(Clock::time_point now = Clock::now()) const { return FinalExpire() <= now; }

  // Held while a call (or the close notification) reads or writes the
  // record and the sealed channel, so calls of one session never overlap.
  std::mutex& RecordLock() { return record_lock_; }
  // The session's sealed channel; null while it is plain.
  wire::SealedChannel* Channel() { return channel_ ? &*channel_ : nullptr; }
  void SetChannel(wire::SealedChannel channel) { channel_.emplace(std::move(channel)); }

 private:
  friend class SessionStore;

  const std::string id_;
  const std::string peer_key_;
  std::atomic<int> keep_alive_seconds_;
  std::atomic<int> keep_alive_before_loss_{0};
  std::atomic<bool> peer_lost_{false};
  mutable std::mutex lost_reason_lock_;  // guards lost_reason_
  std::string lost_reason_;
  std::atomic<Clock::rep> final_expire_{Clock::time_point::max().time_since_epoch().count()};
  std::mutex record_lock_;
  std::optional<wire::SealedChannel> channel_;
  // Guarded by SessionStore::sessions_lock_.
  Clock::time_point last_use_;
  int calls_inside_ = 0;
};

class SessionStore {
 public:
  using SessionPtr = std::shared_ptr<Session>;

  // A new session, already entered by the caller (see Release).
  SessionPtr Open(std::string peer_key, int keep_alive_seconds);
  // The session with this id entered by a call; null when the id is unknown,
  // closed, or bound to another peer key.
  SessionPtr Enter(std::string_view id, std::string_view peer_key, bool check_peer);
  // Ends a call's use: renews the keep-alive. Returns the session when it was
  // closed meanwhile and is now removed, so that its close notification runs.
  SessionPtr Release(const SessionPtr& session);
  // Removes and returns the sessions that expired and that no call uses.
  std::vector<SessionPtr> TakeExpired(Session::Clock::time_point now);
  std::vector<SessionPtr> TakeAll();
  // The open session with this id, without entering it; null when there is none.
  SessionPtr Find(std::string_view id) const;
  size_t Count() const;
  // Fits the table to the sessions it holds (after many went).
  void Compact();

  // 32 lower-case hex digits of 128 random bits.
  static std::string NewId();

 private:
  mutable std::mutex sessions_lock_;  // guards sessions_ and each session's last_use_/calls_inside_
  std::unordered_map<std::string, SessionPtr> sessions_;
};

}  // namespace konvero::pack
