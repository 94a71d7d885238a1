// SIGINT, SIGTERM and SIGHUP (a logout, a shutdown, Ctrl+C, a closed terminal) as events of the
// windows' main loop, so that the program ends as its windows' Close does instead of dying with
// its meeting still open. Made before QApplication and any thread: the signals are blocked in this
// thread, every thread started later inherits that, and a signalfd reads them.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace konvero::app {

class QuitSignals {
 public:
  QuitSignals();
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // Calls `on_signal` on the main thread for each signal; needs the QApplication.
  void Watch(std::function<void(int signal)> on_signal);

 private:
  sigset_t signals_{};
  sigset_t previous_mask_{};
  int fd_ = -1;
  std::function<void(int)> on_signal_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace konvero::app
