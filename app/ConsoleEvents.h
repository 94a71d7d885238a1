// The console of a headless mode: SIGINT and SIGTERM, and (optionally) command
// lines on standard input, both handed to the main loop as tasks.
//
// Construct it before any other thread starts: it blocks the two signals for
// the whole process (threads started later inherit the mask) and receives them
// through a signalfd on its own thread. The end of standard input only stops
// the reading of commands; the mode keeps running.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include <signal.h>

#include "platform/main_thread.h"

namespace konvero {

class ConsoleEvents {
 public:
  using LineHandler = std::function<void(const std::string& line)>;
  using SignalHandler = std::function<void(int signal)>;

  // Both handlers run on `loop`'s thread. Without `onLine` standard input is left alone.
  ConsoleEvents(EventLoopDispatcher& loop, SignalHandler onSignal, LineHandler onLine = {});
  // Stops the watching thread and restores the signal mask.
  ~ConsoleEvents();
  ConsoleEvents(const ConsoleEvents&) = delete;
  ConsoleEvents& operator=(const ConsoleEvents&) = delete;

 private:
  void Watch();

  EventLoopDispatcher& loop_;
  SignalHandler onSignal_;
  LineHandler onLine_;
  sigset_t signals_{}, previousMask_{};
  int signalFd_ = -1;
  int stopFd_ = -1;  // eventfd that wakes the thread for the destructor
  std::thread thread_;
};

}  // namespace konvero
