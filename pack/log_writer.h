// The log writer: one daily log file per log name ("Screen", "Gateway", ...)
// in a log folder that is a setting. Every line carries a timestamp, and
// control characters are escaped (pack/control_escape.h) so that text from
// outside cannot forge lines.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace konvero::pack {

class LogWriter {
 public:
  // The default folder: $XDG_STATE_HOME/konvero/logs, else ~/.local/state/konvero/logs.
  static std::filesystem::path DefaultFolder();

  explicit LogWriter(std::filesystem::path folder = DefaultFolder());
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  const std::filesystem::path& Folder() const { return folder_; }

  // Appends one line to today's file of the named log. Never throws: a log
  // that cannot be written is reported once on stderr and then skipped.
  void Write(std::string_view log_name, std::string_view text);

  // Path of today's file for a log name (for people and tests).
  std::filesystem::path TodaysFile(std::string_view log_name) const;

 private:
  std::shared_ptr<spdlog::logger> LoggerFor(std::string_view log_name);

  std::filesystem::path folder_;
  std::mutex loggers_lock_;  // guards loggers_
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
};

}  // namespace konvero::pack
