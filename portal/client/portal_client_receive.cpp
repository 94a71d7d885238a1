// PortalClient: the receive loop. Exactly one "Get" is outstanding while
// logged in; each answer is dispatched to the modules and events, then the
// next "Get" goes out from inside the answer.
#include "pack/log_writer.h"
#include "pack/packed_form.h"
#include "portal/client/portal_client.h"
#include "portal/protocol/portal_names.h"

namespace konvero::portal::client {

void PortalClient::RGet(pack::Connection& sender, pack::Value& result) {
  if (!LoggedIn()) return;
  if (result.Kind() == pack::ValueKind::kException) {
    if (LogInAgain(&sender, result)) return;
    return ErrorPath(&sender, Path::kError, true, result);
  }
  if (result.Kind() == pack::ValueKind::kRecord) DispatchReceived(&sender, result.AsRecord());
  if (LoggedIn()) CallGet();
}

void PortalClient::DispatchReceived(pack::Connection* sender, pack::Record& answer) {
  // Sends started by modules meanwhile leave together at the last unlock.
  LockSender();
  ForEachModule([&](PortalModule& m) { m.BeginReceive(sender); });
  for (size_t i = 0; i < answer.Count(); ++i) {
    const std::string& from = answer.FieldName(i);
    pack::Value* list = answer.Find(from);
    if (!list || list->Kind() != pack::ValueKind::kArray) continue;
    pack::Array& items = list->AsArray();
    for (size_t k = 0; k < items.Count(); ++k) {
      // One bad item is logged and skipped; the rest of the answer still arrives.
      try {
        DispatchItem(sender, from, items.At(k));
      } catch (const std::exception& e) {
        LogException("GET", e);
      }
    }
  }
  ForEachModule([&](PortalModule& m) {
    try {
      m.EndReceive(sender);
    } catch (const std::exception& e) {
      LogException("GET", e);
    }
  });
  UnLockSender(sender);
}

void PortalClient::DispatchItem(pack::Connection* sender, const std::string& s, pack::Value& item) {
  switch (item.Kind()) {
    case pack::ValueKind::kBoolean:
      if (item.AsBoolean()) {
        bool known;
        {
          std::lock_guard lock(user_infos_lock_);
          known = user_infos_.Contains(s);
        }
        if (!known) DeliverUser(sender, true, s);
      } else {
        {
          std::lock_guard lock(user_infos_lock_);
          user_infos_.Remove(s);
        }
        DeliverUser(sender, false, s);
      }
      return;
    case pack::ValueKind::kRecord: {
      const pack::Record& notice = item.AsRecord();
      if (notice.KindOf(portal::kIsLoginNotice) == pack::ValueKind::kBoolean &&
          notice.AsBoolean(portal::kIsLoginNotice)) {
        NoteRowStages(s, notice);  // before the info shows in UserInfos
        {
          std::lock_guard lock(user_infos_lock_);
          user_infos_.Set(s, notice[portal::kUserInfoNotice].Copy());
        }
        return DeliverUser(sender, true, s);
      }
      return GroupNotice(sender, s, notice);
    }
    case pack::ValueKind::kString:
      return DispatchData(sender, s, item.Bytes());
    default:
      return;
  }
}

void PortalClient::GroupNotice(pack::Connection* sender, const std::string& s, const pack::Record& notice) {
  auto flag = [&](const char* name) {
    return notice.KindOf(name) == pack::ValueKind::kBoolean && notice.AsBoolean(name);
  };
  std::string group = notice.AsText(portal::kGroupNotice), user = notice.AsText(portal::kUserNotice);
  // The name as sent at login, which is trimmed.
  std::string own = LoginUserName();
  size_t b = own.find_first_not_of(" \t\r\n"), e = own.find_last_not_of(" \t\r\n");
  bool mine = b != std::string::npos && pack::SameName(s, own.substr(b, e - b + 1));
  if (flag(portal::kOnNotice)) NoteRowStages(user, notice);
  if (flag(portal::kOffNotice) && mine) {
    std::lock_guard lock(login_tick_batch_lock_);
    row_stages_.Left(group, user);
  }
  if (flag(portal::kOnNotice))
    DeliverGroup(sender, mine ? "UserJoinedMyGroup" : "JoinedUsersGroup", group, user, notice);
  else if (flag(portal::kOffNotice))
    DeliverGroup(sender, mine ? "UserLeftMyGroup" : "LeftUsersGroup", group, user, notice);
  else if (flag(portal::kFullPictureNotice) && flag(portal::kCatchUpNotice) && mine && !user.empty())
    ForEachModule([&](PortalModule& m) { m.HandleCatchUpRequest(sender, user); });
  else if (flag(portal::kFullPictureNotice) && mine && !user.empty())
    ForEachModule([&](PortalModule& m) { m.HandleFullPictureRequest(sender, user); });
}

void PortalClient::NoteRowStages(const std::string& user, const pack::Record& notice) {
  std::lock_guard lock(login_tick_batch_lock_);
  row_stages_.NoteInfo(user, notice[portal::kUserInfoNotice]);
}

void PortalClient::DispatchData(pack::Connection* sender, const std::string& s,
                                const std::string& compressed) {
  // A client that did not say it reads zstd rows reads them as an older one would: not at all.
  if (pack::IsZstdFrame(compressed)) {
    ++zstd_rows_received_;
    if (!zstd_rows)
      throw pack::ZstdError("A zstd data row from " + s + ", which this client did not ask for");
  }
  pack::Value data;
  {
    // The inflated bytes are read straight from the reused buffer; the
    // value owns what it keeps, so the lock ends before any module runs.
    std::lock_guard lock(row_inflater_lock_);
    data = pack::Unpack(row_inflater_.Inflate(compressed, max_data_row_size));
  }
  auto deliver = [&](const pack::FunctionCall& call) {
    ForEachModule([&](PortalModule& m) { m.HandleUserData(sender, s, call); });
  };
  if (data.Kind() == pack::ValueKind::kFunction) return deliver(data.AsFunction());
  if (data.Kind() != pack::ValueKind::kArray) return;
  for (const pack::Value& element : data.AsArray().Items())
    if (element.Kind() == pack::ValueKind::kFunction) deliver(element.AsFunction());
}

}  // namespace konvero::portal::client
