// The call and event log that a gateway and a portal client feed, when one is
// assigned: a filter of commands not worth logging, the before/after choice,
// and the information each entry carries. A concrete log decides where the
// entries go; TnxPortalFileLog writes them through the log writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pack/value.h"

namespace konvero {

class LogWriter;
class TRtcConnection;
class TRtcServerConnection;

class TnxPortalBaseLog {
 public:
  struct Entry {
    bool Before = false;
    std::string Command;
    // From the caller's session when the gateway keeps one with the call.
    std::string SessionIP, SessionUserName, SessionMachineName;
    std::string LocalComputerName, LocalUserName;
    std::string Address;  // the connection's peer address and port
    std::string Details;
  };

  static const std::vector<std::string>& DefaultFilter();

  TnxPortalBaseLog();
  virtual ~TnxPortalBaseLog() = default;

  bool LogBefore = false;
  bool LogAfter = true;
  bool Active = true;
  std::vector<std::string> Filter;

  // True when the command is not logged: the filter is active and lists it.
  bool Filtered(std::string_view Command) const;

  // One remote call (an empty event name means the call's function name).
  void WriteLog(TRtcServerConnection* Sender, std::string Event, const TRtcFunctionInfo& Param,
                const TRtcValue* Result, bool Before);
  // One portal event; `clientUserName` is the login name when the event comes from a portal client.
  void WriteLog(bool Before, const std::string& Event, TRtcConnection* Sender, const std::string& clientUserName,
                const TRtcValue& Data);

 protected:
  virtual void DoWriteLog(const Entry& entry) = 0;

 private:
  bool Wanted(std::string_view command, bool before) const;
};

// Writes one line per entry to a named log of the log writer.
class TnxPortalFileLog : public TnxPortalBaseLog {
 public:
  TnxPortalFileLog(LogWriter& log, std::string logName = "Portal") : log_(log), logName_(std::move(logName)) {}

 protected:
  void DoWriteLog(const Entry& entry) override;

 private:
  LogWriter& log_;
  std::string logName_;
};

}  // namespace konvero
