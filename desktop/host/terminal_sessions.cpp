/*
 * Tells which session the process and the console are in, and connects a session to the console,
 * through system functions found at run time. The lookups happen once and are shared by the public
 * functions, which fall back to fixed answers unless all lookups succeeded.
 */
#include "desktop/host/terminal_sessions.h"

#include <memory>

#include "platform/system_library.h"

namespace konvero::desktop::host {
namespace {

using ConnectFunction = int(void*, unsigned long, unsigned long, const wchar_t*, int);
using SessionFunction = unsigned long();
using ProcessSessionFunction = int(unsigned long, unsigned long*);

// The session functions, looked up once; usable only when all were found.
struct SessionFunctions {
  // The libraries stand before the pointers taken from them because members are initialised in
  // declaration order.
  std::unique_ptr<platform::SystemLibrary> stations = platform::SystemLibrary::Open("winsta.dll");
  std::unique_ptr<platform::SystemLibrary> kernel = platform::SystemLibrary::Open("kernel32.dll");
  ConnectFunction* connect = stations ? stations->Find<ConnectFunction>("WinStationConnectW") : nullptr;
  SessionFunction* console = kernel ? kernel->Find<SessionFunction>("WTSGetActiveConsoleSessionId") : nullptr;
  ProcessSessionFunction* process_session =
      kernel ? kernel->Find<ProcessSessionFunction>("ProcessIdToSessionId") : nullptr;
  bool Usable() const { return connect != nullptr && console != nullptr && process_session != nullptr; }
};

const SessionFunctions& Functions() {
  static const SessionFunctions kFunctions;
  return kFunctions;
}

}  // namespace

int OwnSessionId() {
  const SessionFunctions& f = Functions();
  if (!f.Usable()) return 0;
  unsigned long session = 0;
  return f.process_session(0, &session) != 0 ? static_cast<int>(session) : -1;
}

int ConsoleSessionId() {
  const SessionFunctions& f = Functions();
  // The system reports 0xFFFFFFFF while no session is attached to the console, which becomes -1
  // here.
  return f.Usable() ? static_cast<int>(f.console()) : 0;
}

bool IsConsoleSession() {
  // Without the session functions both sides are 0, so the answer is true.
  return OwnSessionId() == ConsoleSessionId();
}

bool ConnectToConsole(int session) {
  const SessionFunctions& f = Functions();
  if (!f.Usable()) return false;
  const int source = session == -1 ? OwnSessionId() : session;
  return f.connect(nullptr, static_cast<unsigned long>(source), f.console(), L"", 0) != 0;
}

}  // namespace konvero::desktop::host
