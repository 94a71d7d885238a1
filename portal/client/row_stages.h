// Which compression each data row gets. A client says at login which row compressions it reads
// besides zlib (the "Decodes" field); the gateway hands those login fields to the peers in its
// notices. A row for one user takes the best stage that user reads; a row for one of my groups is
// compressed once for every member, so it takes the stage all of its members read, and falls back
// to zlib the moment a member that reads only zlib is added. Every row is a whole stream of its
// own, so the stage can change from one row to the next without the receivers noticing.
//
// A member whose login fields are not known yet counts as reading zlib only. No locking: the
// client keeps it under the lock that guards its batch.
#pragma once

#include <map>
#include <set>
#include <string>

#include "pack/value.h"
#include "portal/client/row_codec.h"

namespace konvero::portal::client {

// Whether the login details `info` (a record, as the gateway's notices carry it: "info_Decodes")
// say "zstd".
bool InfoReadsZstd(const pack::Value& info);

class RowStages {
 public:
  // The login fields of `user` as a notice carried them; anything but a record is ignored.
  void NoteInfo(const std::string& user, const pack::Value& info);
  // My group `group` gained or lost `user`, or ended.
  void Joined(const std::string& group, const std::string& user);
  void Left(const std::string& group, const std::string& user);
  void Ended(const std::string& group);
  void Clear();

  RowStage ForUser(const std::string& user) const;
  RowStage ForGroup(const std::string& group) const;

 private:
  std::map<std::string, RowStage> reads_;                // upper-cased user -> best stage it reads
  std::map<std::string, std::set<std::string>> groups_;  // upper-cased group -> upper-cased members
};

}  // namespace konvero::portal::client
