#include "portal/gateway/subscription_table.h"

#include <algorithm>

#include "portal/gateway/user_store.h"
#include "portal/protocol/portal_names.h"

namespace konvero {

namespace {

constexpr char kViewHostOperation[] = "viewhost";

const Record& RecordOrEmpty(const Value& v) {
  static const Record kEmpty;
  return v.Kind() == ValueKind::kRecord ? v.AsRecord() : kEmpty;
}

// The record under `name` in `table`; null when there is none.
Record* SubRecord(Record& table, std::string_view name) {
  Value* v = table.Find(name);
  return v && v->Kind() == ValueKind::kRecord ? &v->AsRecord() : nullptr;
}

// The record under `name` in `table`, created when missing.
Record& SubRecordMade(Record& table, std::string_view name) {
  Value& v = table.Field(name);
  if (v.Kind() != ValueKind::kRecord) v.NewRecord();
  return v.AsRecord();
}

// Removes the mark table / owner / group / member.
void RemoveMark(Record& table, std::string_view owner, std::string_view group, std::string_view member) {
  if (Record* marks = SubRecord(table, owner))
    if (Record* members = SubRecord(*marks, group)) members->Remove(member);
}

}  // namespace

std::vector<std::string> SubscriptionTable::ControlsLinkedToLocked(const std::string& host,
                                                                   const Record& host_record) {
  std::vector<std::string> controls;
  if (!host_record.AsBoolean(portal::kRestrictAccessSetting)) {
    for (const auto& c : control_list_.Fields())
      if (users_.IsAllowed(host, c.name, kViewHostOperation)) controls.push_back(c.name);
  } else if (host_record.KindOf(portal::kAllowUsersSetting) == ValueKind::kRecord) {
    for (const auto& a : host_record[portal::kAllowUsersSetting].AsRecord().Fields())
      if (!a.value.IsNull() && control_list_.Contains(a.name) &&
          users_.IsAllowed(host, a.name, kViewHostOperation))
        controls.push_back(control_list_.FieldName(
            static_cast<size_t>(std::find_if(control_list_.Fields().begin(), control_list_.Fields().end(),
                                             [&](const auto& c) { return SameName(c.name, a.name); }) -
                                control_list_.Fields().begin())));
  }
  return controls;
}

std::vector<std::string> SubscriptionTable::AddHost(const std::string& host, Value host_record) {
  std::lock_guard lock(groups_lock_);
  if (host_list_.Contains(host)) return {};
  host_list_.Set(host, std::move(host_record));
  return ControlsLinkedToLocked(host, RecordOrEmpty(host_list_[host]));
}

std::vector<std::string> SubscriptionTable::RemoveHost(const std::string& host) {
  std::lock_guard lock(groups_lock_);
  if (!host_list_.Contains(host)) return {};
  std::vector<std::string> controls = ControlsLinkedToLocked(host, RecordOrEmpty(host_list_[host]));
  host_list_.Remove(host);
  return controls;
}

std::vector<std::string> SubscriptionTable::AddControl(const std::string& control, Value control_record) {
  std::lock_guard lock(groups_lock_);
  if (control_list_.Contains(control)) return {};
  control_list_.Set(control, std::move(control_record));
  std::vector<std::string> hosts;
  for (const auto& h : host_list_.Fields()) {
    if (h.value.Kind() != ValueKind::kRecord) continue;
    if (!users_.IsAllowed(control, h.name, kViewHostOperation)) continue;
    const Record& host = h.value.AsRecord();
    bool listed = host.KindOf(portal::kAllowUsersSetting) == ValueKind::kRecord &&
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
  Record& members = SubRecordMade(SubRecordMade(host_sub_list_, host), group);
  if (members.AsBoolean(control)) return false;
  members.SetBoolean(control, true);
  SubRecordMade(SubRecordMade(control_sub_list_, control), group).SetBoolean(host, true);
  return true;
}

bool SubscriptionTable::Unsubscribe(const std::string& host, const std::string& group,
                                    const std::string& control) {
  std::lock_guard lock(groups_lock_);
  Record* host_marks = SubRecord(host_sub_list_, host);
  Record* members = host_marks ? SubRecord(*host_marks, group) : nullptr;
  if (!members || !SubRecord(control_sub_list_, control) || !members->AsBoolean(control)) return false;
  members->Remove(control);
  RemoveMark(control_sub_list_, control, group, host);
  return true;
}

std::vector<SubscriptionTable::Ended> SubscriptionTable::EndGroup(const std::string& user,
                                                                  const std::string& group) {
  std::lock_guard lock(groups_lock_);
  std::vector<Ended> ended;
  if (Record* host_marks = SubRecord(host_sub_list_, user)) {
    Value controls = host_marks->Extract(group);
    for (const auto& c : RecordOrEmpty(controls).Fields()) {
      if (!c.value.AsBoolean()) continue;
      RemoveMark(control_sub_list_, c.name, group, user);
      ended.push_back({user, c.name, group, true});
    }
  }
  if (Record* control_marks = SubRecord(control_sub_list_, user)) {
    Value hosts = control_marks->Extract(group);
    for (const auto& h : RecordOrEmpty(hosts).Fields()) {
      if (!h.value.AsBoolean()) continue;
      RemoveMark(host_sub_list_, h.name, group, user);
      ended.push_back({h.name, user, group, false});
    }
  }
  return ended;
}

std::vector<SubscriptionTable::Ended> SubscriptionTable::EndAll(const std::string& user) {
  std::lock_guard lock(groups_lock_);
  std::vector<Ended> ended;
  Value host_marks = host_sub_list_.Extract(user);
  for (const auto& g : RecordOrEmpty(host_marks).Fields())
    for (const auto& c : RecordOrEmpty(g.value).Fields()) {
      RemoveMark(control_sub_list_, c.name, g.name, user);
      ended.push_back({user, c.name, g.name, true});
    }
  Value control_marks = control_sub_list_.Extract(user);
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
  const Value& host_side = host_sub_list_[host];
  if (host_side.Kind() != ValueKind::kRecord) return members;
  const Value& marks = host_side.AsRecord()[group];
  if (marks.Kind() != ValueKind::kRecord) return members;
  for (const auto& member : marks.AsRecord().Fields())
    if (!SameName(member.name, host) && member.value.AsBoolean()) members.push_back(member.name);
  return members;
}

}  // namespace konvero
