/*
 * Words the failure to listen on a port for the user: what went wrong, then which other port to
 * start with.
 */
#include "app/listen_problem.h"

namespace konvero::app {

std::string ListenProblemText(int port, const std::string& error) {
  // With no " [" in the message, find gives npos and substr keeps the whole text.
  const std::string reason = error.substr(0, error.find(" ["));
  // The suggestion has to differ from the failing port: 60444 leads to 60445, while 60443 or
  // another port leads to 60444.
  const std::string other = std::to_string(port == 60444 ? 60445 : 60444);
  const std::string choose = "choose another port: start with konvero --port " + other +
                             " (or konvero present --port " + other +
                             "); the meeting link then carries the new port.";
  // The cause is told from the message text alone, so a message without "in use" gets the general
  // wording below, with the reason in brackets.
  if (reason.find("in use") != std::string::npos)
    return "Port " + std::to_string(port) +
           " is busy: another program uses it, perhaps another Konvero that is presenting already, so "
           "participants cannot join this meeting. Close that program, or " +
           choose;
  return "The meeting cannot listen on port " + std::to_string(port) + " (" + reason +
         "), so participants cannot join it. Check the address, or " + choose;
}

}  // namespace konvero::app
