/*
 * Turns remote calls and portal events into log entries. Both WriteLog overloads first ask Wanted,
 * which combines the name filter with the before/after switches, then fill an Entry and pass it to
 * the virtual DoWriteLog. The overload for calls lists the call's fields generically, while the
 * one for events picks fields by event name and drops names it does not know. PortalFileLog
 * flattens an entry into one line of text.
 */
#include "portal/protocol/portal_log.h"

#include <algorithm>

#include "pack/log_writer.h"
#include "pack/server_connection.h"
#include "pack/session_store.h"
#include "platform/local_machine.h"
#include "portal/protocol/portal_names.h"

namespace konvero::portal {

namespace {

std::string AddressOf(const pack::Connection& c) {
  return c.PeerAddr() + ":" + c.PeerPort();
}

// A value that is not simple is shown only as its kind in parentheses, so its contents do not
// reach the log.
std::string TextOf(const pack::Value& v) {
  return v.IsSimple() ? v.AsText() : std::string("(") + pack::ValueKindName(v.Kind()) + ")";
}

void Pair(std::string& details, std::string_view name, const pack::Value& value) {
  details.append(name).append(" = ").append(TextOf(value)).append(";");
}

}  // namespace

// Built once, on the first call. Each PortalLog starts with its own copy, so editing one log's
// filter leaves the others alone.
const std::vector<std::string>& PortalLog::DefaultFilter() {
  static const std::vector<std::string> kFilter = {
      "Put",      "Get",         "Control",        "Params",        "ChatUserJoined", "UserJoined",
      "Message",  "QueryAccess", "ChatInit",       "Init",          "NewUser",        "NewUI",
      "ChatOpen", "Open",        "FileTransInit",  "FileTransOpen", "ReadStart",      "ReadStop",
      "Read",     "ReadUpdate",  "FileReadUpdate", "FileRead"};
  return kFilter;
}

PortalLog::PortalLog() : filter(DefaultFilter()) {}

// With `active` false nothing is filtered out: the flag switches off the filter, not the log.
bool PortalLog::Filtered(std::string_view command) const {
  if (!active) return false;
  return std::any_of(filter.begin(), filter.end(),
                     [&](const std::string& f) { return pack::SameName(f, command); });
}

bool PortalLog::Wanted(std::string_view command, bool before) const {
  return !Filtered(command) && (before ? log_before : log_after);
}

void PortalLog::WriteLog(pack::ServerConnection* sender, std::string event, const pack::FunctionCall& param,
                         const pack::Value* result, bool before) {
  // Must come before the Wanted test, which would otherwise look up an empty name in the filter.
  if (event.empty()) event = param.FunctionName();
  if (!Wanted(event, before)) return;
  Entry e;
  e.before = before;
  e.command = event;
  if (sender) {
    // Without a session the host and address fields stay empty too, and only the details name the
    // peer.
    if (pack::Session** session = sender->Info().Get<pack::Session*>("Session"); session && *session) {
      e.session_ip = (*session)->AsText("IP");
      e.session_user_name = (*session)->AsText("UserName");
      e.session_machine_name = (*session)->AsText("MachineName");
      e.local_computer_name = platform::ComputerName();
      e.local_user_name = platform::ProcessUserName();
      e.address = AddressOf(*sender);
    }
  }
  for (const auto& f : param.Fields()) {
    // A call field that carries a new kind of secret has to be added to this test, or its text is
    // written out.
    if (pack::SameName(f.name, kPasswordField) || pack::SameName(f.name, kOldPasswordField) ||
        pack::SameName(f.name, kNewPasswordField) || pack::SameName(f.name, kRejoinTokenField))
      continue;  // passwords and rejoin tokens stay out of the log
    e.details.append(f.name).append("=[").append(TextOf(f.value)).append("],");
  }
  if (sender) e.details.append(";PeerAddress=[").append(sender->PeerAddr()).append("];");
  if (result) e.details.append(";").append(TextOf(*result));
  DoWriteLog(e);
}

void PortalLog::WriteLog(bool before, const std::string& event, pack::Connection* sender,
                         const std::string& client_user_name, const pack::Value& data) {
  if (!Wanted(event, before)) return;
  // Stands in for data that is not a record, so the lookups below need no check of their own.
  static const pack::Record kNone;
  const pack::Record& d = data.Kind() == pack::ValueKind::kRecord ? data.AsRecord() : kNone;
  Entry e;
  e.before = before;
  // The quotes set events apart from calls in the log; the filter was asked with the bare name.
  e.command = "\"" + event + "\"";
  if (pack::SameName(event, "LogIn") || pack::SameName(event, "Start")) {
    if (!sender) return;
    Pair(e.details, "Gateway", pack::Value::Text(sender->LocalAddr()));
    Pair(e.details, "GatewayPort", pack::Value::Text(sender->LocalPort()));
    if (!client_user_name.empty()) Pair(e.details, "UserName", pack::Value::Text(client_user_name));
  } else if (pack::SameName(event, "UserJoinedMyGroup") || pack::SameName(event, "UserLeftMyGroup")) {
    Pair(e.details, "RemoteUserName", d["user"]);
    Pair(e.details, "Group", d["group"]);
    // The login details sit two levels down, and the kind is checked at each level before AsRecord
    // is called.
    if (d.KindOf("UserInfo") == pack::ValueKind::kRecord) {
      const pack::Value& info = d["UserInfo"].AsRecord()["userinfo"];
      if (info.Kind() == pack::ValueKind::kRecord) {
        e.session_user_name = info.AsRecord().AsText("info_username");
        e.session_machine_name = info.AsRecord().AsText("info_computername");
        e.session_ip = info.AsRecord().AsText("info_ip");
      }
    }
  } else if (pack::SameName(event, "ChatMessage")) {
    std::string msg = d.AsText("msg");
    size_t first = msg.find_first_not_of(" \t\r\n");
    // Blank messages make no entry, nor do those whose first non-blank character is \x01: a space
    // followed by \x01 gives first = 1 and returns.
    if (first == std::string::npos || msg[first] == '\x01') return;
    Pair(e.details, "Room", d["room"]);
    Pair(e.details, "User", d["user"]);
    Pair(e.details, "Msg", d["msg"]);
  } else if (pack::SameName(event, "FileReadStart") || pack::SameName(event, "FileReadStop")) {
    Pair(e.details, "User", d["user"]);
    Pair(e.details, "Path", d["path"]);
    Pair(e.details, "Folder", d["folder"]);
    Pair(e.details, "Size", d["size"]);
  } else {
    // Passing the filter is not enough: a new event stays unlogged until it gets a branch above.
    return;
  }
  if (sender) {
    e.address = AddressOf(*sender);
    e.local_computer_name = platform::ComputerName();
    e.local_user_name = platform::ProcessUserName();
  }
  DoWriteLog(e);
}

// Empty fields are skipped together with their label: command Host, session user ann and details
// D, with the rest empty, give "after Host user=ann D".
void PortalFileLog::DoWriteLog(const Entry& e) {
  std::string line = e.before ? "before " : "after ";
  line += e.command;
  auto field = [&](const char* name, const std::string& value) {
    if (!value.empty()) line.append(" ").append(name).append("=").append(value);
  };
  field("ip", e.session_ip);
  field("user", e.session_user_name);
  field("machine", e.session_machine_name);
  field("address", e.address);
  field("host", e.local_computer_name);
  field("osuser", e.local_user_name);
  line.append(" ").append(e.details);
  log_.Write(log_name_, line);
}

}  // namespace konvero::portal
