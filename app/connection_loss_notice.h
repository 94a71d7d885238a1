// Shows that the presenter's host lost its connection to its gateway only when the loss lasts.
// The host reconnects by itself, most often within a fraction of a second (the client logs every
// loss and its end); a loss still on after a few seconds is shown, and its end then too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace konvero::platform {
class MainThreadDispatcher;
}  // namespace konvero::platform

namespace konvero::app {

// How long a loss must last to be shown.
inline constexpr std::chrono::milliseconds kShowConnectionLossAfter{3000};

// Main thread only. The handlers run there, never after the notice is destroyed.
class ConnectionLossNotice {
 public:
  ConnectionLossNotice(platform::MainThreadDispatcher& dispatcher, std::function<void()> show_lost,
                       std::function<void()> show_back,
                       std::chrono::milliseconds show_after = kShowConnectionLossAfter);
  ConnectionLossNotice(const ConnectionLossNotice&) = delete;
  ConnectionLossNotice& operator=(const ConnectionLossNotice&) = delete;

  // The connection was lost: shown once it has lasted `show_after`, unless Back came first.
  void Lost();
  // The connection is back (or the host logged in anew): the end is shown if the loss was.
  void Back();

 private:
  struct State {
    std::function<void()> show_lost, show_back;
    std::uint64_t loss = 0;  // counts losses; a delayed check of an older one does nothing
    bool lost = false, shown = false;
  };

  platform::MainThreadDispatcher& dispatcher_;
  const std::chrono::milliseconds show_after_;
  const std::shared_ptr<State> state_;  // delayed checks hold it weakly
};

}  // namespace konvero::app
