// PortalClient: building batches and sending them as "Put", one at a time.
#include <algorithm>
#include <string_view>

#include "pack/log_writer.h"
#include "pack/zlib_stream.h"
#include "portal/client/portal_client.h"
#include "portal/client/portal_client_batch.h"
#include "portal/protocol/portal_names.h"

namespace konvero::portal::client {

// kNormal and a value outside the enumeration both end at the default level below.
int ZlibLevelOf(CompressLevel level) {
  switch (level) {
    case CompressLevel::kMax:
      return pack::kZlibBestLevel;
    case CompressLevel::kFast:
      return pack::kZlibFastLevel;
    case CompressLevel::kOff:
      return pack::kZlibStoreLevel;
    case CompressLevel::kNormal:
      break;
  }
  return pack::kZlibDefaultLevel;
}

// ---- Batch

void PortalClient::Batch::AddForUser(const std::string& username, pack::FunctionCall call, RowStage stage) {
  // A call joins the open row only if that row goes to a user of exactly this name. Calls for A,
  // A, B, A make three rows: A with two calls, B, and A again, so the order of the calls is kept.
  if (last_stored_fn_ || last_stored_user_.empty() || last_stored_user_ != username) {
    Close();
    pack::Record& row = rows_.Append();
    // Command rows add nothing to stages_, so it may lag behind rows_. With one data row and two
    // commands before this row, the resize goes from 1 to 4 entries and fills the gaps with kZlib.
    stages_.resize(rows_.RowCount(), RowStage::kZlib);
    stages_.back() = stage;
    row.SetText(portal::kToRow, username);
    row.Set(portal::kDataRow, pack::Value::FromFunction(std::move(call)));
    last_stored_user_ = username;
    return;
  }
  // The open row is the last one in both lists, because every other kind of row calls Close first.
  stages_.back() = std::min(stages_.back(), stage);
  pack::Record& row = rows_.Row(rows_.RowCount() - 1);
  // The second call turns the lone call into an array: "d" goes from f1 to [f1, f2], and a third
  // call is just appended. The first call must be taken out before NewArray replaces the field.
  if (!last_stored_arr_) {
    pack::Value first = row.Extract(portal::kDataRow);
    pack::Array& list = row.NewArray(portal::kDataRow);
    list.Append(std::move(first));
    last_stored_arr_ = true;
  }
  row.Field(portal::kDataRow).AsArray().Append(pack::Value::FromFunction(std::move(call)));
}

// A group call gets a row of its own: last_stored_fn_ makes the next AddForUser start a new row
// even if the user is named like the group.
void PortalClient::Batch::AddForGroup(const std::string& group, pack::FunctionCall call, RowStage stage) {
  Close();
  pack::Record& row = rows_.Append();
  stages_.resize(rows_.RowCount(), RowStage::kZlib);
  stages_.back() = stage;
  row.SetText(portal::kGroupRow, group);
  row.Set(portal::kDataRow, pack::Value::FromFunction(std::move(call)));
  last_stored_user_ = group;
  last_stored_fn_ = true;
}

// Closing the open row keeps the order: a call for the same user after this command lands in a row
// behind it.
void PortalClient::Batch::AddCommand(const char* kind, const std::string& group, const std::string& user) {
  Close();
  pack::Record& row = rows_.Append();
  row.SetText(kind, group);
  if (!user.empty()) row.SetText(portal::kRowUser, user);
}

void PortalClient::Batch::Close() {
  last_stored_user_.clear();
  last_stored_fn_ = false;
  last_stored_arr_ = false;
}

pack::DataSet PortalClient::Batch::TakeRows(RowDeflater& deflater) {
  Close();
  // Data rows hold their call or array of calls until now; command rows have no "d".
  for (size_t i = 0; i < rows_.RowCount(); ++i) {
    pack::Record& row = rows_.Row(i);
    pack::Value* d = row.Find(portal::kDataRow);
    if (!d || (d->Kind() != pack::ValueKind::kFunction && d->Kind() != pack::ValueKind::kArray)) continue;
    // Commands at the end of the batch leave stages_ shorter than rows_, hence the bounds check.
    const RowStage stage = i < stages_.size() ? stages_[i] : RowStage::kZlib;
    *d = pack::Value::String(deflater.PackAndCompress(*d, zlib_level_, stage));
  }
  return std::move(rows_);
}

// ---- sending

int PortalClient::NextTick() {
  // Ticks run from 1 to 99 and wrap: 0 gives 1, 98 gives 99, 99 gives 1. "Get" and "Put" draw from
  // the same counter, so callers hold login_tick_batch_lock_.
  msg_tick_ = msg_tick_ % 99 + 1;
  return msg_tick_;
}

// Tests and sets in one step: one pass gets true, and the next can only after SendNow has cleared
// the flag.
bool PortalClient::CanSendNext() {
  std::lock_guard lock(login_tick_batch_lock_);
  if (sent_next_) return false;
  sent_next_ = true;
  return true;
}

void PortalClient::LockSender() {
  std::lock_guard lock(login_tick_batch_lock_);
  ++sender_locked_;
}

// Locks nest, and only the step from 1 to 0 sends. If ResetLogin has zeroed the count in between,
// the late unlock leaves it at 0 and sends nothing.
void PortalClient::UnLockSender(pack::Connection* sender) {
  bool last;
  {
    std::lock_guard lock(login_tick_batch_lock_);
    last = sender_locked_ == 1;
    if (sender_locked_ > 0) --sender_locked_;
  }
  if (last) SendTest(sender);
}

// Whoever sets now_sending_ here owns the sender until "Put" is answered or aborted, or SendNow
// finds nothing to send. All other callers leave their rows in the stored batch.
void PortalClient::SendTest(pack::Connection* sender) {
  {
    std::lock_guard lock(login_tick_batch_lock_);
    if (now_sending_ || sender_locked_ != 0 || state_ != PortalClientState::kLoggedIn) return;
    now_sending_ = true;
  }
  SendNow(sender);
}

// An empty batch is enough to send a "Put" without rows, since SendNow tests for a batch and not
// for its row count.
void PortalClient::SendPing(pack::Connection* sender) {
  {
    std::lock_guard lock(login_tick_batch_lock_);
    if (!stored_user_data_) stored_user_data_ = std::make_unique<Batch>(ZlibLevelOf(data_compress));
  }
  SendTest(sender);
}

void PortalClient::RequestSend(pack::Connection* sender) {
  {
    std::lock_guard lock(login_tick_batch_lock_);
    if (now_sending_) {
      // SendNow reads this flag if its pass produced no batch. If one did go out, the answer to
      // "Put" starts the next pass anyway.
      send_requested_ = true;
      return;
    }
  }
  SendTest(sender);
}

void PortalClient::PingTick() {
  if (LoggedIn()) SendPing(nullptr);
}

void PortalClient::SendToUser(pack::Connection* sender, const std::string& username,
                              pack::FunctionCall data) {
  {
    std::lock_guard lock(login_tick_batch_lock_);
    if (!stored_user_data_) stored_user_data_ = std::make_unique<Batch>(ZlibLevelOf(data_compress));
    // The stage is looked up under the same lock that appends the row, so it matches the group
    // commands queued before it.
    stored_user_data_->AddForUser(username, std::move(data),
                                  zstd_rows ? row_stages_.ForUser(username) : RowStage::kZlib);
  }
  SendTest(sender);
}

void PortalClient::SendToMyGroup(pack::Connection* sender, const std::string& group,
                                 pack::FunctionCall data) {
  {
    std::lock_guard lock(login_tick_batch_lock_);
    if (!stored_user_data_) stored_user_data_ = std::make_unique<Batch>(ZlibLevelOf(data_compress));
    stored_user_data_->AddForGroup(group, std::move(data),
                                   zstd_rows ? row_stages_.ForGroup(group) : RowStage::kZlib);
  }
  SendTest(sender);
}

void PortalClient::AppendControlRow(pack::Connection* sender, const char* kind, const std::string& group,
                                    const std::string& user) {
  {
    std::lock_guard lock(login_tick_batch_lock_);
    if (!stored_user_data_) stored_user_data_ = std::make_unique<Batch>(ZlibLevelOf(data_compress));
    stored_user_data_->AddCommand(kind, group, user);
    // Rows for the group after this one reach its members as they now are.
    if (std::string_view(kind) == portal::kSubscribeRow)
      row_stages_.Joined(group, user);
    else if (std::string_view(kind) == portal::kUnsubscribeRow)
      row_stages_.Left(group, user);
    else if (std::string_view(kind) == portal::kEndGroupRow)
      row_stages_.Ended(group);
  }
  SendTest(sender);
}

void PortalClient::AddUserToMyGroup(pack::Connection* sender, const std::string& username,
                                    const std::string& group) {
  AppendControlRow(sender, portal::kSubscribeRow, group, username);
}

void PortalClient::RemoveUserFromMyGroup(pack::Connection* sender, const std::string& username,
                                         const std::string& group) {
  AppendControlRow(sender, portal::kUnsubscribeRow, group, username);
}

void PortalClient::LeaveUserGroup(pack::Connection* sender, const std::string& username,
                                  const std::string& group) {
  AppendControlRow(sender, portal::kLeaveRow, group, username);
}

void PortalClient::DisbandMyGroup(pack::Connection* sender, const std::string& group) {
  AppendControlRow(sender, portal::kEndGroupRow, group, "");
}

// Every sender prepares before the first one executes. Rows that modules add here only collect in
// the stored batch, because now_sending_ is already set; SendNow picks them up after the pass.
void PortalClient::SendPass(pack::Connection* sender) {
  std::vector<PortalModule*> senders;
  ForEachModule([&](PortalModule& m) {
    if (m.WantsToSend(sender)) senders.push_back(&m);
  });
  if (senders.empty() || !CanSendNext()) return;
  for (PortalModule* m : senders) {
    CallModule(m, [&](PortalModule& module) {
      try {
        module.PrepareSend(sender);
      } catch (const std::exception& e) {
        LogException("SEND Prepare", e);
      }
    });
  }
  for (PortalModule* m : senders) {
    CallModule(m, [&](PortalModule& module) {
      try {
        module.ExecuteSend(sender);
      } catch (const std::exception& e) {
        LogException("SEND Execute", e);
      }
    });
  }
}

// Runs with now_sending_ already set by SendTest or kept by RPut.
void PortalClient::SendNow(pack::Connection* sender) {
  std::unique_ptr<Batch> batch;
  int tick;
  for (;;) {
    {
      std::lock_guard lock(login_tick_batch_lock_);
      send_requested_ = false;
    }
    SendPass(sender);
    std::lock_guard lock(login_tick_batch_lock_);
    sent_next_ = false;
    // The batch, the request flag and now_sending_ are handled under one lock. A concurrent
    // RequestSend either sets the flag in time to be seen here or finds the sender free and starts
    // it itself.
    if (stored_user_data_) {
      tick = NextTick();
      batch = std::move(stored_user_data_);
      break;
    }
    // Nothing goes out; a pass asked for meanwhile runs now.
    if (send_requested_ && state_ == PortalClientState::kLoggedIn && sender_locked_ == 0) continue;
    now_sending_ = false;
    return;
  }
  // Sends made from here on start the next batch; this one is sealed
  // outside the client lock. NowSending keeps a second sender out.
  pack::DataSet rows;
  try {
    std::lock_guard lock(row_deflater_lock_);
    rows = batch->TakeRows(row_deflater_);
  } catch (const std::exception& e) {
    // A zlib failure loses this batch, not the sender.
    LogException("SEND", e);
    {
      std::lock_guard lock(login_tick_batch_lock_);
      now_sending_ = false;
    }
    return;
  }
  pack::FunctionCall put(portal::kPutFunction);
  put.SetInteger(portal::kTickField, tick);
  put.Set(portal::kPutRowsField, pack::Value::FromDataSet(std::move(rows)));
  put_module_.Call(res_put_, std::move(put));
}

void PortalClient::RPut(pack::Connection& sender, pack::Value& result) {
  if (result.Kind() == pack::ValueKind::kException) {
    {
      std::lock_guard lock(login_tick_batch_lock_);
      now_sending_ = false;
    }
    if (LogInAgain(&sender, result, false)) return;
    return ErrorPath(&sender, Path::kError, false, result);
  }
  {
    std::lock_guard lock(login_tick_batch_lock_);
    // Keeping now_sending_ set hands the sender straight to SendNow. If the sender is locked, it
    // is freed instead, and the last UnLockSender starts it again.
    if (state_ == PortalClientState::kLoggedIn && sender_locked_ == 0) {
      // Still sending: whatever was produced meanwhile leaves now.
    } else {
      now_sending_ = false;
      return;
    }
  }
  SendNow(&sender);
}

// Without this, an aborted "Put" would leave now_sending_ set and SendTest would turn down later
// sends until the next ResetLogin.
void PortalClient::RPutAborted() {
  std::lock_guard lock(login_tick_batch_lock_);
  now_sending_ = false;
}

}  // namespace konvero::portal::client
