/*
 * Records who hosts, who controls and which groups are open, and works out who is affected by a
 * change. A membership is kept twice, under the host and under the control, so it can be ended
 * from either end without a search; both marks have to be written and removed in the same locked
 * step. The host and control lists are separate from the groups: RemoveHost and RemoveControl
 * leave memberships in place, and Unsubscribe, EndGroup or EndAll end them.
 */
#include "portal/gateway/subscription_table.h"

#include <algorithm>

#include "portal/gateway/user_store.h"
#include "portal/protocol/portal_names.h"

namespace konvero::portal::gateway {

namespace {

constexpr char kViewHostOperation[] = "viewhost";

const pack::Record& RecordOrEmpty(const pack::Value& v) {
  // Static, since a reference is returned; a loop over a missing record then simply runs zero
  // times.
  static const pack::Record kEmpty;
  return v.Kind() == pack::ValueKind::kRecord ? v.AsRecord() : kEmpty;
}

// The record under `name` in `table`; null when there is none.
pack::Record* SubRecord(pack::Record& table, std::string_view name) {
  pack::Value* v = table.Find(name);
  return v && v->Kind() == pack::ValueKind::kRecord ? &v->AsRecord() : nullptr;
}

// The record under `name` in `table`, created when missing.
pack::Record& SubRecordMade(pack::Record& table, std::string_view name) {
  pack::Value& v = table.Field(name);
  // A value of another kind is replaced by an empty record, so the caller can write into the
  // result without a test.
  if (v.Kind() != pack::ValueKind::kRecord) v.NewRecord();
  return v.AsRecord();
}

// Removes the mark table / owner / group / member.
void RemoveMark(pack::Record& table, std::string_view owner, std::string_view group,
                std::string_view member) {
  // Only the member goes. A group left empty stays as an empty record and reads as having no
  // members.
  if (pack::Record* marks = SubRecord(table, owner))
    if (pack::Record* members = SubRecord(*marks, group)) members->Remove(member);
}

}  // namespace

// Call with `groups_lock_` held; the mutex is not recursive. An unrestricted host is tried against
// every control, a restricted one only against names on its allow list, and a restricted host
// without such a list is linked to nobody.
std::vector<std::string> SubscriptionTable::ControlsLinkedToLocked(const std::string& host,
                                                                   const pack::Record& host_record) {
  std::vector<std::string> controls;
  if (!host_record.AsBoolean(portal::kRestrictAccessSetting)) {
    for (const auto& c : control_list_.Fields())
      if (users_.IsAllowed(host, c.name, kViewHostOperation)) controls.push_back(c.name);
  } else if (host_record.KindOf(portal::kAllowUsersSetting) == pack::ValueKind::kRecord) {
    // A name with a null value counts as not listed. The result carries the name as
    // `control_list_` spells it, not as the allow list does.
    for (const auto& a : host_record[portal::kAllowUsersSetting].AsRecord().Fields())
      if (!a.value.IsNull() && control_list_.Contains(a.name) &&
          users_.IsAllowed(host, a.name, kViewHostOperation))
        controls.push_back(control_list_.FieldName(
            static_cast<size_t>(std::find_if(control_list_.Fields().begin(), control_list_.Fields().end(),
                                             [&](const auto& c) { return pack::SameName(c.name, a.name); }) -
                                control_list_.Fields().begin())));
  }
  return controls;
}

std::vector<std::string> SubscriptionTable::AddHost(const std::string& host, pack::Value host_record) {
  std::lock_guard lock(groups_lock_);
  if (host_list_.Contains(host)) return {};
  host_list_.Set(host, std::move(host_record));
  // Reads the record back from the table, as `host_record` has been moved from.
  return ControlsLinkedToLocked(host, RecordOrEmpty(host_list_[host]));
}

std::vector<std::string> SubscriptionTable::RemoveHost(const std::string& host) {
  std::lock_guard lock(groups_lock_);
  if (!host_list_.Contains(host)) return {};
  // Worked out before the removal, while the record still exists, and from the present controls
  // and permissions, so the list can differ from the one AddHost returned.
  std::vector<std::string> controls = ControlsLinkedToLocked(host, RecordOrEmpty(host_list_[host]));
  host_list_.Remove(host);
  return controls;
}

std::vector<std::string> SubscriptionTable::AddControl(const std::string& control,
                                                       pack::Value control_record) {
  std::lock_guard lock(groups_lock_);
  if (control_list_.Contains(control)) return {};
  control_list_.Set(control, std::move(control_record));
  std::vector<std::string> hosts;
  for (const auto& h : host_list_.Fields()) {
    if (h.value.Kind() != pack::ValueKind::kRecord) continue;
    if (!users_.IsAllowed(control, h.name, kViewHostOperation)) continue;
    const pack::Record& host = h.value.AsRecord();
    bool listed = host.KindOf(portal::kAllowUsersSetting) == pack::ValueKind::kRecord &&
                  !host[portal::kAllowUsersSetting].AsRecord().IsNull(control);
    if (!host.AsBoolean(portal::kRestrictAccessSetting) || listed) hosts.push_back(h.name);
  }
  return hosts;
}

void SubscriptionTable::RemoveControl(const std::string& control) {
  std::lock_guard lock(groups_lock_);
  control_list_.Remove(control);
}

bool SubscriptionTable::Subscribe(const std::string& host, const std::string& group,
                                  const std::string& control) {
  std::lock_guard lock(groups_lock_);
  pack::Record& members = SubRecordMade(SubRecordMade(host_sub_list_, host), group);
  // A repeated subscription ends here with both tables unchanged, so the caller can tell a new
  // membership from an old one.
  if (members.AsBoolean(control)) return false;
  members.SetBoolean(control, true);
  SubRecordMade(SubRecordMade(control_sub_list_, control), group).SetBoolean(host, true);
  return true;
}

bool SubscriptionTable::Unsubscribe(const std::string& host, const std::string& group,
                                    const std::string& control) {
  std::lock_guard lock(groups_lock_);
  pack::Record* host_marks = SubRecord(host_sub_list_, host);
  pack::Record* members = host_marks ? SubRecord(*host_marks, group) : nullptr;
  if (!members || !SubRecord(control_sub_list_, control) || !members->AsBoolean(control)) return false;
  members->Remove(control);
  RemoveMark(control_sub_list_, control, group, host);
  return true;
}

std::vector<SubscriptionTable::Ended> SubscriptionTable::EndGroup(const std::string& user,
                                                                  const std::string& group) {
  std::lock_guard lock(groups_lock_);
  std::vector<Ended> ended;
  if (pack::Record* host_marks = SubRecord(host_sub_list_, user)) {
    // Taking the group out ends the host side in one go; the loop then clears the matching marks
    // on the control side. When a user is a member of its own group, this pass removes that mark
    // too, so the second pass does not report it again.
    pack::Value controls = host_marks->Extract(group);
    for (const auto& c : RecordOrEmpty(controls).Fields()) {
      if (!c.value.AsBoolean()) continue;
      RemoveMark(control_sub_list_, c.name, group, user);
      ended.push_back({user, c.name, group, true});
    }
  }
  if (pack::Record* control_marks = SubRecord(control_sub_list_, user)) {
    pack::Value hosts = control_marks->Extract(group);
    for (const auto& h : RecordOrEmpty(hosts).Fields()) {
      if (!h.value.AsBoolean()) continue;
      RemoveMark(host_sub_list_, h.name, group, user);
      ended.push_back({h.name, user, group, false});
    }
  }
  return ended;
}

// With bob in group g of host anna, EndAll("anna") returns {anna, bob, g, true} and EndAll("bob")
// returns {anna, bob, g, false}: host and control keep their places, and only `by_host` tells
// whose side ended it.
std::vector<SubscriptionTable::Ended> SubscriptionTable::EndAll(const std::string& user) {
  std::lock_guard lock(groups_lock_);
  std::vector<Ended> ended;
  pack::Value host_marks = host_sub_list_.Extract(user);
  for (const auto& g : RecordOrEmpty(host_marks).Fields())
    for (const auto& c : RecordOrEmpty(g.value).Fields()) {
      RemoveMark(control_sub_list_, c.name, g.name, user);
      ended.push_back({user, c.name, g.name, true});
    }
  pack::Value control_marks = control_sub_list_.Extract(user);
  for (const auto& g : RecordOrEmpty(control_marks).Fields())
    for (const auto& h : RecordOrEmpty(g.value).Fields()) {
      RemoveMark(host_sub_list_, h.name, g.name, user);
      ended.push_back({h.name, user, g.name, false});
    }
  return ended;
}

std::vector<std::string> SubscriptionTable::MembersOf(const std::string& host, const std::string& group) {
  std::lock_guard lock(groups_lock_);
  std::vector<std::string> members;
  const pack::Value& host_side = host_sub_list_[host];
  if (host_side.Kind() != pack::ValueKind::kRecord) return members;
  const pack::Value& marks = host_side.AsRecord()[group];
  if (marks.Kind() != pack::ValueKind::kRecord) return members;
  // Names are copied, so the list stays usable after the lock is released.
  for (const auto& member : marks.AsRecord().Fields())
    if (!pack::SameName(member.name, host) && member.value.AsBoolean()) members.push_back(member.name);
  return members;
}

}  // namespace konvero::portal::gateway
