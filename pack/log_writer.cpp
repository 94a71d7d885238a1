/*
 * Appends escaped lines to daily files through spdlog loggers that are made on first use and kept
 * by log name. Write asks LoggerFor for the logger, which finds or creates it under loggers_lock_,
 * and then logs outside that lock, relying on the multi-threaded sink. A log that could not be
 * opened is kept as a null pointer, which Write and the destructor skip.
 */
#include "pack/log_writer.h"

#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "pack/control_escape.h"
#include "pack/local_time.h"

namespace konvero::pack {

namespace {

// Log names become file names: keep letters, digits, '-', '_' and '.'.
std::string SafeFileStem(std::string_view name) {
  std::string s;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    s.push_back(ok ? c : '_');
  }
  return s.empty() ? "log" : s;
}

}  // namespace

std::filesystem::path LogWriter::DefaultFolder() {
  // A variable that is set but empty counts as not set.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
    return std::filesystem::path(state) / "konvero" / "logs";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "state" / "konvero" / "logs";
  return std::filesystem::temp_directory_path() / "konvero-logs";
}

LogWriter::LogWriter(std::filesystem::path folder) : folder_(std::move(folder)) {}

LogWriter::~LogWriter() {
  std::lock_guard lock(loggers_lock_);
  for (auto& [name, logger] : loggers_)
    if (logger) logger->flush();
}

std::filesystem::path LogWriter::TodaysFile(std::string_view log_name) const {
  // Has to match the name the daily sink builds from the path in LoggerFor: "Screen.log" becomes
  // "Screen_YYYY-MM-DD.log".
  return folder_ / (SafeFileStem(log_name) + "_" + LocalTimeText("%Y-%m-%d") + ".log");
}

std::shared_ptr<spdlog::logger> LogWriter::LoggerFor(std::string_view log_name) {
  std::lock_guard lock(loggers_lock_);
  auto it = loggers_.find(log_name);
  // Returns a remembered null as well, so a failed log is neither retried nor reported again.
  if (it != loggers_.end()) return it->second;
  std::shared_ptr<spdlog::logger> logger;
  try {
    std::filesystem::create_directories(folder_);
    auto sink = std::make_shared<spdlog::sinks::daily_file_sink_mt>(
        (folder_ / (SafeFileStem(log_name) + ".log")).string(), 0, 0);
    // Built directly rather than through spdlog's factory functions, which register names globally
    // and throw on a duplicate.
    logger = std::make_shared<spdlog::logger>(std::string(log_name), std::move(sink));
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %v");
    // Flushes after every line, so that lines do not wait in a buffer.
    logger->flush_on(spdlog::level::trace);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "konvero: cannot write log \"%s\" in %s: %s\n", std::string(log_name).c_str(),
                 folder_.string().c_str(), e.what());
  }
  loggers_.emplace(std::string(log_name), logger);  // a failed log stays null and is skipped
  return logger;
}

void LogWriter::Write(std::string_view log_name, std::string_view text) {
  std::shared_ptr<spdlog::logger> logger = LoggerFor(log_name);
  if (!logger) return;
  try {
    logger->info(EscapeControls(text));
  } catch (...) {
  }
}

}  // namespace konvero::pack
