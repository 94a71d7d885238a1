/*
 * Turns remote calls and portal events into log entries. Each WriteLog overload first asks Wanted
 * whether the name and the before or after phase should be logged, then fills an Entry and hands
 * it to DoWriteLog. The file log's DoWriteLog flattens that entry into one line of text.
 */
#include "portal/gateway/nxPortalBaseLog.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "pack/log_writer.h"
#include "pack/server_connection.h"
#include "pack/session_store.h"

namespace konvero {

namespace {

std::string LocalComputerName() {
  // The zeroed buffer and the byte held back keep the name terminated even if it is cut short.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string LocalUserName() {
  // Looks up the effective user, so a process running under a switched identity logs that one; no
  // password entry gives an empty name.
  if (const passwd* pw = getpwuid(geteuid())) return pw->pw_name;
  return {};
}

std::string AddressOf(const TRtcConnection& c) { return c.PeerAddr() + ":" + c.PeerPort(); }

// A value that is not simple is logged as its kind in parentheses, not its content.
std::string TextOf(const TRtcValue& v) { return v.isSimple() ? v.asText() : std::string("(") + ValueKindName(v.kind()) + ")"; }

void Pair(std::string& details, std::string_view name, const TRtcValue& value) {
  details.append(name).append(" = ").append(TextOf(value)).append(";");
}

}  // namespace

const std::vector<std::string>& TnxPortalBaseLog::DefaultFilter() {
  // These are the names left out of the log, not the ones let in.
  static const std::vector<std::string> kFilter = {
      "Put",  "Get",     "Control", "Params",        "ChatUserJoined", "UserJoined", "Message",   "QueryAccess",
      "ChatInit", "Init", "NewUser", "NewUI",        "ChatOpen",       "Open",       "FileTransInit",
      "FileTransOpen", "ReadStart", "ReadStop",     "Read",           "ReadUpdate", "FileReadUpdate", "FileRead"};
  return kFilter;
}

TnxPortalBaseLog::TnxPortalBaseLog() : Filter(DefaultFilter()) {}

bool TnxPortalBaseLog::Filtered(std::string_view Command) const {
  // Active switches the filter, not the log: when it is false, no name is held back.
  if (!Active) return false;
  return std::any_of(Filter.begin(), Filter.end(), [&](const std::string& f) { return SameName(f, Command); });
}

bool TnxPortalBaseLog::Wanted(std::string_view command, bool before) const {
  return !Filtered(command) && (before ? LogBefore : LogAfter);
}

void TnxPortalBaseLog::WriteLog(TRtcServerConnection* Sender, std::string Event, const TRtcFunctionInfo& Param,
                                const TRtcValue* Result, bool Before) {
  // The gateway passes an empty event for remote calls, so the function's name is what gets
  // filtered and logged.
  if (Event.empty()) Event = Param.FunctionName();
  if (!Wanted(Event, Before)) return;
  Entry e;
  e.Before = Before;
  e.Command = Event;
  if (Sender) {
    // The gateway puts the session in Info just for Put, Login and Logout. Other calls leave these
    // fields empty, Address included, and show their peer only through PeerAddress below.
    if (TRtcSession** session = Sender->Info().Get<TRtcSession*>("Session"); session && *session) {
      e.SessionIP = (*session)->asText("IP");
      e.SessionUserName = (*session)->asText("UserName");
      e.SessionMachineName = (*session)->asText("MachineName");
      e.LocalComputerName = LocalComputerName();
      e.LocalUserName = LocalUserName();
      e.Address = AddressOf(*Sender);
    }
  }
  for (const auto& f : Param.fields()) {
    // Keeps the password out of the details: fields user=ann and pwd=x give "user=[ann],".
    if (SameName(f.name, "pwd")) continue;
    e.Details.append(f.name).append("=[").append(TextOf(f.value)).append("],");
  }
  if (Sender) e.Details.append(";PeerAddress=[").append(Sender->PeerAddr()).append("];");
  if (Result) e.Details.append(";").append(TextOf(*Result));
  DoWriteLog(e);
}

void TnxPortalBaseLog::WriteLog(bool Before, const std::string& Event, TRtcConnection* Sender,
                                const std::string& clientUserName, const TRtcValue& Data) {
  if (!Wanted(Event, Before)) return;
  // Data that is not a record is read as an empty one; it is static so that the reference outlives
  // this statement.
  static const TRtcRecord kNone;
  const TRtcRecord& d = Data.kind() == ValueKind::Record ? Data.asRecord() : kNone;
  Entry e;
  e.Before = Before;
  // The quotes set portal events apart from remote calls; the filter above has already matched the
  // bare name.
  e.Command = "\"" + Event + "\"";
  if (SameName(Event, "LogIn") || SameName(Event, "Start")) {
    if (!Sender) return;
    Pair(e.Details, "Gateway", TRtcValue::Text(Sender->LocalAddr()));
    Pair(e.Details, "GatewayPort", TRtcValue::Text(Sender->LocalPort()));
    if (!clientUserName.empty()) Pair(e.Details, "UserName", TRtcValue::Text(clientUserName));
  } else if (SameName(Event, "UserJoinedMyGroup") || SameName(Event, "UserLeftMyGroup")) {
    Pair(e.Details, "RemoteUserName", d["user"]);
    Pair(e.Details, "Group", d["group"]);
    // The user's details sit two records deep, and both kinds are checked before reading. Here the
    // session fields describe the user who joined or left, not the local one.
    if (d.kindOf("UserInfo") == ValueKind::Record) {
      const TRtcValue& info = d["UserInfo"].asRecord()["userinfo"];
      if (info.kind() == ValueKind::Record) {
        e.SessionUserName = info.asRecord().asText("info_username");
        e.SessionMachineName = info.asRecord().asText("info_computername");
        e.SessionIP = info.asRecord().asText("info_ip");
      }
    }
  } else if (SameName(Event, "ChatMessage")) {
    std::string msg = d.asText("msg");
    size_t first = msg.find_first_not_of(" \t\r\n");
    // Drops blank messages and those whose first character after whitespace is \x01.
    if (first == std::string::npos || msg[first] == '\x01') return;
    Pair(e.Details, "Room", d["room"]);
    Pair(e.Details, "User", d["user"]);
    Pair(e.Details, "Msg", d["msg"]);
  } else if (SameName(Event, "FileReadStart") || SameName(Event, "FileReadStop")) {
    Pair(e.Details, "User", d["user"]);
    Pair(e.Details, "Path", d["path"]);
    Pair(e.Details, "Folder", d["folder"]);
    Pair(e.Details, "Size", d["size"]);
  } else {
    // An event not named above is never logged, even if the filter lets it through.
    return;
  }
  if (Sender) {
    e.Address = AddressOf(*Sender);
    e.LocalComputerName = LocalComputerName();
    e.LocalUserName = LocalUserName();
  }
  DoWriteLog(e);
}

void TnxPortalFileLog::DoWriteLog(const Entry& e) {
  std::string line = e.Before ? "before " : "after ";
  line += e.Command;
  // Empty fields are skipped: a before entry for Login with just the user ann starts "before Login
  // user=ann ", followed by the details.
  auto field = [&](const char* name, const std::string& value) {
    if (!value.empty()) line.append(" ").append(name).append("=").append(value);
  };
  field("ip", e.SessionIP);
  field("user", e.SessionUserName);
  field("machine", e.SessionMachineName);
  field("address", e.Address);
  field("host", e.LocalComputerName);
  field("osuser", e.LocalUserName);
  line.append(" ").append(e.Details);
  log_.Write(logName_, line);
}

}  // namespace konvero
