// TRtcPortalCli: building batches and sending them as "Put", one at a time.
#include "pack/log_writer.h"
#include "pack/zlib_stream.h"
#include "portal/client/rtcPortalCli.h"
#include "portal/client/rtcPortalCliBatch.h"

namespace konvero {

// Collects outgoing calls as rows of a pending batch and sends each batch as one "Put". The public
// senders add their row under loginTickBatchLock_ and then call SendTest, which starts a send only
// if none is running, the sender is not locked and the client is logged in. SendNow lets the
// modules add their data, takes the batch, compresses its rows and posts it. The answer arrives in
// RPut, which either sends the next batch or clears NowSending, the flag that keeps a single "Put"
// under way.
int ZlibLevelOf(TrtcpCompressLevel level) {
  switch (level) {
    case rtcpCompMax: return kZlibBestLevel;
    case rtcpCompFast: return kZlibFastLevel;
    case rtcpCompOff: return kZlibStoreLevel;
    case rtcpCompNormal: break;
  }
  return kZlibDefaultLevel;
}

// ---- Batch

void TRtcPortalCli::Batch::AddForUser(const std::string& username, TRtcFunctionInfo call) {
  // Calls in a row for one user share a data row: A, B and C for "bob" give "d" = A, then [A, B],
  // then [A, B, C]. LastStoredFn keeps a group of the same name from being mistaken for the user.
  if (LastStoredFn || LastStoredUser.empty() || LastStoredUser != username) {
    Close();
    TRtcRecord& row = rows_.Append();
    row.setText("to", username);
    row.set("d", TRtcValue::FromFunction(std::move(call)));
    LastStoredUser = username;
    return;
  }
  TRtcRecord& row = rows_.row(rows_.RowCount() - 1);
  if (!LastStoredArr) {
    // The single call has to be taken out before newArray puts the array in its place under "d".
    TRtcValue first = row.extract("d");
    TRtcArray& list = row.newArray("d");
    list.append(std::move(first));
    LastStoredArr = true;
  }
  row.field("d").asArray().append(TRtcValue::FromFunction(std::move(call)));
}

void TRtcPortalCli::Batch::AddForGroup(const std::string& group, TRtcFunctionInfo call) {
  // Closing first gives every group call a row of its own, even two in a row for one group.
  Close();
  TRtcRecord& row = rows_.Append();
  row.setText("fn", group);
  row.set("d", TRtcValue::FromFunction(std::move(call)));
  LastStoredUser = group;
  LastStoredFn = true;
}

void TRtcPortalCli::Batch::AddCommand(const char* kind, const std::string& group, const std::string& user) {
  // Ends the open data row, so a later call for the same user lands behind this command and the
  // order of the calls is kept.
  Close();
  TRtcRecord& row = rows_.Append();
  row.setText(kind, group);
  if (!user.empty()) row.setText("user", user);
}

// Only forgets which row is open; the rows themselves stay as they are.
void TRtcPortalCli::Batch::Close() {
  LastStoredUser.clear();
  LastStoredFn = false;
  LastStoredArr = false;
}

// Compression waits until here because an open row may still grow. The rows are moved out, so the
// batch is spent afterwards.
TRtcDataSet TRtcPortalCli::Batch::TakeRows(RowDeflater& deflater) {
  Close();
  // Data rows hold their call or array of calls until now; command rows have no "d".
  for (size_t i = 0; i < rows_.RowCount(); ++i) {
    TRtcRecord& row = rows_.row(i);
    TRtcValue* d = row.find("d");
    if (!d || (d->kind() != ValueKind::Function && d->kind() != ValueKind::Array)) continue;
    *d = TRtcValue::String(deflater.PackAndCompress(*d, zlibLevel_));
  }
  return std::move(rows_);
}

// ---- sending

int TRtcPortalCli::NextTick() {
  // Runs 1 to 99 and round again: 0 gives 1, 98 gives 99, 99 gives 1. Callers hold
  // loginTickBatchLock_.
  MsgTick = MsgTick % 99 + 1;
  return MsgTick;
}

// Claims the module pass for the coming batch. The claim is given back when SendNow takes a batch
// or the login is reset.
bool TRtcPortalCli::canSendNext() {
  std::lock_guard lock(loginTickBatchLock_);
  if (SentNext) return false;
  SentNext = true;
  return true;
}

void TRtcPortalCli::LockSender() {
  std::lock_guard lock(loginTickBatchLock_);
  ++SenderLocked;
}

void TRtcPortalCli::UnLockSender(TRtcConnection* Sender) {
  bool last;
  {
    std::lock_guard lock(loginTickBatchLock_);
    // Only the unlock that takes the count from 1 to 0 sends. If ResetLogin has zeroed the count
    // in between, the late unlock does nothing.
    last = SenderLocked == 1;
    if (SenderLocked > 0) --SenderLocked;
  }
  if (last) SendTest(Sender);
}

void TRtcPortalCli::SendTest(TRtcConnection* Sender) {
  {
    std::lock_guard lock(loginTickBatchLock_);
    // Test and set share one lock, so two threads cannot both become the sender. Rows refused here
    // stay in StoredUserData for a later send.
    if (NowSending || SenderLocked != 0 || !FLoggedIn) return;
    NowSending = true;
  }
  SendNow(Sender);
}

void TRtcPortalCli::SendPing(TRtcConnection* Sender) {
  {
    std::lock_guard lock(loginTickBatchLock_);
    // An empty batch is enough for SendNow to post a "Put" without rows.
    if (!StoredUserData) StoredUserData = std::make_unique<Batch>(ZlibLevelOf(DataCompress));
  }
  SendTest(Sender);
}

void TRtcPortalCli::PingTick() {
  if (LoggedIn()) SendPing(nullptr);
}

void TRtcPortalCli::SendToUser(TRtcConnection* Sender, const std::string& username, TRtcFunctionInfo Data) {
  {
    std::lock_guard lock(loginTickBatchLock_);
    if (!StoredUserData) StoredUserData = std::make_unique<Batch>(ZlibLevelOf(DataCompress));
    StoredUserData->AddForUser(username, std::move(Data));
  }
  SendTest(Sender);
}

void TRtcPortalCli::SendToMyGroup(TRtcConnection* Sender, const std::string& Group, TRtcFunctionInfo Data) {
  {
    std::lock_guard lock(loginTickBatchLock_);
    if (!StoredUserData) StoredUserData = std::make_unique<Batch>(ZlibLevelOf(DataCompress));
    StoredUserData->AddForGroup(Group, std::move(Data));
  }
  SendTest(Sender);
}

void TRtcPortalCli::AppendControlRow(TRtcConnection* Sender, const char* kind, const std::string& group,
                                     const std::string& user) {
  {
    std::lock_guard lock(loginTickBatchLock_);
    if (!StoredUserData) StoredUserData = std::make_unique<Batch>(ZlibLevelOf(DataCompress));
    StoredUserData->AddCommand(kind, group, user);
  }
  SendTest(Sender);
}

void TRtcPortalCli::AddUserToMyGroup(TRtcConnection* Sender, const std::string& username, const std::string& Group) {
  AppendControlRow(Sender, "s", Group, username);
}

void TRtcPortalCli::RemoveUserFromMyGroup(TRtcConnection* Sender, const std::string& username,
                                          const std::string& Group) {
  AppendControlRow(Sender, "u", Group, username);
}

void TRtcPortalCli::LeaveUserGroup(TRtcConnection* Sender, const std::string& username, const std::string& Group) {
  AppendControlRow(Sender, "t", Group, username);
}

void TRtcPortalCli::DisbandMyGroup(TRtcConnection* Sender, const std::string& Group) {
  AppendControlRow(Sender, "uf", Group, "");
}

void TRtcPortalCli::SendPass(TRtcConnection* Sender) {
  std::vector<TRtcPModule*> senders;
  ForEachModule([&](TRtcPModule& m) {
    if (m.WantsToSend(Sender)) senders.push_back(&m);
  });
  // The claim comes second, so it is not used up when no module wants to send. Every module is
  // prepared before the first one executes.
  if (senders.empty() || !canSendNext()) return;
  for (TRtcPModule* m : senders) {
    CallModule(m, [&](TRtcPModule& module) {
      try {
        module.PrepareSend(Sender);
      } catch (const std::exception& e) {
        LogException("SEND Prepare", e);
      }
    });
  }
  for (TRtcPModule* m : senders) {
    CallModule(m, [&](TRtcPModule& module) {
      try {
        module.ExecuteSend(Sender);
      } catch (const std::exception& e) {
        LogException("SEND Execute", e);
      }
    });
  }
}

void TRtcPortalCli::SendNow(TRtcConnection* Sender) {
  // Runs without the lock, with NowSending already set: sends made by modules only add rows, and
  // these still join this batch.
  SendPass(Sender);
  std::unique_ptr<Batch> batch;
  int tick;
  {
    std::lock_guard lock(loginTickBatchLock_);
    if (!StoredUserData) {
      NowSending = false;
      return;
    }
    tick = NextTick();
    batch = std::move(StoredUserData);
    SentNext = false;
  }
  // Sends made from here on start the next batch; this one is sealed
  // outside the client lock. NowSending keeps a second sender out.
  TRtcDataSet rows;
  try {
    std::lock_guard lock(rowDeflaterLock_);
    rows = batch->TakeRows(rowDeflater_);
  } catch (const std::exception& e) {
    // A zlib failure loses this batch, not the sender.
    LogException("SEND", e);
    {
      std::lock_guard lock(loginTickBatchLock_);
      NowSending = false;
    }
    return;
  }
  TRtcFunctionInfo put("Put");
  put.setInteger("x", tick);
  put.set("p", TRtcValue::FromDataSet(std::move(rows)));
  FPutModule.Call(resPut_, std::move(put));
}

// NowSending stays set while another batch follows directly, so no other thread can start a "Put"
// in between.
void TRtcPortalCli::RPut(TRtcConnection& Sender, TRtcValue& Result) {
  if (Result.kind() == ValueKind::Exception) {
    {
      std::lock_guard lock(loginTickBatchLock_);
      NowSending = false;
    }
    return ErrorPath(&Sender, Path::Error, false, Result);
  }
  {
    std::lock_guard lock(loginTickBatchLock_);
    if (FLoggedIn && SenderLocked == 0) {
      // Still sending: whatever was produced meanwhile leaves now.
    } else {
      NowSending = false;
      return;
    }
  }
  SendNow(&Sender);
}

// An aborted "Put" brings no answer to RPut, so the flag is cleared here; otherwise SendTest would
// refuse every later send.
void TRtcPortalCli::RPutAborted() {
  std::lock_guard lock(loginTickBatchLock_);
  NowSending = false;
}

}  // namespace konvero
