/*
 * Turns termination signals into callbacks: the constructor blocks them and opens a descriptor,
 * Watch reads it from the event loop, the destructor undoes both.
 */
#include "app/quit_signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace konvero::app {

QuitSignals::QuitSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGHUP);
  // Blocked before signalfd, as an unblocked signal would still take its default action.
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_mask_);
  fd_ = signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK);
  // Without the descriptor the signals keep their default action.
  if (fd_ < 0) pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

QuitSignals::~QuitSignals() {
  // The notifier goes before its descriptor is closed.
  notifier_.reset();
  if (fd_ >= 0) {
    close(fd_);
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  }
}

void QuitSignals::Watch(std::function<void(int signal)> on_signal) {
  if (fd_ < 0) return;
  on_signal_ = std::move(on_signal);
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    signalfd_siginfo info{};
    // Drains the pending signals; the non-blocking read fails once none is left.
    while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      if (on_signal_) on_signal_(static_cast<int>(info.ssi_signo));
  });
}

}  // namespace konvero::app
