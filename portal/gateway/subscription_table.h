// Who hosts, who controls, and the groups: a host opens a group (a name) to
// controls; group messages of the host go to the group's members.
//
// `groups_lock_` guards every table here. While holding it the table may ask
// the UserStore who may control a host (UserStore::users_lock_ is taken
// inside it); no other lock is taken while it is held. The operations return
// who is to be told of a change; the caller queues the notices after the lock
// is released.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pack/value.h"

namespace konvero::portal::gateway {

class UserStore;

class SubscriptionTable {
 public:
  // One membership that an operation ended.
  struct Ended {
    std::string host, control, group;
    bool by_host;  // ended on the host's side (else on the control's)
  };

  explicit SubscriptionTable(UserStore& users) : users_(users) {}
  SubscriptionTable(const SubscriptionTable&) = delete;
  SubscriptionTable& operator=(const SubscriptionTable&) = delete;

  // Makes `host` a host with its stored record; the controls it is linked to
  // (none when it was a host already).
  std::vector<std::string> AddHost(const std::string& host, pack::Value host_record);
  // The controls the host was linked to (none when it was not a host).
  std::vector<std::string> RemoveHost(const std::string& host);
  // Makes `control` a control; the hosts it is linked to (none when it was one already).
  std::vector<std::string> AddControl(const std::string& control, pack::Value control_record);
  void RemoveControl(const std::string& control);

  // Opens `group` of `host` to `control`; false when it was open already.
  bool Subscribe(const std::string& host, const std::string& group, const std::string& control);
  // Closes it; false when it was not open.
  bool Unsubscribe(const std::string& host, const std::string& group, const std::string& control);
  // Ends `group` for `user` as its host (first) and as a member, in that order.
  std::vector<Ended> EndGroup(const std::string& user, const std::string& group);
  // Ends every group of `user`, as host (first) and as member.
  std::vector<Ended> EndAll(const std::string& user);
  // The members of the host's group other than the host itself.
  std::vector<std::string> MembersOf(const std::string& host, const std::string& group);

 private:
  std::vector<std::string> ControlsLinkedToLocked(const std::string& host, const pack::Record& host_record);

  UserStore& users_;
  std::mutex groups_lock_;         // guards every table below
  pack::Record host_list_;         // host -> its stored record
  pack::Record control_list_;      // control -> its stored record
  pack::Record host_sub_list_;     // host -> group -> control -> true
  pack::Record control_sub_list_;  // control -> group -> host -> true
};

}  // namespace konvero::portal::gateway
