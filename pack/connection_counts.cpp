/*
 * Keeps count of a server's connections and picks which to close when a limit is passed. TryOpen
 * adds a connection, SetStage and SetTrusted move it in or out of its address's line as it works,
 * and Closed takes it out. The private methods expect counts_lock_ to be held. No evict is run
 * here: it is moved out and returned, for the caller to run once the lock is released. The idle
 * and reading counters change together with the lines.
 */
#include "pack/connection_counts.h"

namespace konvero::pack {

ConnectionCounts::Opening ConnectionCounts::TryOpen(Key key, const std::string& address, Evict evict) {
  Opening opening;
  {
    std::lock_guard lock(counts_lock_);
    opening.admission = Admission::kRegular;
    if (limits_.total != 0 && connections_.size() >= limits_.total) {
      Connection* room = limits_.close_for_room ? PickForRoom(false) : nullptr;
      if (!room) {
        opening.admission = Admission::kOnTrial;
        // With total 100 and reserve 10, the 101st connection enters on trial when no stranger can
        // make room. At 110 open, a newcomer needs the place of one on trial or is refused.
        if (connections_.size() >= limits_.total + limits_.reserve) {
          room = PickForRoom(true);
          if (!room) return {Admission::kRefused, {}};
        }
      }
      if (room) opening.evicted.push_back(Remove(*room));
    }
    // The lines hold pointers to these entries, which stay valid because unordered_map doesn't
    // move its elements when it rehashes.
    Connection& connection = connections_[key];
    connection.key = key;
    connection.address = address;
    connection.evict = std::move(evict);
    connection.on_trial = opening.admission == Admission::kOnTrial;
    ++idle_;
    LineUp(connection);
    if (Evict oldest = CapAddress(address, Stage::kIdle)) opening.evicted.push_back(std::move(oldest));
  }
  return opening;
}

ConnectionCounts::Evict ConnectionCounts::SetStage(Key key, Stage stage) {
  std::lock_guard lock(counts_lock_);
  auto it = connections_.find(key);
  if (it == connections_.end() || it->second.stage == stage) return {};
  Connection& c = it->second;
  if (c.stage == Stage::kIdle) --idle_;
  if (stage == Stage::kIdle) ++idle_;
  if (stage == Stage::kBusy) {
    c.served = true;
    // Leaves before the stage changes: LeaveLine takes the connection off the counter of the stage
    // still set.
    LeaveLine(c);
    c.stage = stage;
    return {};
  }
  if (c.lined_up) {
    // It keeps its place in line: its age counts from when it became idle.
    Address& of_address = addresses_.at(c.address);
    --(c.stage == Stage::kIdle ? of_address.idle : of_address.reading);
    ++(stage == Stage::kIdle ? of_address.idle : of_address.reading);
    c.stage = stage;
  } else {
    c.stage = stage;
    LineUp(c);
  }
  if (!c.lined_up) return {};
  // The one removed may be this very connection, so c isn't used after this.
  return CapAddress(c.address, stage);
}

void ConnectionCounts::SetTrusted(Key key, bool trusted) {
  std::lock_guard lock(counts_lock_);
  auto it = connections_.find(key);
  if (it == connections_.end() || it->second.trusted == trusted) return;
  Connection& c = it->second;
  c.trusted = trusted;
  if (trusted) {
    c.on_trial = false;
    LeaveLine(c);
  } else {
    // Does nothing while the connection is busy; SetStage lines it up when it leaves that stage.
    LineUp(c);
  }
}

void ConnectionCounts::Closed(Key key) {
  std::lock_guard lock(counts_lock_);
  auto it = connections_.find(key);
  if (it == connections_.end()) return;
  LeaveLine(it->second);
  if (it->second.stage == Stage::kIdle) --idle_;
  connections_.erase(it);
}

size_t ConnectionCounts::Open() const {
  std::lock_guard lock(counts_lock_);
  return connections_.size();
}

size_t ConnectionCounts::Idle() const {
  std::lock_guard lock(counts_lock_);
  return idle_;
}

void ConnectionCounts::LineUp(Connection& c) {
  if (c.lined_up || c.trusted || c.stage == Stage::kBusy) return;
  Address& of_address = addresses_[c.address];
  c.line = c.served ? &of_address.served : &of_address.fresh;
  c.in_line = c.line->insert(c.line->end(), &c);
  c.lined_up = true;
  ++(c.stage == Stage::kIdle ? of_address.idle : of_address.reading);
}

void ConnectionCounts::LeaveLine(Connection& c) {
  if (!c.lined_up) return;
  auto of_address = addresses_.find(c.address);
  --(c.stage == Stage::kIdle ? of_address->second.idle : of_address->second.reading);
  c.line->erase(c.in_line);
  c.lined_up = false;
  c.line = nullptr;
  // An address without strangers in line is dropped, so the map doesn't grow with each address
  // ever seen.
  if (of_address->second.Size() == 0) addresses_.erase(of_address);
}

ConnectionCounts::Evict ConnectionCounts::Remove(Connection& c) {
  LeaveLine(c);
  if (c.stage == Stage::kIdle) --idle_;
  // Moved out first, as the erase below destroys c.
  Evict evict = std::move(c.evict);
  connections_.erase(c.key);
  return evict;
}

ConnectionCounts::Connection* ConnectionCounts::PickForRoom(bool on_trial_only) {
  auto count = [on_trial_only](const Address& of_address) {
    if (!on_trial_only) return of_address.Size();
    size_t n = 0;
    for (const Line* line : {&of_address.fresh, &of_address.served})
      for (const Connection* c : *line) n += c->on_trial ? 1 : 0;
    return n;
  };
  Address* busiest = nullptr;
  size_t most = 0;
  // The comparison is strict, so an address with nothing to close is never picked. With 3 and 5
  // strangers in line, the address with 5 gives one up.
  for (auto& [address, of_address] : addresses_)
    if (size_t n = count(of_address); n > most) {
      most = n;
      busiest = &of_address;
    }
  if (!busiest) return nullptr;
  for (Line* line : {&busiest->fresh, &busiest->served})
    for (Connection* c : *line)
      if (!on_trial_only || c->on_trial) return c;
  return nullptr;
}

ConnectionCounts::Connection* ConnectionCounts::OldestIn(Address& of_address, Stage stage) {
  for (Line* line : {&of_address.fresh, &of_address.served})
    for (Connection* c : *line)
      if (c->stage == stage) return c;
  return nullptr;
}

ConnectionCounts::Evict ConnectionCounts::CapAddress(const std::string& address, Stage stage) {
  const size_t cap = stage == Stage::kIdle ? limits_.idle_per_address : limits_.reading_per_address;
  auto it = addresses_.find(address);
  if (cap == 0 || it == addresses_.end()) return {};
  Address& of_address = it->second;
  // With a cap of 4, the fifth stranger in the stage makes the count 5 and the oldest goes, one
  // for each call.
  if ((stage == Stage::kIdle ? of_address.idle : of_address.reading) <= cap) return {};
  Connection* oldest = OldestIn(of_address, stage);
  return oldest ? Remove(*oldest) : Evict{};
}

}  // namespace konvero::pack
