/*
 * Picks the last compression stage for rows sent to a user or a group. Info records and group
 * joins and leaves fill two maps keyed by upper-cased names, which the lookups then read. zstd
 * needs a declared ability to read it, so an unknown user or group gets zlib.
 */
#include "portal/client/row_stages.h"

#include <algorithm>

#include "portal/protocol/portal_names.h"

namespace konvero::portal::client {

bool InfoReadsZstd(const pack::Value& info) {
  if (info.Kind() != pack::ValueKind::kRecord) return false;
  const pack::Record& r = info.AsRecord();
  if (r.KindOf(portal::kDecodesInfo) != pack::ValueKind::kText &&
      r.KindOf(portal::kDecodesInfo) != pack::ValueKind::kString)
    return false;
  const std::string list = r.AsText(portal::kDecodesInfo);
  std::size_t from = 0;
  // With "a,b" from goes 0, 2, 4 and the loop ends; a trailing comma gives one last empty item.
  while (from <= list.size()) {
    std::size_t to = list.find(',', from);
    if (to == std::string::npos) to = list.size();
    std::string_view item(list.data() + from, to - from);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (pack::SameName(item, portal::kZstdDecode)) return true;
    from = to + 1;
  }
  return false;
}

void RowStages::NoteInfo(const std::string& user, const pack::Value& info) {
  // Anything but a record keeps the earlier entry; a record without the list sets the user back to
  // zlib.
  if (info.Kind() != pack::ValueKind::kRecord) return;
  reads_[pack::UpperName(user)] = InfoReadsZstd(info) ? RowStage::kZstd : RowStage::kZlib;
}

void RowStages::Joined(const std::string& group, const std::string& user) {
  groups_[pack::UpperName(group)].insert(pack::UpperName(user));
}

void RowStages::Left(const std::string& group, const std::string& user) {
  auto it = groups_.find(pack::UpperName(group));
  if (it == groups_.end()) return;
  it->second.erase(pack::UpperName(user));
  // An empty set left here would make ForGroup skip its loop and answer zstd.
  if (it->second.empty()) groups_.erase(it);
}

void RowStages::Ended(const std::string& group) {
  groups_.erase(pack::UpperName(group));
}

void RowStages::Clear() {
  reads_.clear();
  groups_.clear();
}

RowStage RowStages::ForUser(const std::string& user) const {
  auto it = reads_.find(pack::UpperName(user));
  return it == reads_.end() ? RowStage::kZlib : it->second;
}

RowStage RowStages::ForGroup(const std::string& group) const {
  auto it = groups_.find(pack::UpperName(group));
  if (it == groups_.end()) return RowStage::kZlib;
  // Starts at the highest stage and only sinks: one member without an entry brings the whole group
  // to zlib.
  RowStage stage = RowStage::kZstd;
  for (const std::string& member : it->second) {
    auto r = reads_.find(member);
    stage = std::min(stage, r == reads_.end() ? RowStage::kZlib : r->second);
  }
  return stage;
}

}  // namespace konvero::portal::client
