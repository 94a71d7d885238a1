/*
 * Blocks a thread until its condition turns true, with a generation counter standing for
 * "something changed". Notify raises the counter, then wakes the condition variable and the event
 * loop. Wait chooses its path on each call: the loop's main thread pumps the loop, any other
 * thread sleeps in WaitForNotify.
 */
#include "portal/client/state_signal.h"

#include <algorithm>

#include "platform/main_thread.h"

namespace konvero::portal::client {

StateSignal::StateSignal(platform::MainThreadDispatcher* dispatcher)
    : loop_(dynamic_cast<platform::EventLoopDispatcher*>(dispatcher)) {}

platform::EventLoopDispatcher* StateSignal::PumpedLoop() const {
  return loop_ && loop_->IsMainThread() ? loop_ : nullptr;
}

void StateSignal::Notify() {
  {
    std::lock_guard lock(generation_lock_);
    ++generation_;
  }
  changed_.notify_all();
  if (loop_) loop_->Wake();
}

bool StateSignal::Wait(const std::function<bool()>& done, Clock::time_point deadline) {
  platform::EventLoopDispatcher* loop = PumpedLoop();
  if (!loop) return WaitForNotify(done, deadline);
  if (deadline == Clock::time_point::max())
    return loop->RunUntilWoken(done, std::chrono::milliseconds::max());
  // Rounded up, so 0.4 ms left waits 1 ms instead of giving up early with 0.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return loop->RunUntilWoken(done, std::max(left, std::chrono::milliseconds(0)));
}

bool StateSignal::WaitForNotify(const std::function<bool()>& done, Clock::time_point deadline) {
  for (;;) {
    // Read before done() runs, so a Notify that lands between the test and the wait already
    // differs from seen and ends the wait at once.
    uint64_t seen;
    {
      std::lock_guard lock(generation_lock_);
      seen = generation_;
    }
    if (done()) return true;
    std::unique_lock lock(generation_lock_);
    auto changed = [&] { return generation_ != seen; };
    if (deadline == Clock::time_point::max()) {
      changed_.wait(lock, changed);
    } else if (!changed_.wait_until(lock, deadline, changed)) {
      lock.unlock();
      return done();
    }
  }
}

}  // namespace konvero::portal::client
