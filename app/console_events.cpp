/*
 * Turns signals and typed lines into tasks on the main loop. One thread sleeps in poll on a stop
 * eventfd, a signalfd and standard input, and posts what it reads. The destructor wakes that
 * thread through the eventfd and joins it before it closes the descriptors and restores the signal
 * mask.
 */
#include "app/console_events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace konvero::app {

ConsoleEvents::ConsoleEvents(platform::EventLoopDispatcher& loop, SignalHandler on_signal,
                             LineHandler on_line)
    : loop_(loop), on_signal_(std::move(on_signal)), on_line_(std::move(on_line)) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_mask_);
  signal_fd_ = signalfd(-1, &signals_, SFD_CLOEXEC);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || stop_fd_ < 0) {
    // Taken first, because the close calls below may change errno.
    const std::string reason = std::strerror(errno);
    if (signal_fd_ >= 0) close(signal_fd_);
    if (stop_fd_ >= 0) close(stop_fd_);
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    throw std::runtime_error("cannot watch the console: " + reason);
  }
  thread_ = std::thread([this] { Watch(); });
}

ConsoleEvents::~ConsoleEvents() {
  const uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  thread_.join();
  close(signal_fd_);
  close(stop_fd_);
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void ConsoleEvents::Watch() {
  bool reading = static_cast<bool>(on_line_);
  std::string pending;
  for (;;) {
    // poll skips a negative descriptor. Standard input that has ended would report ready on each
    // round and keep the thread spinning, so it leaves the set through -1.
    pollfd fds[3] = {
        {stop_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}, {reading ? STDIN_FILENO : -1, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int signal = static_cast<int>(info.ssi_signo);
        loop_.Post([this, signal] { on_signal_(signal); });
      }
    }
    if (reading && fds[2].revents) {
      char buffer[4096];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // End of input (or an unreadable one): a last unterminated line still counts.
        reading = false;
        if (!pending.empty()) loop_.Post([this, line = std::move(pending)] { on_line_(line); });
        pending.clear();
        continue;
      }
      pending.append(buffer, static_cast<size_t>(n));
      // One read may bring several lines or part of one: "a\r\nb\nc" posts "a" and "b" and keeps
      // "c" in `pending` for the next read.
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pending.erase(0, end + 1);
        loop_.Post([this, line = std::move(line)] { on_line_(line); });
      }
    }
  }
}

}  // namespace konvero::app
