// The logins: one entry per user name, a record (login id, login time, the
// client's details) while the user is logged in, or the text of the reason
// after the login ended by expiry.
//
// `sessions_lock_` guards the table. While holding it the table queues
// messages in, and clears, the relay (RelayQueues::relay_lock_ is taken
// inside it), so that no message is queued for a user between the end of the
// login and the clearing of its queue. No other lock is taken while it is held.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pack/value.h"
#include "portal/gateway/relay_queues.h"

namespace konvero::portal::gateway {

class SessionTable {
 public:
  explicit SessionTable(RelayQueues& relay) : relay_(relay) {}
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // Before a login of `username` by `id`: drops a reason left for the name;
  // true when `id` holds the login already; fails when another id holds it.
  bool CheckLogin(const std::string& username, const std::string& id);
  // Enters the login with a new rejoin token. True when entered; false when `id` entered it
  // meanwhile; fails when another id did.
  bool Enter(const std::string& username, const std::string& id, pack::Value entry);
  // The rejoin token of the login `id` holds; "" when it holds none.
  std::string RejoinTokenOf(const std::string& username, const std::string& id);
  // Whether the login that holds the name was given `token` (compared in constant time).
  bool HeldWithToken(const std::string& username, const std::string& token);
  // Ends a login: removes the entry, drops the user's queue and wakes the
  // user's parked calls. False when the user was not logged in.
  bool End(const std::string& username, WakeList& wakes);
  // Leaves `reason` in the entry of an ended login (not over a new login).
  void SetReason(const std::string& username, const std::string& reason);

  bool IsLoggedIn(const std::string& username);
  bool IsLoggedIn(const std::string& username, const std::string& id);
  // The reason an ended login left, or "".
  std::string ReasonOf(const std::string& username);
  // The login details shown to others (the entry without its id); null when not logged in.
  pack::Value UserInfoOf(const std::string& username);
  // A copy of the entry (null when there is none).
  pack::Value EntryOf(const std::string& username);
  pack::Record Copy();

  // Queues `data` for each user of `to` that has an entry (logged in, or
  // with the reason of an ended login). One value is shared by all queues.
  // `replaceable` as RelayQueues::Queue has it. Adds to `over_limit` the
  // receivers whose queue could not take the message (see RelayQueues).
  void Deliver(const std::string& fromuser, const std::vector<std::string>& to, pack::Value data, bool direct,
               bool replaceable, WakeList& wakes, std::vector<std::string>& over_limit,
               std::string_view group = {});
  void Deliver(const std::string& fromuser, const std::string& to, pack::Value data, bool direct,
               WakeList& wakes, std::vector<std::string>& over_limit);

 private:
  RelayQueues& relay_;
  std::mutex sessions_lock_;  // guards logged_in_ and rejoin_tokens_
  pack::Record logged_in_;    // user -> login record, or the reason text of an ended login
  // Upper-cased user name -> the rejoin token of its login; kept apart from the login record,
  // whose copies are shown to others.
  std::unordered_map<std::string, std::string> rejoin_tokens_;
};

}  // namespace konvero::portal::gateway
