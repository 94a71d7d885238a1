/*
 * Reports a lost connection only if it lasts: Lost posts a delayed check that holds the shared
 * state weakly, and Back changes that state instead of withdrawing the check.
 */
#include "app/connection_loss_notice.h"

#include "platform/main_thread.h"

namespace konvero::app {

ConnectionLossNotice::ConnectionLossNotice(platform::MainThreadDispatcher& dispatcher,
                                           std::function<void()> show_lost, std::function<void()> show_back,
                                           std::chrono::milliseconds show_after)
    : dispatcher_(dispatcher),
      show_after_(show_after),
      state_(std::make_shared<State>(State{std::move(show_lost), std::move(show_back)})) {}

void ConnectionLossNotice::Lost() {
  if (state_->lost) return;
  state_->lost = true;
  const std::uint64_t loss = ++state_->loss;
  dispatcher_.PostAfter(show_after_, [weak = std::weak_ptr<State>(state_), loss] {
    const std::shared_ptr<State> state = weak.lock();
    // With a 3000 ms delay, a loss at 0, Back at 1000 and a loss at 2000 leave the check at 3000
    // with number 1 against 2; only the one at 5000 reports.
    if (!state || !state->lost || state->loss != loss || state->shown) return;
    state->shown = true;
    if (state->show_lost) state->show_lost();
  });
}

void ConnectionLossNotice::Back() {
  const bool was_shown = state_->shown;
  state_->lost = false;
  state_->shown = false;
  if (was_shown && state_->show_back) state_->show_back();
}

}  // namespace konvero::app
