// The connections an HTTP server holds, by what each is doing, for its
// limits against clients that open many connections and send nothing, or a
// request so slowly that it never ends.
//
// A connection is a stranger until a request of it carries a logged-in
// session; then it is trusted. Strangers are counted by peer address and
// lined up, per address, in the order they are closed when room is needed;
// trusted connections count in the total only and are never closed for room.
// A connection whose request is being handled or held (a parked call) is
// never closed for room either.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace konvero::pack {

class ConnectionCounts {
 public:
  // Closes a connection that was taken out of the counts; run with no lock held.
  using Evict = std::function<void()>;
  using Key = const void*;

  // What a connection does.
  enum class Stage {
    kIdle,     // waits for a request
    kReading,  // a request has begun and is not whole yet
    kBusy,     // its request is being handled, held or answered
  };
  enum class Admission { kRegular, kOnTrial, kRefused };

  struct Limits {
    size_t total = 0;                // connections at once; 0: no limit
    size_t reserve = 0;              // beyond `total`, on trial (see TryOpen)
    size_t idle_per_address = 0;     // idle strangers of one address; 0: no limit
    size_t reading_per_address = 0;  // strangers of one address whose request has begun; 0: no limit
    bool close_for_room = true;      // at `total`, a stranger makes room for a newcomer
  };

  explicit ConnectionCounts(Limits limits) : limits_(limits) {}

  struct Opening {
    Admission admission = Admission::kRefused;
    std::vector<Evict> evicted;  // the connections that made room, to be closed
  };
  // Counts a new connection `key` of `address` as an idle stranger, unless
  // it is refused. Below the total it is let in. At the total it takes the
  // place of a stranger that is idle or reading (with `close_for_room`): the
  // oldest of the address with the most of them, one that never carried a
  // request before one that did (as a participant's spare connection does).
  // Failing that, it is let into the reserve on trial, where its first
  // request must carry a logged-in session; with the reserve full, it takes
  // the place of a stranger on trial, which holds room that is not for it.
  // Past the idle cap of its address, the address's oldest idle stranger
  // goes. `evict` closes this connection should it later be chosen.
  Opening TryOpen(Key key, const std::string& address, Evict evict);
  // Connection `key` now does `stage`. Past the cap of its address for that
  // stage, the address's oldest stranger in that stage is taken out of the
  // counts; its evict is returned. Nothing happens for a connection that is
  // no longer counted.
  Evict SetStage(Key key, Stage stage);
  // Whether a request of connection `key` carried a logged-in session.
  void SetTrusted(Key key, bool trusted);
  // Connection `key` closed (nothing when it was taken out of the counts already).
  void Closed(Key key);

  size_t Open() const;
  size_t Idle() const;

 private:
  struct Connection;
  using Line = std::list<Connection*>;
  struct Connection {
    Key key = nullptr;
    std::string address;
    Evict evict;
    Stage stage = Stage::kIdle;
    bool served = false;   // a request of it came whole
    bool trusted = false;  // its last request carried a logged-in session
    bool on_trial = false;
    bool lined_up = false;  // in its address's line (a stranger not busy)
    Line* line = nullptr;
    Line::iterator in_line;
  };
  // The strangers of one address that may be closed, oldest first.
  struct Address {
    Line fresh;   // never carried a request
    Line served;  // carried one before
    size_t idle = 0, reading = 0;
    size_t Size() const { return fresh.size() + served.size(); }
  };

  // With counts_lock_ held.
  void LineUp(Connection& connection);
  void LeaveLine(Connection& connection);
  Evict Remove(Connection& connection);
  // The oldest stranger (of those on trial, with `on_trial_only`) of the
  // address with the most of them; null when there is none.
  Connection* PickForRoom(bool on_trial_only);
  // The oldest stranger of `address` in `stage`.
  Connection* OldestIn(Address& address, Stage stage);
  Evict CapAddress(const std::string& address, Stage stage);

  const Limits limits_;
  mutable std::mutex counts_lock_;  // guards every member below
  std::unordered_map<Key, Connection> connections_;
  std::unordered_map<std::string, Address> addresses_;  // only those with strangers in line
  size_t idle_ = 0;
};

}  // namespace konvero::pack
