// The console of a headless mode: SIGINT, SIGTERM and SIGHUP, and (optionally) command
// lines on standard input, both handed to the main loop as tasks.
//
// Construct it before any other thread starts: it blocks the two signals for
// the whole process (threads started later inherit the mask) and receives them
// through a signalfd on its own thread. The end of standard input only stops
// the reading of commands; the mode keeps running.
#pragma once

#include <signal.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/main_thread.h"

namespace konvero::app {

class ConsoleEvents {
 public:
  using LineHandler = std::function<void(const std::string& line)>;
  using SignalHandler = std::function<void(int signal)>;

  // Both handlers run on `loop`'s thread. Without `on_line` standard input is left alone.
  ConsoleEvents(platform::EventLoopDispatcher& loop, SignalHandler on_signal, LineHandler on_line = {});
  // Stops the watching thread and restores the signal mask.
  ~ConsoleEvents();
  ConsoleEvents(const ConsoleEvents&) = delete;
  ConsoleEvents& operator=(const ConsoleEvents&) = delete;

 private:
  void Watch();

  platform::EventLoopDispatcher& loop_;
  SignalHandler on_signal_;
  LineHandler on_line_;
  sigset_t signals_{}, previous_mask_{};
  int signal_fd_ = -1;
  int stop_fd_ = -1;  // eventfd that wakes the thread for the destructor
  std::thread thread_;
};

}  // namespace konvero::app
