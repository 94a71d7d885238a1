// Terminal sessions: which session this process runs in and the console's. A system without
// terminal sessions has one session, numbered 0, which is the console.
#pragma once

namespace konvero::desktop::host {

// The process's session (0 when sessions are not available, -1 when the query fails).
int OwnSessionId();
// The active console session (0 when not available).
int ConsoleSessionId();
bool IsConsoleSession();
// Connects `session` (-1: this process's) to the console; false when not available.
bool ConnectToConsole(int session);

}  // namespace konvero::desktop::host
