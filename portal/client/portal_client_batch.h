// The batch of one "Put": rows for users, groups and group commands. The
// last data row stays open while further calls for the same user arrive.
// Rows are built under the client lock without packing anything; sealing
// the batch, once it has left the lock, packs and compresses each data row
// once (a group row once for all its members).
#pragma once

#include <string>
#include <vector>

#include "pack/value.h"
#include "portal/client/portal_client.h"
#include "portal/client/row_codec.h"

namespace konvero::portal::client {

class PortalClient::Batch {
 public:
  explicit Batch(int zlib_level) : zlib_level_(zlib_level) {}

  // `stage`: what the row's receivers read (a row that collects calls takes
  // the lowest stage any of them was added with).
  void AddForUser(const std::string& username, pack::FunctionCall call, RowStage stage);
  void AddForGroup(const std::string& group, pack::FunctionCall call, RowStage stage);
  // A group command row: {kind: group} plus {"user": user} when user is not empty.
  void AddCommand(const char* kind, const std::string& group, const std::string& user);
  // Seals the rows: each data row's "d" becomes its packed call (or array
  // of calls), compressed at the batch's level in its stage. Call it outside the client
  // lock; the rows are then final.
  pack::DataSet TakeRows(RowDeflater& deflater);
  size_t RowCount() const { return rows_.RowCount(); }

 private:
  // Closes the open data row: later calls start a new one.
  void Close();

  int zlib_level_;
  pack::DataSet rows_;
  std::vector<RowStage> stages_;  // one per row of rows_
  std::string last_stored_user_;  // destination of the open data row; empty: none open
  bool last_stored_fn_ = false;   // the open row goes to a group
  bool last_stored_arr_ = false;  // its "d" is already an array
};

}  // namespace konvero::portal::client
