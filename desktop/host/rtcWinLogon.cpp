/*
 * Answers questions about processes, names and sessions, using /proc and POSIX calls for the first
 * two and a dynamically opened terminal services library for message boxes. The library and its
 * function are resolved once, on first use, and shared by the availability check and the message
 * call. Failures come back as empty strings, 0, false or nullopt, depending on the function.
 */
#include "desktop/host/rtcWinLogon.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>

#include "desktop/host/rtcTSCli.h"
#include "platform/system_library.h"

namespace konvero::desktop {
namespace {

using SendMessageFunction = int(void*, unsigned long, const char*, unsigned long, const char*, unsigned long,
                                unsigned long, unsigned long, unsigned long*, int);

// The order of the members matters: they are initialised as declared, and `sendMessage` is looked
// up in `library`. Keeping the library here also keeps it open for as long as the pointer is used.
struct TerminalServices {
  std::unique_ptr<platform::SystemLibrary> library = platform::SystemLibrary::Open("wtsapi32.dll");
  SendMessageFunction* sendMessage = library ? library->Find<SendMessageFunction>("WTSSendMessageA") : nullptr;
  bool available() const { return sendMessage != nullptr; }
};

const TerminalServices& Services() {
  static const TerminalServices services;
  return services;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char above 127 can have.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::size_t kNameLimit = 256;

}  // namespace

bool TerminalServicesAvailable() {
  return Services().available();
}

std::optional<bool> SendSessionMessage(std::string_view title, std::string_view text, int timeoutSeconds) {
  const TerminalServices& ts = Services();
  if (!ts.available()) return std::nullopt;
  // The string views need not end in a zero byte, so copies are made for the C interface.
  const std::string t(title), m(text);
  unsigned long response = 0;
  constexpr unsigned long kYesNo = 0x4, kYes = 6;
  // The final 1 makes the call wait for an answer. A zero return means the box could not be shown
  // and counts as false, as does any response other than Yes, including a timeout.
  if (ts.sendMessage(nullptr, static_cast<unsigned long>(ConsoleSessionId()), t.c_str(), t.size(), m.c_str(),
                     m.size(), kYesNo, static_cast<unsigned long>(timeoutSeconds), &response, 1) == 0)
    return false;
  return response == kYes;
}

bool WindowStationsAvailable() {
  return false;
}

std::uint32_t FindProcess(std::string_view fileName, bool consoleOnly) {
  // Only the last path component has to match, so "/opt/x/Agent" also finds a process running
  // "/usr/bin/agent".
  const std::string wanted = Upper(std::filesystem::path(std::string(fileName)).filename().string());
  const std::string wantedPath = Upper(fileName);
  const auto self = static_cast<std::uint32_t>(getpid());
  std::uint32_t found = 0;
  std::error_code error;
  // With the error code, a /proc that cannot be opened yields an empty loop and the result 0
  // instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Process directories in /proc have purely numeric names; this also guarantees digits for
    // stoul below.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    if (pid == self) continue;
    std::error_code linkError;
    const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
    // The link cannot be read for kernel threads, for processes that have just ended or for those
    // this user may not inspect; they are passed over.
    if (linkError) continue;
    const std::string full = Upper(exe.string());
    if (Upper(exe.filename().string()) != wanted && full != wantedPath) continue;
    // Every process here is in the one session, which is the console's.
    if (!consoleOnly) return pid;
    found = pid;
    break;
  }
  return found;
}

std::string ProcessUserName() {
  std::string name;
  // Uses the effective user, and gives an empty name when that id has no passwd entry.
  if (const passwd* pw = getpwuid(geteuid())) name = pw->pw_name;
  return name.substr(0, kNameLimit);
}

std::string ComputerName() {
  // The extra zeroed byte keeps the name terminated even if gethostname fills all 256 bytes.
  char host[kNameLimit + 1] = {};
  if (gethostname(host, kNameLimit) != 0) return {};
  return host;
}

}  // namespace konvero::desktop
