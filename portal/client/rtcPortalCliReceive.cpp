// TRtcPortalCli: the receive loop. Exactly one "Get" is outstanding while
// logged in; each answer is dispatched to the modules and events, then the
// next "Get" goes out from inside the answer.
#include "pack/log_writer.h"
#include "pack/packed_form.h"
#include "portal/client/rtcPortalCli.h"

namespace konvero {

void TRtcPortalCli::RGet(TRtcConnection& Sender, TRtcValue& Result) {
  if (!LoggedIn()) return;
  if (Result.kind() == ValueKind::Exception) return ErrorPath(&Sender, Path::Error, true, Result);
  if (Result.kind() == ValueKind::Record) DispatchReceived(&Sender, Result.asRecord());
  if (LoggedIn()) CallGet();
}

void TRtcPortalCli::DispatchReceived(TRtcConnection* Sender, TRtcRecord& answer) {
  // Sends started by modules meanwhile leave together at the last unlock.
  LockSender();
  ForEachModule([&](TRtcPModule& m) { m.BeginReceive(Sender); });
  for (size_t i = 0; i < answer.count(); ++i) {
    const std::string& sender = answer.fieldName(i);
    TRtcValue* list = answer.find(sender);
    if (!list || list->kind() != ValueKind::Array) continue;
    TRtcArray& items = list->asArray();
    for (size_t k = 0; k < items.count(); ++k) {
      // One bad item is logged and skipped; the rest of the answer still arrives.
      try {
        DispatchItem(Sender, sender, items.at(k));
      } catch (const std::exception& e) {
        LogException("GET", e);
      }
    }
  }
  ForEachModule([&](TRtcPModule& m) {
    try {
      m.EndReceive(Sender);
    } catch (const std::exception& e) {
      LogException("GET", e);
    }
  });
  UnLockSender(Sender);
}

void TRtcPortalCli::DispatchItem(TRtcConnection* Sender, const std::string& s, TRtcValue& item) {
  switch (item.kind()) {
    case ValueKind::Boolean:
      if (item.asBoolean()) {
        bool known;
        {
          std::lock_guard lock(userInfosLock_);
          known = userInfos_.contains(s);
        }
        if (!known) DeliverUser(Sender, true, s);
      } else {
        {
          std::lock_guard lock(userInfosLock_);
          userInfos_.remove(s);
        }
        DeliverUser(Sender, false, s);
      }
      return;
    case ValueKind::Record: {
      const TRtcRecord& notice = item.asRecord();
      if (notice.kindOf("isLogin") == ValueKind::Boolean && notice.asBoolean("isLogin")) {
        {
          std::lock_guard lock(userInfosLock_);
          userInfos_.set(s, notice["userinfo"].copy());
        }
        return DeliverUser(Sender, true, s);
      }
      return GroupNotice(Sender, s, notice);
    }
    case ValueKind::String:
      return DispatchData(Sender, s, item.bytes());
    default:
      return;
  }
}

void TRtcPortalCli::GroupNotice(TRtcConnection* Sender, const std::string& s, const TRtcRecord& notice) {
  auto flag = [&](const char* name) {
    return notice.kindOf(name) == ValueKind::Boolean && notice.asBoolean(name);
  };
  std::string group = notice.asText("fn"), user = notice.asText("user");
  // The name as sent at login, which is trimmed.
  std::string own = LoginUserName();
  size_t b = own.find_first_not_of(" \t\r\n"), e = own.find_last_not_of(" \t\r\n");
  bool mine = b != std::string::npos && SameName(s, own.substr(b, e - b + 1));
  if (flag("on"))
    DeliverGroup(Sender, mine ? "UserJoinedMyGroup" : "JoinedUsersGroup", group, user, notice);
  else if (flag("off"))
    DeliverGroup(Sender, mine ? "UserLeftMyGroup" : "LeftUsersGroup", group, user, notice);
}

void TRtcPortalCli::DispatchData(TRtcConnection* Sender, const std::string& s, const std::string& compressed) {
  TRtcValue data;
  {
    // The inflated bytes are read straight from the reused buffer; the
    // value owns what it keeps, so the lock ends before any module runs.
    std::lock_guard lock(rowInflaterLock_);
    data = Unpack(rowInflater_.Inflate(compressed, MaxDataRowSize));
  }
  auto deliver = [&](const TRtcFunctionInfo& call) {
    ForEachModule([&](TRtcPModule& m) { m.HandleUserData(Sender, s, call); });
  };
  if (data.kind() == ValueKind::Function) return deliver(data.asFunction());
  if (data.kind() != ValueKind::Array) return;
  for (const TRtcValue& element : data.asArray().items())
    if (element.kind() == ValueKind::Function) deliver(element.asFunction());
}

}  // namespace konvero
