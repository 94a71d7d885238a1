/*
 * Reaches the terminal services message box through a library looked up at run time, and finds
 * processes by walking /proc. The lookup result is shared by TerminalServicesAvailable and
 * SendSessionMessage, so the first call to either one settles the answer for the life of the
 * process. FindProcess stands apart from that state and reads the process list afresh on each
 * call.
 */
#include "desktop/host/process_info.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>

#include "desktop/host/terminal_sessions.h"
#include "platform/system_library.h"

namespace konvero::desktop::host {
namespace {

using SendMessageFunction = int(void*, unsigned long, const char*, unsigned long, const char*, unsigned long,
                                unsigned long, unsigned long, unsigned long*, int);

struct TerminalServices {
  std::unique_ptr<platform::SystemLibrary> library = platform::SystemLibrary::Open("wtsapi32.dll");
  // Initialised from `library`, so it must stay declared after it; a library that did not open
  // leaves this null.
  SendMessageFunction* send_message =
      library ? library->Find<SendMessageFunction>("WTSSendMessageA") : nullptr;
  bool Available() const { return send_message != nullptr; }
};

const TerminalServices& Services() {
  static const TerminalServices kServices;
  return kServices;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool TerminalServicesAvailable() {
  return Services().Available();
}

std::optional<bool> SendSessionMessage(std::string_view title, std::string_view text, int timeout_seconds) {
  const TerminalServices& ts = Services();
  if (!ts.Available()) return std::nullopt;
  // A string_view need not end in a zero byte, so both texts are copied before c_str() is passed
  // on.
  const std::string t(title), m(text);
  unsigned long response = 0;
  constexpr unsigned long kYesNo = 0x4, kYes = 6;
  // A failed call counts as "not Yes" and gives false; nullopt is kept for a missing function. The
  // final 1 makes the call wait, so that `response` holds the user's choice.
  if (ts.send_message(nullptr, static_cast<unsigned long>(ConsoleSessionId()), t.c_str(), t.size(), m.c_str(),
                      m.size(), kYesNo, static_cast<unsigned long>(timeout_seconds), &response, 1) == 0)
    return false;
  return response == kYes;
}

bool WindowStationsAvailable() {
  return false;
}

std::uint32_t FindProcess(std::string_view file_name, bool console_only) {
  // The directory is dropped here: "/opt/app/Host" becomes "HOST", which also matches a Host
  // started from another directory.
  const std::string wanted = Upper(std::filesystem::path(std::string(file_name)).filename().string());
  const std::string wanted_path = Upper(file_name);
  const auto self = static_cast<std::uint32_t>(getpid());
  std::uint32_t found = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // all_of is true for an empty name, which std::stoul would then reject with an exception,
    // hence the separate test.
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    if (pid == self) continue;
    std::error_code link_error;
    const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", link_error);
    // An exe link that can't be read, as with kernel threads, only rules out that one process.
    if (link_error) continue;
    const std::string full = Upper(exe.string());
    if (Upper(exe.filename().string()) != wanted && full != wanted_path) continue;
    // Every process here is in the one session, which is the console's.
    if (!console_only) return pid;
    found = pid;
    break;
  }
  return found;
}

}  // namespace konvero::desktop::host
