// The batch of one "Put": rows for users, groups and group commands. The
// last data row stays open while further calls for the same user arrive;
// finishing it packs its call (or array of calls) once and compresses it.
#pragma once

#include <string>

#include "pack/value.h"
#include "portal/client/rtcPortalCli.h"

namespace konvero {

class TRtcPortalCli::Batch {
 public:
  explicit Batch(int zlibLevel) : zlibLevel_(zlibLevel) {}

  void AddForUser(const std::string& username, TRtcFunctionInfo call);
  void AddForGroup(const std::string& group, TRtcFunctionInfo call);
  // A group command row: {kind: group} plus {"user": user} when user is not empty.
  void AddCommand(const char* kind, const std::string& group, const std::string& user);
  // Compresses the open data row; the rows are then final.
  void Finish();
  TRtcDataSet TakeRows();
  size_t RowCount() const { return rows_.RowCount(); }

 private:
  int zlibLevel_;
  TRtcDataSet rows_;
  std::string LastStoredUser;  // destination of the open data row; empty: none open
  bool LastStoredFn = false;   // the open row goes to a group
  bool LastStoredArr = false;  // its "d" is already an array
};

}  // namespace konvero
