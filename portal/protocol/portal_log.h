// The call and event log that a gateway and a portal client feed, when one is
// assigned: a filter of commands not worth logging, the before/after choice,
// and the information each entry carries. A concrete log decides where the
// entries go; PortalFileLog writes them through the log writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pack/value.h"

namespace konvero::pack {
class Connection;
class LogWriter;
class ServerConnection;
}  // namespace konvero::pack

namespace konvero::portal {

class PortalLog {
 public:
  struct Entry {
    bool before = false;
    std::string command;
    // From the caller's session when the gateway keeps one with the call.
    std::string session_ip, session_user_name, session_machine_name;
    std::string local_computer_name, local_user_name;
    std::string address;  // the connection's peer address and port
    std::string details;
  };

  static const std::vector<std::string>& DefaultFilter();

  PortalLog();
  virtual ~PortalLog() = default;

  bool log_before = false;
  bool log_after = true;
  bool active = true;
  std::vector<std::string> filter;

  // True when the command is not logged: the filter is active and lists it.
  bool Filtered(std::string_view command) const;

  // One remote call (an empty event name means the call's function name).
  void WriteLog(pack::ServerConnection* sender, std::string event, const pack::FunctionCall& param,
                const pack::Value* result, bool before);
  // One portal event; `client_user_name` is the login name when the event comes from a portal client.
  void WriteLog(bool before, const std::string& event, pack::Connection* sender,
                const std::string& client_user_name, const pack::Value& data);

 protected:
  virtual void DoWriteLog(const Entry& entry) = 0;

 private:
  bool Wanted(std::string_view command, bool before) const;
};

// Writes one line per entry to a named log of the log writer.
class PortalFileLog : public PortalLog {
 public:
  PortalFileLog(pack::LogWriter& log, std::string log_name = "Portal")
      : log_(log), log_name_(std::move(log_name)) {}

 protected:
  void DoWriteLog(const Entry& entry) override;

 private:
  pack::LogWriter& log_;
  std::string log_name_;
};

}  // namespace konvero::portal
