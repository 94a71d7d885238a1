// A change of state that other threads wait for. The thread that makes the
// change calls Notify() afterwards; a waiting thread then tests its condition
// again. Nothing wakes on a timer.
//
// On the main thread of an EventLoopDispatcher, Wait keeps running the loop's
// queued work meanwhile (a connection thread may be waiting for the main
// thread before it can make the change) and wakes on either.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace konvero::platform {
class EventLoopDispatcher;
class MainThreadDispatcher;
}  // namespace konvero::platform

namespace konvero::portal::client {

class StateSignal {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StateSignal(platform::MainThreadDispatcher* dispatcher);
  StateSignal(const StateSignal&) = delete;
  StateSignal& operator=(const StateSignal&) = delete;

  // Wakes every waiting thread; call it after the change.
  void Notify();
  // Waits until `done` answers true (true) or the deadline passes (false).
  // `done` runs on the waiting thread with no lock of this signal held.
  bool Wait(const std::function<bool()>& done, Clock::time_point deadline);
  // The loop that Wait would run on this thread, or none.
  platform::EventLoopDispatcher* PumpedLoop() const;

 private:
  // Wait off the main loop: on the condition variable alone.
  bool WaitForNotify(const std::function<bool()>& done, Clock::time_point deadline);

  platform::EventLoopDispatcher* loop_;
  std::mutex generation_lock_;  // guards generation_
  std::condition_variable changed_;
  uint64_t generation_ = 0;  // counts Notify calls
};

}  // namespace konvero::portal::client
